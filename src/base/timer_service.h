#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace base {

// The one thread that serves every context deadline and one-shot timer of the
// process. It sleeps on a condition variable until the earliest entry is due,
// or for ever when there is none: an idle process gets no wake-ups from it.
// The thread starts on first use and lives as long as the process.
class TimerService {
  public:
    using Clock = std::chrono::steady_clock;

    // Owns one scheduled entry and cancels it when destroyed. An entry that is
    // already running still runs to its end, so the function should hold no
    // reference that the handle's owner outlives (capture shared or weak state).
    class Handle {
      public:
        Handle() = default;
        Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
        Handle& operator=(Handle&& other) noexcept;
        ~Handle() { Cancel(); }

        void Cancel();

      private:
        friend class TimerService;
        explicit Handle(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };

    static TimerService& Instance();

    // now + d, saturated: a duration too long to represent means "never".
    static Clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

    // Runs fn on the timer thread at `when` (at once if it has passed);
    // Clock::time_point::max() means never, and schedules nothing.
    [[nodiscard]] Handle Schedule(Clock::time_point when, std::function<void()> fn);

  private:
    TimerService();
    void Run();
    void Cancel(std::uint64_t id);

    using Key = std::pair<Clock::time_point, std::uint64_t>;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::function<void()>> entries_;
    std::map<std::uint64_t, Clock::time_point> due_;  // id -> when, to cancel by id
    std::uint64_t next_id_ = 1;
    std::thread thread_;
};

}  // namespace base
