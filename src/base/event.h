#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/waiter.h"

namespace base {

// Fires once and then stays fired; waiting on a fired event returns at once.
// A handle: copies share the same event, and compare equal.
class Event {
  public:
    Event();

    // Idempotent; safe from any thread.
    void Fire() const;
    bool Fired() const;
    void Wait() const;
    // False if the event had not fired when the timeout ran out.
    bool WaitFor(std::chrono::nanoseconds timeout) const;

    bool operator==(const Event& other) const { return state_ == other.state_; }

    // For Select().
    void Subscribe(Waiter* w) const;
    void Unsubscribe(Waiter* w) const;

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable cv;
        bool fired = false;
        WaiterList waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace base
