#pragma once

#include <memory>

#include "base/error.h"
#include "bus/connection.h"
#include "led/controller.h"

namespace dbus {

// Follows the voice-call service and sets the LED state while started: the
// call pattern while a call is incoming, off otherwise.
class Controller {
  public:
    virtual ~Controller() = default;

    // Switches the LEDs off, then starts following the voice-call service in a
    // thread of its own. A failed Start leaves no thread or subscription of its own.
    virtual base::MaybeError Start() = 0;

    // Stops following and returns once the thread has ended; from then on the
    // LED controller is not called. Does nothing on a controller not started.
    virtual base::MaybeError Stop() = 0;
};

// Not started; sends nothing and changes no LED.
std::shared_ptr<Controller> NewController(std::shared_ptr<bus::Connection> session,
                                          std::shared_ptr<led::Controller> leds);

}  // namespace dbus
