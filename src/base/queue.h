#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/waiter.h"

namespace base {

// A first-in first-out queue of fixed capacity between threads. A handle:
// copies share the same queue. Receivers drain what is queued before they
// see the queue closed.
template <class T>
class Queue {
  public:
    explicit Queue(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
        assert(capacity > 0);
    }

    std::size_t Capacity() const { return state_->capacity; }

    // Identity: copies of one queue are equal.
    bool operator==(const Queue& other) const { return state_ == other.state_; }

    // Waits while the queue is full. False, with the value dropped, if the
    // queue is closed before it could be queued.
    bool Send(T value) const {
        std::unique_lock lock(state_->mutex);
        state_->has_room.wait(lock, [&] { return state_->closed || !state_->Full(); });
        if (state_->closed) {
            return false;
        }
        state_->Push(std::move(value));
        return true;
    }

    // Never waits: a value that finds the queue full waits behind the others,
    // in order, and is received later. For producers that must not block.
    // False, with the value dropped, if the queue is closed.
    bool Post(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return false;
        }
        state_->Push(std::move(value));
        return true;
    }

    // Waits for a value; empty once the queue is closed and drained.
    std::optional<T> Receive() const {
        std::unique_lock lock(state_->mutex);
        state_->has_items.wait(lock, [&] { return state_->closed || !state_->items.empty(); });
        return state_->Pop();
    }

    // Idempotent. Wakes every waiting sender and receiver.
    void Close() const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return;
        }
        state_->closed = true;
        state_->has_items.notify_all();
        state_->has_room.notify_all();
        state_->waiters.WakeAll();
    }

    bool Closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // For Select(). True when a receive would not wait: `out` then holds the
    // value, or nothing if the queue is closed and drained.
    bool TryReceive(std::optional<T>& out) const {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty() && !state_->closed) {
            return false;
        }
        out = state_->Pop();
        return true;
    }

    enum class SendResult { kFull, kSent, kClosed };

    // For Select(). Moves from `value` only when it returns kSent.
    SendResult TrySend(T& value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return SendResult::kClosed;
        }
        if (state_->Full()) {
            return SendResult::kFull;
        }
        state_->Push(std::move(value));
        return SendResult::kSent;
    }

    void Subscribe(Waiter* w) const {
        std::lock_guard lock(state_->mutex);
        state_->waiters.Add(w);
    }

    void Unsubscribe(Waiter* w) const {
        std::lock_guard lock(state_->mutex);
        state_->waiters.Remove(w);
    }

  private:
    // All members are guarded by `mutex`.
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}

        bool Full() const { return items.size() >= capacity; }

        void Push(T value) {
            items.push_back(std::move(value));
            has_items.notify_one();
            waiters.WakeAll();
        }

        std::optional<T> Pop() {
            if (items.empty()) {
                return std::nullopt;
            }
            std::optional<T> value(std::move(items.front()));
            items.pop_front();
            has_room.notify_one();
            waiters.WakeAll();
            return value;
        }

        const std::size_t capacity;
        std::mutex mutex;
        std::condition_variable has_items;
        std::condition_variable has_room;
        std::deque<T> items;
        bool closed = false;
        WaiterList waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace base
