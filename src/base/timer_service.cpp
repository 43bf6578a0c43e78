#include "base/timer_service.h"

namespace base {

TimerService::Handle& TimerService::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Cancel();
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void TimerService::Handle::Cancel() {
    if (id_ != 0) {
        TimerService::Instance().Cancel(std::exchange(id_, 0));
    }
}

TimerService& TimerService::Instance() {
    // Never destroyed: contexts and timers may outlive static destruction, and
    // the thread simply ends with the process.
    static TimerService* service = new TimerService();
    return *service;
}

TimerService::TimerService() : thread_([this] { Run(); }) {
    thread_.detach();
}

TimerService::Clock::time_point TimerService::DeadlineAfter(std::chrono::nanoseconds d) {
    const Clock::time_point now = Clock::now();
    if (d > Clock::time_point::max() - now) {
        return Clock::time_point::max();
    }
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

TimerService::Handle TimerService::Schedule(Clock::time_point when, std::function<void()> fn) {
    if (when == Clock::time_point::max()) {
        return Handle();
    }
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    const bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(fn));
    due_.emplace(id, when);
    if (earliest) {
        changed_.notify_one();
    }
    return Handle(id);
}

void TimerService::Cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = due_.find(id);
    if (it == due_.end()) {
        return;  // already run
    }
    const Key key{it->second, id};
    const bool earliest = entries_.begin()->first == key;
    entries_.erase(key);
    due_.erase(it);
    // Let the thread sleep until the new earliest entry, rather than wake up
    // later for nothing.
    if (earliest) {
        changed_.notify_one();
    }
}

void TimerService::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (entries_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = entries_.begin();
        // A copy: the entry may be cancelled, and its node freed, while we sleep.
        const Clock::time_point due = first->first.first;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        due_.erase(first->first.second);
        entries_.erase(first);
        lock.unlock();
        fn();
        fn = nullptr;  // release captures before taking the lock again
        lock.lock();
    }
}

}  // namespace base
