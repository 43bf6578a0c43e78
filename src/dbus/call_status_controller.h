#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "bus/connection.h"
#include "bus/match_rule.h"
#include "bus/signal.h"
#include "dbus/controller.h"
#include "led/controller.h"

namespace dbus {

// The match options of the voice-call rule:
// type='signal',interface='org.nemomobile.voicecall.VoiceCall',member='statusChanged'.
std::vector<bus::MatchOption> voiceCallMatch();

// Registers `sink` on the connection and adds the rule of `options`. If the bus
// refuses the rule, the sink is unregistered again and the bus's failure returned,
// so that a refused subscription leaves nothing behind.
base::MaybeError subscribe(bus::Connection& connection, const bus::SignalSink& sink,
                           const std::vector<bus::MatchOption>& options);

// The call-status Controller: while started, one thread (the voice-call task)
// keeps the set of ringing calls from statusChanged signals and sets the LED
// state after each of them.
class controller final : public Controller {
  public:
    controller(std::shared_ptr<bus::Connection> connection,
               std::shared_ptr<led::Controller> ledController);
    // Stops the task if it still runs, so that no thread outlives the record.
    ~controller() override;

    base::MaybeError Start() override;
    base::MaybeError Stop() override;

  private:
    // The voice-call task: follows the sink until ctx ends or the sink is
    // closed, then removes the rule, unregisters the sink and fires done.
    void watch(base::Context ctx, bus::SignalSink sink, std::vector<bus::MatchOption> options,
               base::Event done);
    // Adds or removes the signal's path in incomingCalls after its status.
    void handleCallStatus(const bus::Signal& signal);
    // Sets the state that incomingCalls and hasUnread call for.
    base::MaybeError updateLED();

    const std::shared_ptr<bus::Connection> connection_;
    const std::shared_ptr<led::Controller> ledController_;
    // Held by Start and Stop for their whole run; the task never takes it.
    std::mutex mutex_;
    // Both present exactly while started (the task may have ended by itself).
    std::optional<base::CancelFunc> cancel_;
    std::optional<base::Event> done_;
    // Owned by the task while it runs; Start replaces them before it starts one.
    std::set<std::string> incomingCalls_;
    // Nothing sets it yet: it stands for a future source of unread notifications.
    bool hasUnread_ = false;
    std::jthread task_;
};

}  // namespace dbus
