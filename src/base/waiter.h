#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// A wake-up flag for one waiting thread. Select() subscribes one to every
// source it waits on; a source wakes its subscribers whenever it may have
// become ready (fired, got an item, got room, closed).
class Waiter {
  public:
    void Wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    // Blocks until woken, then clears the flag.
    void Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return woken_; });
        woken_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The subscribers of one source. Not locked itself: the source guards it with
// its own mutex, which it holds while waking them (source lock before waiter lock).
class WaiterList {
  public:
    void Add(Waiter* w) { waiters_.push_back(w); }
    void Remove(Waiter* w) { std::erase(waiters_, w); }
    void WakeAll() const {
        for (Waiter* w : waiters_) {
            w->Wake();
        }
    }

  private:
    std::vector<Waiter*> waiters_;
};

}  // namespace base
