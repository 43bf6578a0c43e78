#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace base {

// A cancellation context: a node of a tree whose Done event fires when the
// node is cancelled, when its deadline passes, or when its parent ends. Err()
// then reports why: Canceled() or DeadlineExceeded(). A handle: copies share
// the same node.
class Context {
  public:
    // The root: never ends.
    static Context Background();

    const Event& Done() const;
    // Null while the context lives; the reason once it has ended.
    MaybeError Err() const;

    // Keeps a callback registered for as long as it lives. Destroying it while
    // the callback runs on another thread waits for the callback to return, so
    // the callback may use whatever the registration's owner owns.
    class Registration {
      public:
        Registration() = default;

      private:
        friend class Context;
        using Callback = std::stop_callback<std::function<void()>>;
        explicit Registration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
        std::unique_ptr<Callback> callback_;
    };

    // Runs fn once when the context ends: on the thread that ends it, or at once
    // on this thread if it has ended already. fn must not block.
    [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  private:
    struct State;
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

    friend class CancelFunc;
    friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, class CancelFunc> WithDeadline(
        const Context& parent, std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<State> state_;
};

// Ends its context with Canceled(); later calls do nothing.
class CancelFunc {
  public:
    void operator()() const;

  private:
    friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
    friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                       std::chrono::steady_clock::time_point);
    explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
    std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with DeadlineExceeded() at `deadline` unless cancelled or ended by its parent first.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
