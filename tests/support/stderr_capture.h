#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// Captures what the process writes to standard error, such as the lines of the
// standard logger, for as long as it lives. A thread of its own reads the
// lines and also passes them on to the real standard error, so nothing the
// runner or a sanitizer writes in the meantime is lost.
class StderrCapture {
  public:
    StderrCapture() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, in = fds[0]] { Read(in); });
    }

    // Puts standard error back; the reader sees the end of the pipe and stops.
    ~StderrCapture() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool ok() const { return saved_ >= 0; }

    // The logger's messages so far, without their "YYYY/MM/DD HH:MM:SS " stamp
    // and line feed; lines without a stamp are not messages and are left out.
    std::vector<std::string> Messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }

    // Waits until `n` messages satisfy `match`; false if the timeout ran out first.
    bool WaitForMessages(const std::function<bool(const std::string&)>& match, std::size_t n,
                         std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const std::string& m : messages_) {
                found += match(m) ? 1 : 0;
            }
            return found >= n;
        });
    }

  private:
    void Read(int in) {
        static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            WriteAll(buf, static_cast<std::size_t>(n));
            pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                std::smatch stamp;
                if (std::regex_search(line, stamp, kStamp)) {
                    std::lock_guard lock(mu_);
                    messages_.push_back(line.substr(stamp.length()));
                    cv_.notify_all();
                }
            }
        }
        ::close(in);
    }

    void WriteAll(const char* data, std::size_t size) const {
        while (size > 0) {
            const ssize_t n = ::write(saved_, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int saved_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> messages_;
};
