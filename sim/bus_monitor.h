#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus_thread.h"

namespace sim {

// One message seen on the bus, copied out of sd-bus so that any thread may keep it.
struct BusMessage {
    enum class Type { MethodCall, MethodReturn, Error, Signal };

    Type type = Type::MethodCall;
    std::string sender;
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;
    std::string error_name;           // Type::Error only
    std::optional<std::string> arg0;  // the first argument, when it is a string ('s')
    uint64_t cookie = 0;              // the sender's serial for this message
    uint64_t reply_cookie = 0;        // replies and errors: the cookie of the call
};

// Records every message that passes over a bus, in the order the daemon routed them,
// through a connection of its own that became a monitor (BecomeMonitor). Everything a
// client sends after Start returned is recorded; messages addressed to the monitor itself
// (its own NameAcquired and NameLost) are not.
//
// To show that a client did NOT send something, have the same client send a marker
// afterwards (for example org.freedesktop.DBus.GetId) and look at MessagesBefore(marker):
// the daemon routes one client's messages in order, so anything sent before the marker
// is in that list.
class BusMonitor {
  public:
    // Runs under the monitor's lock: it must not call back into the monitor.
    using Predicate = std::function<bool(const BusMessage&)>;

    // Returns once the monitor is active; nullptr and the reason in *error on failure.
    static std::unique_ptr<BusMonitor> Start(const std::string& address, std::string* error);
    // The same for only the messages that match one of `rules` (match rule texts). A
    // monitor that is handed descriptors holds copies of them until it has read them; one
    // that watches method calls and errors only never is.
    static std::unique_ptr<BusMonitor> Start(const std::string& address,
                                             const std::vector<std::string>& rules,
                                             std::string* error);

    ~BusMonitor();

    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // A copy of everything recorded so far.
    std::vector<BusMessage> Messages() const;

    // Waits until a recorded message (earlier ones included) satisfies `match` and
    // returns the first that does; nullopt after `timeout` or once the bus has gone.
    std::optional<BusMessage> WaitFor(const Predicate& match,
                                      std::chrono::milliseconds timeout) const;

    // Waits like WaitFor for the first message satisfying `marker` and returns every
    // message recorded before it; nullopt when the marker does not come.
    std::optional<std::vector<BusMessage>> MessagesBefore(const Predicate& marker,
                                                          std::chrono::milliseconds timeout) const;

  private:
    BusMonitor() = default;
    std::optional<size_t> Find(const Predicate& match, std::chrono::milliseconds timeout) const;
    static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* error);

    std::string own_name_;  // set before the thread first calls OnMessage
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<BusMessage> messages_;  // guarded by mu_
    bool disconnected_ = false;         // guarded by mu_
    // Last, so that it is destroyed first: its thread calls OnMessage with `this`.
    std::unique_ptr<BusThread> thread_;
};

}  // namespace sim
