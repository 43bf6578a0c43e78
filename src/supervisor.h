#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "availability/checker.h"
#include "base/context.h"
#include "base/error.h"
#include "bus/connection.h"
#include "dbus/controller.h"
#include "led/controller.h"

namespace supervisor {

// What the supervisor makes, uses and ends. The process entry wires the real
// constructors and the two bus connections; tests wire fakes.
struct Components {
    // Watched for the life of the run by the watcher task.
    std::shared_ptr<availability::Checker> checker;
    // Makes an LED controller on the system bus (led::New).
    std::function<base::Result<std::shared_ptr<led::Controller>>()> newLEDController;
    // Makes a call-status controller on the session bus for the given LEDs
    // (dbus::NewController).
    std::function<std::shared_ptr<dbus::Controller>(std::shared_ptr<led::Controller>)>
        newCallStatusController;
    // The session bus connection, handed to the debug controller.
    std::shared_ptr<bus::Connection> session;
    // The exit steps after the LEDs are given back, run in this order.
    std::function<void()> closeSystemBus;
    std::function<void()> closeSessionBus;
    std::function<void()> releaseSignals;
};

// When the next acquisition attempt comes while availability stays true.
struct RetryDelays {
    // After a true report, measured from just before its attempt.
    std::chrono::nanoseconds afterAvailable = std::chrono::seconds(2);
    // After a failed attempt of the retry timer, and after a loss.
    std::chrono::nanoseconds afterFailure = std::chrono::seconds(5);
};

// Starts the watcher task, logs "LED daemon started", then takes the LED
// controller while availability is true and gives it back when it ends or is
// lost, until `run` ends or the watcher returns. Then runs the exit steps: the
// services are stopped and the LEDs switched off and given back, the system
// bus and then the session bus are closed, the signal binding is released.
void Run(const base::Context& run, Components components, RetryDelays delays = {});

}  // namespace supervisor
