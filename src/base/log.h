#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

// "YYYY/MM/DD HH:MM:SS message\n" in local time (TZ); no line feed is added
// to a message that ends with one. A multi-line message keeps the timestamp on
// its first line only.
std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Writes each line with one write() under a lock, so that lines of several
// threads never interleave.
class Logger {
  public:
    explicit Logger(int fd) : fd_(fd) {}

    void Print(std::string_view message);
    // Prints the line, then ends the process at once with status 1: no
    // destructor, atexit handler or other thread's work runs after it.
    [[noreturn]] void Fatal(std::string_view message);

  private:
    void WriteLocked(const std::string& line);

    const int fd_;
    std::mutex mutex_;
};

// The process-wide logger, on standard error.
Logger& StdLogger();

// Prints the message through the process-wide logger, or hands it to the
// current LogCapture.
void Log(std::string_view message);
[[noreturn]] inline void Fatal(std::string_view message) {
    StdLogger().Fatal(message);
}

// For tests of code that logs: while it lives, Log() hands each message (as
// given, without the time stamp) to `sink` instead of printing it. The sink
// runs on the logging thread, one message at a time, and must not log itself.
// One capture at a time; Fatal() is never captured.
class LogCapture {
  public:
    explicit LogCapture(std::function<void(std::string_view)> sink);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Returns once no message is being handed to the sink any more.
    ~LogCapture();

  private:
    std::function<void(std::string_view)> sink_;
};

}  // namespace base
