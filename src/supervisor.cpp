#include "supervisor.h"

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/event.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/timer.h"
#include "dbus/debug_controller.h"

namespace supervisor {
namespace {

// Log lines; a failure's text follows the prefixes after ": ".
constexpr std::string_view kStarted = "LED daemon started";
constexpr std::string_view kStockBehavior = "Original Velto behavior enabled";
constexpr std::string_view kAcquired = "LED controller acquired";
constexpr std::string_view kLost = "LED controller lost";
constexpr std::string_view kStopping = "LED daemon stopping";
constexpr std::string_view kCreateFailed = "failed to create LED controller";
constexpr std::string_view kStartFailed = "failed to start services";
constexpr std::string_view kStopFailed = "failed to stop services";
constexpr std::string_view kReleaseFailed = "failed to release LED controller";
constexpr std::string_view kWatcherFailed = "availability watcher failed";

// The error of a failed start.
constexpr std::string_view kStartMainController = "start main controller";

void logFailure(std::string_view prefix, const base::Error& err) {
    base::Log(base::Wrap(prefix, err).Text());
}

// The watcher task: runs Watch, then sends Watch's result on the report queue.
//
// The task is joined, never left running: at the end of the process a
// joinable std::thread would abort it, and a detached one could still be
// inside Watch while static destructors free what it uses. The join comes
// only after all exit steps, so the stop never waits for the watcher; by then
// its context has been cancelled (it is a child of the run context, ended
// here even when the loop left through the report queue) and both bus
// connections are closed, so whatever call Watch is in fails at once. The
// thread holds its own handles to the checker, the queues and the context.
class WatcherTask {
  public:
    WatcherTask(const base::Context& run, std::shared_ptr<availability::Checker> checker,
                base::Queue<bool> changes, base::Queue<base::MaybeError> reports)
        : WatcherTask(base::WithCancel(run), std::move(checker), std::move(changes),
                      std::move(reports)) {}

    WatcherTask(const WatcherTask&) = delete;
    WatcherTask& operator=(const WatcherTask&) = delete;

    ~WatcherTask() {
        cancel_();
        thread_.join();
    }

  private:
    WatcherTask(std::pair<base::Context, base::CancelFunc> ctx,
                std::shared_ptr<availability::Checker> checker, base::Queue<bool> changes,
                base::Queue<base::MaybeError> reports)
        : cancel_(std::move(ctx.second)),
          thread_([ctx = std::move(ctx.first), checker = std::move(checker),
                   changes = std::move(changes), reports = std::move(reports)] {
              // Capacity 1 and one send: never waits, even after the loop has gone.
              reports.Send(checker->Watch(ctx, &changes));
          }) {}

    base::CancelFunc cancel_;
    std::thread thread_;
};

using StopFunc = std::function<base::MaybeError()>;
using ReleaseOp = base::MaybeError (*)(led::Controller&);

// The supervisor's state and its event handlers. Lives in the supervisor
// thread only, so nothing here is locked.
class Loop {
  public:
    Loop(const Components& components, RetryDelays delays)
        : components_(components), delays_(delays) {}

    // Until the run context ends or the watcher reports.
    void run(const base::Context& ctx, const base::Queue<bool>& availability,
             const base::Queue<base::MaybeError>& reports) {
        bool leave = false;
        while (!leave) {
            // Absent events are never taken: no held controller, no armed timer.
            std::optional<base::Event> retryFired;
            if (retry_) {
                retryFired = retry_->Done();
            }
            base::Select(
                // The queue is never closed, so a value always comes.
                base::OnReceive(availability,
                                [&](std::optional<bool> available) { onAvailability(*available); }),
                base::OnEvent(heldDone_, [&] { onLoss(); }),
                base::OnReceive(reports,
                                [&](const std::optional<base::MaybeError>& result) {
                                    onReport(*result);
                                    leave = true;
                                }),
                base::OnEvent(ctx.Done(),
                              [&] {
                                  base::Log(kStopping);
                                  leave = true;
                              }),
                base::OnEvent(retryFired, [&] { onRetry(); }));
        }
    }

    void exitSteps() {
        teardown(led::Shutdown);
        components_.closeSystemBus();
        components_.closeSessionBus();
        components_.releaseSignals();
    }

  private:
    void onAvailability(bool available) {
        lastAvailability_ = available;
        if (available) {
            // Stays armed whatever the attempt's outcome; fires without effect
            // if the controller is held by then.
            armRetry(delays_.afterAvailable);
            if (!held_) {
                acquire();
            }
            return;
        }
        teardown(led::Release);
        base::Log(kStockBehavior);
        retry_.reset();
    }

    void onLoss() {
        base::Log(kLost);
        teardown(led::Release);
        if (lastAvailability_) {
            armRetry(delays_.afterFailure);
        }
    }

    void onRetry() {
        retry_.reset();
        if (!lastAvailability_ || held_) {
            return;
        }
        if (!acquire()) {
            armRetry(delays_.afterFailure);
        }
    }

    static void onReport(const base::MaybeError& result) {
        // Watch ending with the run context is the normal way out, not a failure.
        if (result && !result->Is(base::Canceled())) {
            logFailure(kWatcherFailed, *result);
        }
    }

    // Replaces the timer; the old one is never waited on again, so it cannot
    // fire into the loop.
    void armRetry(std::chrono::nanoseconds delay) { retry_.emplace(base::Timer::After(delay)); }

    bool acquire() {
        base::Result<std::shared_ptr<led::Controller>> leds = components_.newLEDController();
        if (!leds) {
            logFailure(kCreateFailed, leds.error());
            return false;
        }
        held_ = std::move(*leds);
        base::Result<StopFunc> stop = start(held_);
        if (!stop) {
            logFailure(kStartFailed, stop.error());
            teardown(led::Release);
            return false;
        }
        stopServices_ = std::move(*stop);
        // Held only now, so that a controller given back above is never "lost".
        heldDone_ = held_->Done();
        base::Log(kAcquired);
        return true;
    }

    base::Result<StopFunc> start(const std::shared_ptr<led::Controller>& leds) {
        std::shared_ptr<dbus::Controller> callStatus = components_.newCallStatusController(leds);
        std::shared_ptr<dbus::DebugController> debug =
            std::make_shared<dbus::dummyDebugController>();
        if (base::MaybeError err = callStatus->Start()) {
            // A failed Start leaves nothing running, so there is nothing to stop.
            return std::unexpected(*base::Join({base::Wrap(kStartMainController, *err)}));
        }
        return [callStatus, debug, session = components_.session] {
            base::MaybeError stopped = callStatus->Stop();
            base::MaybeError unregistered = debug->Unregister(session);
            return base::Join({stopped, unregistered});
        };
    }

    // Stops the services and gives the held controller back with `release`.
    // Neither a failed stop nor a failed release is retried: the controller is
    // forgotten either way.
    void teardown(ReleaseOp release) {
        if (StopFunc stop = std::exchange(stopServices_, nullptr)) {
            if (base::MaybeError err = stop()) {
                logFailure(kStopFailed, *err);
            }
        }
        if (std::shared_ptr<led::Controller> leds = std::exchange(held_, nullptr)) {
            if (base::MaybeError err = release(*leds)) {
                logFailure(kReleaseFailed, *err);
            }
        }
        heldDone_.reset();
    }

    const Components& components_;
    const RetryDelays delays_;

    // stopServices_ and heldDone_ are set only while held_ is.
    std::shared_ptr<led::Controller> held_;
    StopFunc stopServices_;
    std::optional<base::Event> heldDone_;
    bool lastAvailability_ = false;
    std::optional<base::Timer> retry_;
};

}  // namespace

void Run(const base::Context& run, Components components, RetryDelays delays) {
    const base::Queue<bool> availability(1);
    const base::Queue<base::MaybeError> reports(1);
    // Declared first, so that it is joined last, after the exit steps.
    WatcherTask watcher(run, components.checker, availability, reports);
    Loop loop(components, delays);
    base::Log(kStarted);
    loop.run(run, availability, reports);
    loop.exitSteps();
}

}  // namespace supervisor
