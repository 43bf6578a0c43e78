#pragma once

// Tools shared by the availability tests: the checker on two private buses with
// the fake service manager and the fake lending service, monitors on both buses,
// raw peers for look-alike signals, and a Watch run on a thread of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "availability/checker.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/select.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "sim/bus_monitor.h"
#include "sim/fake_lending_service.h"
#include "sim/fake_service_manager.h"
#include "sim/test_bus.h"
#include "sim/test_peer.h"
#include "support/bus_fixture.h"

namespace sim {

inline void PrintTo(const BusMessage& m, std::ostream* os) {
    *os << m.sender << " -> " << m.destination << " " << m.path << " " << m.interface << "."
        << m.member << "(" << m.arg0.value_or("") << ")";
}

}  // namespace sim

namespace availability::test {

using namespace std::chrono_literals;
using sim::BusMessage;

// Hang guards only: everything here happens within milliseconds.
inline constexpr auto kHangGuard = 10s;

inline constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/toh_2dleds_2eservice";
inline constexpr char kOwnerRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.sailfishos.tohd1'";
inline constexpr char kAdditionsRule[] =
    "type='signal',path='/org/sailfishos/tohd1',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesAdded'";
inline constexpr char kRemovalsRule[] =
    "type='signal',path='/org/sailfishos/tohd1',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesRemoved'";
inline constexpr char kUnitRule[] =
    "type='signal',path='/org/freedesktop/systemd1/unit/toh_2dleds_2eservice',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "arg0='org.freedesktop.systemd1.Unit'";

inline std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}
template <class T>
std::string ErrorText(const base::Result<T>& r) {
    return r ? "<no error>" : r.error().Text();
}

// Everything a checker talks to, on one session and one system bus. The
// monitors start first, so they see all traffic of the connections.
struct Rig {
    std::unique_ptr<sim::BusMonitor> session_monitor;
    std::unique_ptr<sim::BusMonitor> system_monitor;
    std::unique_ptr<sim::FakeServiceManager> manager;
    std::unique_ptr<sim::FakeLendingService> lending;
    // For signals that no real service would send.
    std::unique_ptr<sim::TestPeer> session_peer;
    std::unique_ptr<sim::TestPeer> system_peer;
    std::shared_ptr<bus::Connection> session;
    std::shared_ptr<bus::Connection> system;
    std::shared_ptr<Checker> checker;
    int markers = 0;

    // nullptr, with a failure recorded, if anything fails to start.
    static std::unique_ptr<Rig> Start(const sim::TestBus& session_bus,
                                      const sim::TestBus& system_bus,
                                      const sim::FakeServiceManager::ActiveState& state,
                                      sim::TohState toh) {
        auto rig = std::make_unique<Rig>();
        std::string error;
        rig->session_monitor = sim::BusMonitor::Start(session_bus.address(), &error);
        EXPECT_NE(rig->session_monitor, nullptr) << error;
        rig->system_monitor = sim::BusMonitor::Start(system_bus.address(), &error);
        EXPECT_NE(rig->system_monitor, nullptr) << error;
        rig->manager = sim::FakeServiceManager::Start(session_bus.address(), state, &error);
        EXPECT_NE(rig->manager, nullptr) << error;
        rig->lending = sim::FakeLendingService::Start(system_bus.address(), &error);
        EXPECT_NE(rig->lending, nullptr) << error;
        rig->session_peer = sim::TestPeer::Start(session_bus.address(), &error);
        EXPECT_NE(rig->session_peer, nullptr) << error;
        rig->system_peer = sim::TestPeer::Start(system_bus.address(), &error);
        EXPECT_NE(rig->system_peer, nullptr) << error;
        auto session = bus::Connection::Open(session_bus.address());
        EXPECT_TRUE(session) << ErrorText(session);
        auto system = bus::Connection::Open(system_bus.address());
        EXPECT_TRUE(system) << ErrorText(system);
        if (!rig->session_monitor || !rig->system_monitor || !rig->manager || !rig->lending ||
            !rig->session_peer || !rig->system_peer || !session || !system) {
            return nullptr;
        }
        rig->lending->SetToh(toh);
        rig->session = *session;
        rig->system = *system;
        rig->checker = NewChecker(rig->session, rig->system);
        return rig;
    }

    // The calls `conn` sent before a marker call sent now, in order: the bus
    // routes one client's messages in order, so nothing sent earlier is missing.
    std::vector<BusMessage> CallsBeforeMarker(bus::Connection& conn, const sim::BusMonitor& monitor,
                                              const std::string& member = "") {
        const std::string marker = "org.example.Marker" + std::to_string(++markers);
        const auto sent = conn.Call({"org.freedesktop.DBus",
                                     "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus",
                                     "NameHasOwner",
                                     {bus::Value::String(marker)}});
        EXPECT_TRUE(sent) << ErrorText(sent);
        const auto before = monitor.MessagesBefore(
            [&](const BusMessage& m) { return m.arg0 == marker; }, kHangGuard);
        EXPECT_TRUE(before) << "marker not seen";
        std::vector<BusMessage> out;
        for (const BusMessage& m : before.value_or(std::vector<BusMessage>{})) {
            // Hello is the connection's own greeting, not a call of the code under test.
            if (m.type == BusMessage::Type::MethodCall && m.sender == conn.UniqueName() &&
                m.member != "Hello" && (member.empty() || m.member == member)) {
                out.push_back(m);
            }
        }
        return out;
    }

    // The rule texts of the AddMatch or RemoveMatch calls `conn` sent so far.
    std::vector<std::string> Rules(bus::Connection& conn, const sim::BusMonitor& monitor,
                                   const std::string& member) {
        std::vector<std::string> rules;
        for (const BusMessage& m : CallsBeforeMarker(conn, monitor, member)) {
            rules.push_back(m.arg0.value_or("<no string>"));
        }
        return rules;
    }
    std::vector<std::string> SystemRules(const std::string& member) {
        return Rules(*system, *system_monitor, member);
    }
    std::vector<std::string> SessionRules(const std::string& member) {
        return Rules(*session, *session_monitor, member);
    }
};

// Runs `emit` on the peer's thread, then waits for the bus's answer to a call
// of the peer's own: once it comes, the bus has routed everything emitted before.
inline void EmitRouted(sim::TestPeer& peer, const std::function<int(sd_bus*)>& emit) {
    const int r = peer.Run([&](sd_bus* b) {
        int q = emit(b);
        if (q >= 0) {
            q = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetId", nullptr, nullptr, "");
        }
        return q;
    });
    EXPECT_GE(r, 0) << "emit: " << r;
}

// Watch on a thread of its own with a context that the test cancels.
class WatchThread {
  public:
    WatchThread(Checker& checker, const base::Queue<bool>* changes) {
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        ctx_ = ctx;
        cancel_.emplace(cancel);
        thread_ = std::jthread([this, &checker, changes] {
            result_ = checker.Watch(ctx_, changes);
            done_.Fire();
        });
    }
    ~WatchThread() { (*cancel_)(); }

    WatchThread(const WatchThread&) = delete;
    WatchThread& operator=(const WatchThread&) = delete;

    void Cancel() { (*cancel_)(); }
    const base::Event& Done() const { return done_; }

    // Watch's result, once it has returned; a failure if it does not.
    base::MaybeError Result() {
        EXPECT_TRUE(done_.WaitFor(kHangGuard)) << "Watch did not return";
        return done_.Fired() ? result_ : base::Error("<Watch did not return>");
    }

  private:
    base::Context ctx_ = base::Context::Background();
    std::optional<base::CancelFunc> cancel_;
    base::Event done_;
    base::MaybeError result_;  // written before done_ fires
    std::jthread thread_;      // last: joined first
};

// The next published value; nullopt past the hang guard.
inline std::optional<bool> Next(const base::Queue<bool>& changes) {
    std::optional<bool> out;
    const base::Timer guard = base::Timer::After(kHangGuard);
    base::Select(base::OnReceive(changes, [&](std::optional<bool> v) { out = v; }),
                 base::OnEvent(guard.Done(), [] {}));
    return out;
}

// The values queued now, without waiting.
inline std::vector<bool> Queued(const base::Queue<bool>& changes) {
    std::vector<bool> out;
    std::optional<bool> v;
    while (changes.TryReceive(v) && v) {
        out.push_back(*v);
        v.reset();
    }
    return out;
}

class AvailabilityTest : public BusFixture {
  protected:
    // The rig on the fixture's buses; call at the start of a test.
    ::testing::AssertionResult Start(const sim::FakeServiceManager::ActiveState& state,
                                     sim::TohState toh) {
        rig_ = Rig::Start(session(), system(), state, toh);
        return rig_ ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    }

    Rig& rig() { return *rig_; }

  private:
    std::unique_ptr<Rig> rig_;
};

}  // namespace availability::test
