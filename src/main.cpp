// toh-call-leds: shows incoming calls on the accessory's LEDs while the stock
// LED unit is stopped. Takes no arguments and prints nothing but its log lines.

#include <signal.h>

#include <memory>
#include <utility>

#include "availability/checker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "bus/connection.h"
#include "dbus/controller.h"
#include "led/controller.h"
#include "supervisor.h"

int main() {
    // Every thread started from here on keeps the stop signals blocked; only the binding's
    // reader takes them. A signal then never lands on a thread that sits in the bus library
    // or is about to end, where a sanitizer runtime that defers handlers could lose it.
    sigset_t stop;
    sigemptyset(&stop);
    for (int signo : {SIGINT, SIGTERM, SIGQUIT}) {
        sigaddset(&stop, signo);
    }
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    base::Result<std::unique_ptr<base::StopSignals>> signals =
        base::StopSignals::Bind(base::Context::Background());
    if (!signals) {
        base::Fatal(signals.error().Text());
    }
    base::StopSignals& binding = **signals;

    base::Result<std::shared_ptr<bus::Connection>> session = bus::Connection::OpenSession();
    if (!session) {
        base::Fatal(base::Wrap("failed to connect to session bus", session.error()).Text());
    }
    base::Result<std::shared_ptr<bus::Connection>> system = bus::Connection::OpenSystem();
    if (!system) {
        base::Fatal(base::Wrap("failed to connect to system bus", system.error()).Text());
    }

    supervisor::Components components{
        .checker = availability::NewChecker(*session, *system),
        .newLEDController = [system = *system] { return led::New(system); },
        .newCallStatusController =
            [session = *session](std::shared_ptr<led::Controller> leds) {
                return dbus::NewController(session, std::move(leds));
            },
        .session = *session,
        .closeSystemBus = [system = *system] { system->Close(); },
        .closeSessionBus = [session = *session] { session->Close(); },
        .releaseSignals = [&binding] { binding.Release(); },
    };
    supervisor::Run(binding.context(), std::move(components));
    return 0;
}
