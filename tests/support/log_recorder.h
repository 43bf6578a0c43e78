#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

// Records what the code under test logs, for as long as it lives, instead of
// printing it. Messages come without their time stamp.
class LogRecorder {
  public:
    LogRecorder() = default;
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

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
    void Add(std::string_view message) {
        std::lock_guard lock(mu_);
        messages_.emplace_back(message);
        cv_.notify_all();
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> messages_;
    // Last: it hands messages over until it is gone, and the members above must outlive it.
    base::LogCapture capture_{[this](std::string_view m) { Add(m); }};
};
