#include "base/context.h"

#include <mutex>
#include <optional>

#include "base/timer_service.h"

namespace base {

struct Context::State {
    explicit State(std::stop_source src) : source(std::move(src)) {}

    void Cancel(const Error& reason) {
        TimerService::Handle pending_deadline;
        {
            std::lock_guard lock(mutex);
            if (err) {
                return;
            }
            err = reason;
            pending_deadline = std::move(deadline);
        }
        done.Fire();
        // Runs the OnDone callbacks and ends the children, on this thread.
        source.request_stop();
    }

    std::mutex mutex;
    MaybeError err;                 // guarded by mutex
    TimerService::Handle deadline;  // guarded by mutex
    Event done;
    std::stop_source source;
    // Ends this context when the parent ends; unhooks itself when this one goes.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

Context Context::Background() {
    // Never destroyed, like the timer thread that may still derive from it at exit.
    static const Context* root =
        new Context(std::make_shared<State>(std::stop_source(std::nostopstate)));
    return *root;
}

const Event& Context::Done() const {
    return state_->done;
}

MaybeError Context::Err() const {
    std::lock_guard lock(state_->mutex);
    return state_->err;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
    // A caller that has seen Done fire must see fn run at once, on its own
    // thread, even while the cancelling thread has yet to run the callbacks.
    if (Err()) {
        fn();
        return Registration();
    }
    return Registration(
        std::make_unique<Registration::Callback>(state_->source.get_token(), std::move(fn)));
}

void CancelFunc::operator()() const {
    state_->Cancel(Canceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
    auto state = std::make_shared<Context::State>(std::stop_source());
    // A parent that has ended already ends the child here and now, so that
    // whoever has seen the parent's Done fire gets an ended child.
    if (MaybeError reason = parent.Err()) {
        state->Cancel(*reason);
        return {Context(state), CancelFunc(state)};
    }
    const std::stop_token parent_token = parent.state_->source.get_token();
    if (parent_token.stop_possible()) {
        state->parent_link.emplace(parent_token,
                                   [parent = parent.state_, child = std::weak_ptr(state)] {
                                       if (auto c = child.lock()) {
                                           MaybeError reason;
                                           {
                                               std::lock_guard lock(parent->mutex);
                                               reason = parent->err;
                                           }
                                           c->Cancel(*reason);
                                       }
                                   });
    }
    return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    if (ctx.Err()) {
        return {ctx, cancel};  // ended with its parent
    }
    if (deadline <= TimerService::Clock::now()) {
        ctx.state_->Cancel(DeadlineExceeded());
        return {ctx, cancel};
    }
    auto handle = TimerService::Instance().Schedule(deadline, [weak = std::weak_ptr(ctx.state_)] {
        if (auto state = weak.lock()) {
            state->Cancel(DeadlineExceeded());
        }
    });
    std::lock_guard lock(ctx.state_->mutex);
    if (!ctx.state_->err) {
        ctx.state_->deadline = std::move(handle);
    }
    return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
    return WithDeadline(parent, TimerService::DeadlineAfter(timeout));
}

}  // namespace base
