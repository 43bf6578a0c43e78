#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "bus/connection.h"
#include "led/pattern.h"

namespace led {

// What the LEDs show. Any other value is no state, and SetState refuses it.
enum State : std::uint8_t {
    StateOff = 0,           // all channels off
    StateNotification = 1,  // the notification pattern
    StateCall = 2,          // the call pattern
};

// "LED controller is closed": one value for the whole process, returned by
// SetState on a closed controller and recognisable with Is() through wraps.
const base::Error& ErrClosed();

// The accessory's LEDs, borrowed from the lending service. The four operations
// may be called from several threads at once; Release, SetState and Shutdown
// exclude each other, and Done never waits.
class Controller {
  public:
    virtual ~Controller() = default;

    // The same event for the controller's whole life. Fires exactly once: at
    // the first Release or Shutdown, or earlier when the loan is lost.
    virtual base::Event Done() const = 0;

    // Gives the I2C access back without writing to the chip. The first call
    // closes the controller whatever its outcome; later calls do nothing.
    virtual base::MaybeError Release() = 0;

    // Makes the LEDs show `state`; writes nothing if it is already applied.
    // ErrClosed on a closed controller.
    virtual base::MaybeError SetState(State state) = 0;

    // Switches all channels off, then releases as Release does; both are tried
    // and their failures joined, the switch-off first. Nothing on a closed one.
    virtual base::MaybeError Shutdown() = 0;
};

// Starts the service-loss monitor, borrows the I2C access and selects the chip,
// with the default patterns and no deadline. On failure everything borrowed has
// been given back and everything started stopped.
base::Result<std::shared_ptr<Controller>> New(std::shared_ptr<bus::Connection> connection);
// New with the given patterns.
base::Result<std::shared_ptr<Controller>> NewWithPatterns(
    std::shared_ptr<bus::Connection> connection, const Pattern& notification, const Pattern& call);
// NewWithPatterns whose borrow call is bounded by ctx.
base::Result<std::shared_ptr<Controller>> NewWithContext(
    const base::Context& ctx, std::shared_ptr<bus::Connection> connection,
    const Pattern& notification, const Pattern& call);

// The operations as plain functions, for callers that pick one of them.
base::MaybeError Release(Controller& controller);
base::MaybeError Shutdown(Controller& controller);

}  // namespace led
