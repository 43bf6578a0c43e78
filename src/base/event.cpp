/*
 * Keeps the fired flag under one mutex with two ways to wake: a condition variable for the
 * blocking Wait and WaitFor, and a waiter list for Select(). Fire sets the flag once and, still
 * holding that lock, wakes both.
 */
#include "base/event.h"

#include "base/timer_service.h"

namespace base {

Event::Event() : state_(std::make_shared<State>()) {}

void Event::Fire() const {
    std::lock_guard lock(state_->mutex);
    // A second Fire returns here and wakes nobody again.
    if (state_->fired) {
        return;
    }
    state_->fired = true;
    state_->cv.notify_all();
    state_->waiters.WakeAll();
}

bool Event::Fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

void Event::Wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->fired; });
}

bool Event::WaitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // wait_for would overflow on a huge timeout; a saturated deadline can't.
    return state_->cv.wait_until(lock, TimerService::DeadlineAfter(timeout),
                                 [&] { return state_->fired; });
}

void Event::Subscribe(Waiter* w) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.Add(w);
}

void Event::Unsubscribe(Waiter* w) const {
    std::lock_guard lock(state_->mutex);
    state_->waiters.Remove(w);
}

}  // namespace base
