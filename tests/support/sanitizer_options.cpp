// Linked into every test executable.

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sleeps a second at exit whenever another thread still lives,
// to catch late races; the process-wide timer thread always does. Reports of
// the run itself are unaffected. Options given in TSAN_OPTIONS still apply.
extern "C" const char* __tsan_default_options() {
    return "atexit_sleep_ms=0";
}
#endif
