#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "availability/checker_impl.h"
#include "availability/names.h"
#include "availability/signal_action.h"
#include "base/select.h"

namespace availability {
namespace {

// Undo steps, run in the reverse order of their registration on every way out.
class Cleanup {
  public:
    Cleanup() = default;
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            (*step)();
        }
    }

    void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

  private:
    std::vector<std::function<void()>> steps_;
};

struct Rule {
    std::shared_ptr<bus::Connection> connection;
    std::vector<bus::MatchOption> options;
    const char* error;
};

// One run of Watch: its context, its sink and the last value it published.
class watchRun {
  public:
    watchRun(checker& owner, const base::Context& ctx, const base::Queue<bool>& changes)
        : checker_(owner), ctx_(ctx), changes_(changes) {}

    // Hands the value to the sink unless it repeats the last one; the first
    // value always goes. Waits for room, or for the context to end.
    base::MaybeError publish(bool value) {
        if (last_ == value) {
            return std::nullopt;
        }
        last_ = value;
        base::MaybeError err;
        base::Select(base::OnSend(changes_, value,
                                  [&](bool sent) {
                                      if (!sent) {
                                          err = base::Error(kErrChangesClosed);
                                      }
                                  }),
                     base::OnEvent(ctx_.Done(), [&] { err = ctx_.Err(); }));
        return err;
    }

    // A failed probe counts as "not available"; its error goes no further.
    base::MaybeError refresh() {
        const base::Result<bool> available = checker_.Available(ctx_);
        return publish(available.value_or(false));
    }

    base::MaybeError Do(Action action) {
        switch (action) {
            case Action::kRefresh:
                return refresh();
            case Action::kPublishFalse:
                return publish(false);
            case Action::kDrop:
                break;
        }
        return std::nullopt;
    }

  private:
    checker& checker_;
    const base::Context& ctx_;
    const base::Queue<bool>& changes_;
    std::optional<bool> last_;
};

}  // namespace

base::MaybeError checker::Watch(const base::Context& ctx, const base::Queue<bool>* changes) {
    // Released last, after every other undo step.
    std::lock_guard hold(mutex_);
    if (changes == nullptr) {
        return base::Error(kErrNilChanges);
    }
    base::Result<std::string> unit = ledServiceObject(ctx);
    if (!unit) {
        return unit.error();
    }

    Cleanup cleanup;
    const bus::SignalSink session_signals(bus::kSignalSinkCapacity);
    const bus::SignalSink system_signals(bus::kSignalSinkCapacity);
    sessionConnection_->RegisterSink(session_signals);
    systemConnection_->RegisterSink(system_signals);
    cleanup.Add([this, session_signals] { sessionConnection_->UnregisterSink(session_signals); });
    cleanup.Add([this, system_signals] { systemConnection_->UnregisterSink(system_signals); });

    const Rule rules[] = {
        {systemConnection_, OwnerRule(), kErrSubscribeOwner},
        {systemConnection_, AdditionsRule(), kErrSubscribeAdditions},
        {systemConnection_, RemovalsRule(), kErrSubscribeRemovals},
        {sessionConnection_, UnitRule(*unit), kErrSubscribeUnit},
    };
    for (const Rule& rule : rules) {
        if (base::MaybeError err = rule.connection->AddMatch(rule.options)) {
            return base::Wrap(rule.error, *err);
        }
        // A removal that fails (a closed connection) must not stop the others.
        cleanup.Add([rule] { rule.connection->RemoveMatch(rule.options); });
    }

    // Only now, with every rule in place, can no change slip by unseen.
    watchRun run(*this, ctx, *changes);
    if (base::MaybeError err = run.refresh()) {
        return err;
    }
    for (;;) {
        std::optional<base::MaybeError> end;
        base::Select(base::OnEvent(ctx.Done(), [&] { end.emplace(); }),
                     base::OnReceive(session_signals,
                                     [&](std::optional<bus::Signal> s) {
                                         if (!s) {
                                             end = base::Error(kErrSessionClosed);
                                         } else if (auto err = run.Do(OnSessionSignal(*s))) {
                                             end = err;
                                         }
                                     }),
                     base::OnReceive(system_signals, [&](std::optional<bus::Signal> s) {
                         if (!s) {
                             end = base::Error(kErrSystemClosed);
                         } else if (auto err = run.Do(OnSystemSignal(*s))) {
                             end = err;
                         }
                     }));
        if (end) {
            return *end;
        }
    }
}

}  // namespace availability
