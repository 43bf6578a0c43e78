#include "led/controller.h"

#include <linux/i2c-dev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "bus/decode.h"
#include "led/constants.h"
#include "led/controller_impl.h"
#include "led/format.h"
#include "led/pattern_rules.h"

namespace led {

// Never destroyed, like the context reasons: a controller on another thread
// may still return it while the process exits.
const base::Error& ErrClosed() {
    static const base::Error* err = new base::Error(kClosedText);
    return *err;
}

controller::controller(std::shared_ptr<bus::Connection> connection, const Pattern& notification,
                       const Pattern& call)
    : busConnection(std::move(connection)), notificationPattern(notification), callPattern(call) {}

controller::~controller() {
    stopMonitoring();
}

base::Event controller::Done() const {
    return done;
}

base::MaybeError controller::SetState(State state) {
    std::lock_guard lock(mutex);
    if (closed) {
        return ErrClosed();
    }
    if (busConnection->context().Err()) {
        stateApplied = false;
        return base::Error(kLostConnectionText);
    }
    if (stateApplied && state == currentState) {
        return std::nullopt;
    }
    base::MaybeError err;
    switch (state) {
        case StateOff:
            err = disableLEDs();
            break;
        case StateNotification:
            err = configureAnimation(notificationPattern);
            break;
        case StateCall:
            err = configureAnimation(callPattern);
            break;
        default:
            return base::Error(format(kUnknownStateFormat, static_cast<int>(state)));
    }
    if (err) {
        stateApplied = false;
        return err;
    }
    currentState = state;
    stateApplied = true;
    return std::nullopt;
}

base::MaybeError controller::Release() {
    std::lock_guard lock(mutex);
    return release();
}

base::MaybeError controller::Shutdown() {
    std::lock_guard lock(mutex);
    if (closed) {
        return std::nullopt;
    }
    base::MaybeError off = disableLEDs();
    base::MaybeError released = release();
    return base::Join({off, released});
}

base::MaybeError controller::release() {
    if (closed) {
        return std::nullopt;
    }
    stopMonitoring();
    closed = true;
    std::call_once(doneOnce, [this] { done.Fire(); });
    if (!deviceFile) {
        return std::nullopt;
    }
    base::MaybeError closeErr = deviceFile->Close();
    // The descriptor is closed before the give-back, so that the lender never
    // sees the bus returned while this process still holds it.
    return base::Join({closeErr, giveBack()});
}

base::Result<bus::UnixFd> controller::borrow(const base::Context& ctx) {
    const bus::MethodCall call{
        kSymbiosisName, kTohPath, kTohInterface, kBorrowMember, {bus::Value::Boolean(true)}};
    base::Result<std::vector<bus::Value>> reply = busConnection->Call(ctx, call);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    bus::UnixFd fd;
    if (base::MaybeError err = bus::Decode(*reply, fd)) {
        return std::unexpected(*err);
    }
    // The reply holds a descriptor of its own, closed with it here: only the
    // decoded one stays, so that closing deviceFile closes this process's
    // last hold on the device.
    return fd;
}

base::MaybeError controller::giveBack() {
    // Its own deadline from the root context: a caller's ended context must
    // not keep the access from going back.
    const auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kGiveBackTimeout);
    const bus::MethodCall call{kSymbiosisName, kTohPath, kTohInterface, kGiveBackMember, {}};
    base::Result<std::vector<bus::Value>> reply = busConnection->Call(ctx, call);
    cancel();
    if (!reply) {
        return reply.error();
    }
    return std::nullopt;
}

namespace {

base::Result<std::shared_ptr<Controller>> fail(base::Error err) {
    return std::unexpected(std::move(err));
}

}  // namespace

base::Result<std::shared_ptr<Controller>> NewWithContext(
    const base::Context& ctx, std::shared_ptr<bus::Connection> connection,
    const Pattern& notification, const Pattern& call) {
    if (base::MaybeError err = validatePattern(notification)) {
        return fail(base::Wrap(kNotificationPatternPrefix, *err));
    }
    if (base::MaybeError err = validatePattern(call)) {
        return fail(base::Wrap(kCallPatternPrefix, *err));
    }
    if (!connection->SupportsUnixFds()) {
        return fail(base::Error(kNoFdPassingText));
    }
    auto c = std::make_shared<controller>(std::move(connection), notification, call);
    if (base::MaybeError err = c->startMonitoring()) {
        return fail(base::Wrap(kStartMonitoringPrefix, *err));
    }

    // From here on every failure stops the monitor (clean-up A).
    base::Result<bus::UnixFd> borrowed = c->borrow(ctx);
    if (!borrowed) {
        c->stopMonitoring();
        return fail(base::Wrap(kBorrowPrefix, borrowed.error()));
    }

    // From here on every failure also gives the access back (clean-up B),
    // before the monitor stops.
    std::optional<DeviceFile> file;
    if (borrowed->Valid()) {
        file.emplace(borrowed->Release(), kDeviceName);
    }
    auto undo = [&](base::Error err) {
        if (file) {
            (void)file->Close();
        }
        (void)c->giveBack();
        c->stopMonitoring();
        return fail(std::move(err));
    };
    if (!file) {
        return undo(base::Error(kInvalidDescriptorText));
    }
    if (::ioctl(file->Fd(), I2C_SLAVE, static_cast<unsigned long>(kChipAddress)) < 0) {
        const int err = errno;
        return undo(base::Wrap(format(kSelectAddressFormat, kChipAddress),
                               base::Error(std::strerror(err))));
    }
    if (c->done.Fired()) {
        return undo(base::Error(kUnavailableDuringInitText));
    }

    c->deviceFile = std::move(file);
    return c;
}

base::Result<std::shared_ptr<Controller>> NewWithPatterns(
    std::shared_ptr<bus::Connection> connection, const Pattern& notification, const Pattern& call) {
    return NewWithContext(base::Context::Background(), std::move(connection), notification, call);
}

base::Result<std::shared_ptr<Controller>> New(std::shared_ptr<bus::Connection> connection) {
    return NewWithPatterns(std::move(connection), DefaultNotificationPattern(),
                           DefaultCallPattern());
}

base::MaybeError Release(Controller& controller) {
    return controller.Release();
}

base::MaybeError Shutdown(Controller& controller) {
    return controller.Shutdown();
}

}  // namespace led
