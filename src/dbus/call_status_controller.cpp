#include "dbus/call_status_controller.h"

#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/select.h"
#include "dbus/call_status.h"
#include "dbus/constants.h"

namespace dbus {
namespace {

void LogFailure(std::string_view what, const base::Error& err) {
    base::Log(base::Wrap(what, err).Text());
}

}  // namespace

std::vector<bus::MatchOption> voiceCallMatch() {
    return {{"interface", kVoiceCallInterface}, {"member", kStatusChangedMember}};
}

base::MaybeError subscribe(bus::Connection& connection, const bus::SignalSink& sink,
                           const std::vector<bus::MatchOption>& options) {
    // The sink goes first, so that no signal the rule brings is missed.
    connection.RegisterSink(sink);
    if (auto err = connection.AddMatch(options)) {
        connection.UnregisterSink(sink);
        return err;
    }
    return std::nullopt;
}

controller::controller(std::shared_ptr<bus::Connection> connection,
                       std::shared_ptr<led::Controller> ledController)
    : connection_(std::move(connection)), ledController_(std::move(ledController)) {}

controller::~controller() {
    Stop();
}

base::MaybeError controller::Start() {
    std::lock_guard lock(mutex_);
    // Before the started check: even a refused Start leaves the LEDs off.
    if (auto err = ledController_->SetState(led::StateOff)) {
        return base::Wrap(kErrInitializeLEDState, *err);
    }
    if (cancel_) {
        return base::Error(kErrAlreadyStarted);
    }
    const bus::SignalSink sink(bus::kSignalSinkCapacity);
    std::vector<bus::MatchOption> options = voiceCallMatch();
    if (auto err = subscribe(*connection_, sink, options)) {
        return base::Wrap(kErrSubscribe, *err);
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const base::Event done;
    cancel_ = cancel;
    done_ = done;
    incomingCalls_ = {};
    hasUnread_ = false;
    task_ = std::jthread([this, ctx = std::move(ctx), sink, options = std::move(options), done] {
        watch(ctx, sink, options, done);
    });
    return std::nullopt;
}

base::MaybeError controller::Stop() {
    std::lock_guard lock(mutex_);
    if (!cancel_) {
        return std::nullopt;
    }
    (*cancel_)();
    // Covers the task's whole clean-up, the RemoveMatch call included.
    done_->Wait();
    task_.join();
    cancel_.reset();
    done_.reset();
    return std::nullopt;
}

void controller::watch(base::Context ctx, bus::SignalSink sink,
                       std::vector<bus::MatchOption> options, base::Event done) {
    for (;;) {
        std::optional<bus::Signal> signal;
        bool ended = false;
        base::Select(base::OnEvent(ctx.Done(), [&] { ended = true; }),
                     // An empty receive means the connection has ended and closed the sink.
                     base::OnReceive(sink, [&](std::optional<bus::Signal> received) {
                         signal = std::move(received);
                         ended = !signal;
                     }));
        if (ended) {
            break;
        }
        // The sink gets every signal of the connection, also those that other
        // components subscribed to: the name alone decides.
        if (signal->name != kStatusChangedSignal) {
            continue;
        }
        handleCallStatus(*signal);
        if (auto err = updateLED()) {
            LogFailure(kLogUpdateFailed, *err);
        }
    }
    // On a connection that has ended, removing fails (and is logged) and
    // unregistering has nothing left to do.
    if (auto err = connection_->RemoveMatch(options)) {
        LogFailure(kLogRemoveMatchFailed, *err);
    }
    connection_->UnregisterSink(sink);
    done.Fire();
}

void controller::handleCallStatus(const bus::Signal& signal) {
    if (signal.body.empty()) {
        return;
    }
    const base::Result<std::int64_t> status = parseCallStatus(signal.body);
    if (!status) {
        LogFailure(kLogParseFailed, status.error());
        return;
    }
    if (*status == kIncomingStatus) {
        incomingCalls_.insert(signal.path);
    } else {
        incomingCalls_.erase(signal.path);
    }
}

base::MaybeError controller::updateLED() {
    if (!incomingCalls_.empty()) {
        return ledController_->SetState(led::StateCall);
    }
    if (hasUnread_) {
        return ledController_->SetState(led::StateNotification);
    }
    return ledController_->SetState(led::StateOff);
}

std::shared_ptr<Controller> NewController(std::shared_ptr<bus::Connection> session,
                                          std::shared_ptr<led::Controller> leds) {
    return std::make_shared<controller>(std::move(session), std::move(leds));
}

}  // namespace dbus
