#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace base {

std::string FormatLogLine(std::chrono::system_clock::time_point when, std::string_view message) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += message;
    if (line.back() != '\n') {
        line += '\n';
    }
    return line;
}

void Logger::Print(std::string_view message) {
    const std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
    std::lock_guard lock(mutex_);
    WriteLocked(line);
}

void Logger::Fatal(std::string_view message) {
    const std::string line = FormatLogLine(std::chrono::system_clock::now(), message);
    // Keep the lock to the end, so no other thread's line follows the fatal one.
    mutex_.lock();
    WriteLocked(line);
    _exit(1);
}

void Logger::WriteLocked(const std::string& line) {
    const char* data = line.data();
    std::size_t left = line.size();
    // One write() normally takes the whole line; the loop only finishes the
    // rare short write to a pipe, still under the lock.
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

Logger& StdLogger() {
    static Logger* logger =
        new Logger(STDERR_FILENO);  // never destroyed: threads may log during exit
    return *logger;
}

namespace {

struct Capture {
    std::mutex mutex;
    const std::function<void(std::string_view)>* sink = nullptr;  // guarded by mutex
};

Capture& CurrentCapture() {
    static Capture* capture = new Capture();  // never destroyed, like the logger
    return *capture;
}

}  // namespace

void Log(std::string_view message) {
    Capture& capture = CurrentCapture();
    {
        // Held while the sink runs, so the capture cannot end under it.
        std::lock_guard lock(capture.mutex);
        if (capture.sink != nullptr) {
            (*capture.sink)(message);
            return;
        }
    }
    StdLogger().Print(message);
}

LogCapture::LogCapture(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    Capture& capture = CurrentCapture();
    std::lock_guard lock(capture.mutex);
    capture.sink = &sink_;
}

LogCapture::~LogCapture() {
    Capture& capture = CurrentCapture();
    std::lock_guard lock(capture.mutex);
    capture.sink = nullptr;
}

}  // namespace base
