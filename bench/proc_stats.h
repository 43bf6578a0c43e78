#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace bench {

// What a process holds in memory, in KiB, from /proc/PID/smaps_rollup and /proc/PID/status.
struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
    long hwm_kb = 0;  // the peak resident set so far
    long uss_kb = 0;  // private pages only (Private_Clean + Private_Dirty)
    // The share of the mappings of one library (see ReadMemory).
    long library_rss_kb = 0;
    long library_pss_kb = 0;
};

// nullopt when the process is gone or /proc cannot be read. The library share sums the
// mappings in /proc/PID/smaps whose file name contains `library` (when it is not empty).
std::optional<Memory> ReadMemory(pid_t pid, const std::string& library = "");

// How often the threads of a process were switched out, and its CPU time.
struct Activity {
    long voluntary = 0;
    long involuntary = 0;
    std::chrono::nanoseconds cpu{0};  // every thread's, the ended ones included
    struct Thread {
        std::string name;
        long switches = 0;
        std::chrono::nanoseconds cpu{0};  // from /proc/PID/task/TID/schedstat
    };
    // Each living thread, by thread id.
    std::map<pid_t, Thread> threads;

    long switches() const { return voluntary + involuntary; }
};

// Sums /proc/PID/task/*/status; the CPU time comes from the process's CPU-time clock, which
// counts in nanoseconds where /proc/PID/stat counts in ticks. nullopt when the process is gone.
std::optional<Activity> ReadActivity(pid_t pid);

}  // namespace bench
