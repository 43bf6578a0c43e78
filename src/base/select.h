#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "base/event.h"
#include "base/queue.h"
#include "base/waiter.h"

namespace base {

// One alternative of Select(): a source it can wait on, a non-blocking attempt
// to take it, and what to do once taken.
class SelectCase {
  public:
    virtual ~SelectCase() = default;
    virtual void Subscribe(Waiter* w) = 0;
    virtual void Unsubscribe(Waiter* w) = 0;
    // True if the case was ready and has now been taken (a value received or sent).
    virtual bool TryTake() = 0;
    // Runs the handler of a taken case.
    virtual void Run() = 0;
};

// Waits for the first of the cases to become ready, takes it and runs its
// handler; returns its index. Cases ready at once are taken in random order,
// with no priority. Blocks on a condition variable, never polls.
std::size_t SelectAmong(std::span<SelectCase* const> cases);

template <class... Cases>
std::size_t Select(Cases&&... cases) {
    SelectCase* const all[] = {&cases...};
    return SelectAmong(all);
}

// Ready once the event has fired. An absent event never fires.
template <class F>
class EventCase final : public SelectCase {
  public:
    EventCase(std::optional<Event> event, F handler)
        : event_(std::move(event)), handler_(std::move(handler)) {}
    void Subscribe(Waiter* w) override {
        if (event_) {
            event_->Subscribe(w);
        }
    }
    void Unsubscribe(Waiter* w) override {
        if (event_) {
            event_->Unsubscribe(w);
        }
    }
    bool TryTake() override { return event_ && event_->Fired(); }
    void Run() override { handler_(); }

  private:
    std::optional<Event> event_;
    F handler_;
};

// Ready when a value can be received, or the queue is closed and drained:
// the handler gets the value, or nothing for a closed queue.
template <class T, class F>
class ReceiveCase final : public SelectCase {
  public:
    ReceiveCase(Queue<T> queue, F handler)
        : queue_(std::move(queue)), handler_(std::move(handler)) {}
    void Subscribe(Waiter* w) override { queue_.Subscribe(w); }
    void Unsubscribe(Waiter* w) override { queue_.Unsubscribe(w); }
    bool TryTake() override { return queue_.TryReceive(value_); }
    void Run() override { handler_(std::move(value_)); }

  private:
    Queue<T> queue_;
    F handler_;
    std::optional<T> value_;
};

// Ready when the queue has room (the value is queued) or is closed (the value
// is dropped): the handler gets whether the value was queued.
template <class T, class F>
class SendCase final : public SelectCase {
  public:
    SendCase(Queue<T> queue, T value, F handler)
        : queue_(std::move(queue)), value_(std::move(value)), handler_(std::move(handler)) {}
    void Subscribe(Waiter* w) override { queue_.Subscribe(w); }
    void Unsubscribe(Waiter* w) override { queue_.Unsubscribe(w); }
    bool TryTake() override {
        result_ = queue_.TrySend(value_);
        return result_ != Queue<T>::SendResult::kFull;
    }
    void Run() override { handler_(result_ == Queue<T>::SendResult::kSent); }

  private:
    Queue<T> queue_;
    T value_;
    F handler_;
    typename Queue<T>::SendResult result_ = Queue<T>::SendResult::kFull;
};

template <class F>
EventCase<F> OnEvent(std::optional<Event> event, F handler) {
    return EventCase<F>(std::move(event), std::move(handler));
}

template <class T, class F>
ReceiveCase<T, F> OnReceive(const Queue<T>& queue, F handler) {
    return ReceiveCase<T, F>(queue, std::move(handler));
}

template <class T, class F>
SendCase<T, F> OnSend(const Queue<T>& queue, T value, F handler) {
    return SendCase<T, F>(queue, std::move(value), std::move(handler));
}

}  // namespace base
