/*
 * Exercises the simulated bus tools: TestBus daemons of two flavours, TestPeer clients whose
 * callbacks run on their own thread through Run, and a BusMonitor that records the bus's traffic
 * for later lookup. Plain sd-bus clients on the test's own thread (Connect, GetId) check the
 * daemons directly, while callbacks on the peers' threads hand results back to the test through
 * std::promise objects that must outlive those peers. The Call and Signal predicates pick recorded
 * messages out of the monitor by type, sender and member. A last test counts the entries of
 * /proc/self/fd before and after the tools run, to show that each descriptor they open is closed
 * again.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/bus_monitor.h"
#include "sim/test_bus.h"
#include "sim/test_peer.h"
#include "support/bus_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::BusMessage;
using sim::BusMonitor;
using ::testing::HasSubstr;

// Hang guards only: everything here happens within milliseconds.
constexpr auto kHangGuard = 10s;
// The same ten seconds in microseconds, the unit of sd-bus timeouts such as sd_bus_wait and
// sd_bus_set_method_call_timeout: 10'000'000 µs = 10 s.
constexpr uint64_t kHangGuardUsec = 10'000'000;

constexpr char kEchoName[] = "org.example.Echo";
constexpr char kEchoPath[] = "/org/example/Echo";
// Matches the Handed signals that EmitPipeWith sends; the limits test also uses it as the single
// rule its bus allows.
constexpr char kMatchRule[] = "type='signal',interface='org.example.Fd',member='Handed'";

// Flushes any queued outgoing messages before closing, so a message sent just before the pointer
// goes out of scope still leaves.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// A plain client on the test's own thread; returns sd-bus's result of connecting.
int Connect(const std::string& address, BusPtr* out) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) {
        return r;
    }
    // `out` owns the bus from here, so it is freed even when the address or start step fails.
    out->reset(bus);
    sd_bus_set_address(bus, address.c_str());
    // Marks the bus as a client of a message bus, so sd_bus_start also registers with the daemon
    // and gets a unique name.
    sd_bus_set_bus_client(bus, 1);
    r = sd_bus_start(bus);
    const char* name = nullptr;
    // A negative result from start wins; otherwise the caller gets the result of asking for the
    // unique name.
    return r < 0 ? r : sd_bus_get_unique_name(bus, &name);
}

// Returns the daemon's id, or an empty string when the call fails, because `id` then keeps its
// initial "".
std::string GetId(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = "";
    sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetId", &error, &reply, "");
    if (reply != nullptr) {
        sd_bus_message_read(reply, "s", &id);
    }
    // Copies the id before the reply is dropped, since `id` points into the reply's memory.
    std::string result = id;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return result;
}

// Drives `bus` until sd-bus reports it gone; false if it is still up past the hang guard.
bool RunUntilDisconnected(sd_bus* bus) {
    for (;;) {
        // A negative result means sd-bus has lost the connection, which is what the caller waits
        // for.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return true;
        }
        // Nothing was processed and the wait timed out with nothing to read, so the bus is treated
        // as still up.
        if (r == 0 && sd_bus_wait(bus, kHangGuardUsec) == 0) {
            return false;
        }
    }
}

// Answers org.example.Echo.Echo(s) with "echo:" + the argument.
int OnEcho(sd_bus_message* call, void*, sd_bus_error*) {
    // Returns 0 for any other call, so this handler does not claim it.
    if (sd_bus_message_is_method_call(call, kEchoName, "Echo") <= 0) {
        return 0;
    }
    const char* text = nullptr;
    int r = sd_bus_message_read(call, "s", &text);
    if (r < 0) {
        return r;
    }
    // Builds the reply from a temporary string: "hi" becomes "echo:hi".
    return sd_bus_reply_method_return(call, "s", (std::string("echo:") + text).c_str());
}

// Does nothing; the match only has to exist so that its AddMatch call shows up on the monitor.
int Ignore(sd_bus_message*, void*, sd_bus_error*) {
    return 0;
}

// A call the service keeps to answer later, or never.
struct HeldCall {
    sd_bus_message* call = nullptr;  // used on the service's thread only
    std::promise<void> arrived;
};

// Takes its own reference so the call outlives the callback, and returns 1 without replying, so
// the client's call stays pending until the test answers it or its timer expires.
int HoldCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* held = static_cast<HeldCall*>(userdata);
    held->call = sd_bus_message_ref(call);
    held->arrived.set_value();
    return 1;
}

// Hands the reply's string, or its error name, to the std::promise<std::string> in `userdata`.
int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // Error replies, including the one sd-bus makes when a call times out, yield the error name
    // instead of a string.
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    const char* text = "";
    if (error == nullptr) {
        sd_bus_message_read(reply, "s", &text);
    }
    static_cast<std::promise<std::string>*>(userdata)->set_value(error != nullptr ? error->name
                                                                                  : text);
    return 1;
}

// Hands a duplicate of the signal's descriptor to the std::promise<int> in `userdata`.
int OnHanded(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int fd = -1;
    if (sd_bus_message_read(m, "h", &fd) >= 0) {
        // The received descriptor belongs to the message and goes when the message is freed, so it
        // is duplicated at 3 or above with close-on-exec. If reading fails, the promise is never
        // set and the test's wait runs into the hang guard.
        static_cast<std::promise<int>*>(userdata)->set_value(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    return 0;
}

// Emits org.example.Fd.Handed carrying the read end of a pipe that holds `text`.
int EmitPipeWith(sd_bus* bus, const std::string& text) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -errno;
    }
    ssize_t written = write(fds[1], text.data(), text.size());
    // Closing the write end right after writing lets the reader see end of file once the text is
    // read.
    close(fds[1]);
    // sd-bus duplicates the descriptor into the message.
    int r = written == static_cast<ssize_t>(text.size())
                ? sd_bus_emit_signal(bus, "/org/example", "org.example.Fd", "Handed", "h", fds[0])
                : -EIO;
    // Only this function's copy is closed; the signal carries its own duplicate.
    close(fds[0]);
    return r;
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[64];
    ssize_t n;
    // Stops at end of file (0) or on an error (-1).
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

size_t OpenDescriptors() {
    size_t n = 0;
    // The iterator's own descriptor for the directory is open while counting, so it is in every
    // count and comparisons stay fair.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

BusMonitor::Predicate Call(const std::string& sender, const std::string& member) {
    // Captures by value, since the predicate is used after this call returns.
    return [=](const BusMessage& m) {
        return m.type == BusMessage::Type::MethodCall && m.sender == sender && m.member == member;
    };
}

BusMonitor::Predicate Signal(const std::string& member) {
    return [=](const BusMessage& m) {
        return m.type == BusMessage::Type::Signal && m.member == member;
    };
}

class SimBusTest : public BusFixture {
  protected:
    // Returns null on failure, with the error text attached to a non-fatal failure, so callers
    // check the pointer.
    static std::unique_ptr<sim::TestPeer> Peer(const sim::TestBus& bus) {
        std::string error;
        auto peer = sim::TestPeer::Start(bus.address(), &error);
        EXPECT_NE(peer, nullptr) << error;
        return peer;
    }

    static std::unique_ptr<sim::BusMonitor> Monitor(const sim::TestBus& bus) {
        std::string error;
        auto monitor = sim::BusMonitor::Start(bus.address(), &error);
        EXPECT_NE(monitor, nullptr) << error;
        return monitor;
    }
};

// Suites are named sim<Class> so that `ctest -R sim` picks them out.
using simTestBus = SimBusTest;
using simTestPeer = SimBusTest;
using simBusMonitor = SimBusTest;

TEST_F(simTestBus, EachFlavourAnswersClientsOnItsOwnSocket) {
    std::set<std::string> ids;
    // Each flavour must run its own daemon: ids are 32 characters long, and two distinct ids in
    // the set prove two daemons.
    for (sim::TestBus* bus : {&session(), &system()}) {
        SCOPED_TRACE(bus->address());
        EXPECT_THAT(bus->address(), ::testing::StartsWith("unix:path=" + bus->socket_path()));
        BusPtr client;
        ASSERT_GE(Connect(bus->address(), &client), 0);
        std::string id = GetId(client.get());
        EXPECT_EQ(id.size(), 32u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2u) << "both flavours reached the same daemon";
}

TEST_F(simTestBus, KillDropsLiveConnectionsAndRefusesNewOnes) {
    BusPtr client;
    ASSERT_GE(Connect(session().address(), &client), 0);
    const pid_t pid = session().pid();

    // After Kill the daemon is reaped (kill(pid, 0) fails), the live client sees the disconnect,
    // and a new connection is refused.
    session().Kill();

    EXPECT_EQ(session().pid(), -1);
    EXPECT_EQ(kill(pid, 0), -1) << "daemon not reaped";
    EXPECT_TRUE(RunUntilDisconnected(client.get()));
    BusPtr late;
    EXPECT_EQ(Connect(session().address(), &late), -ECONNREFUSED);
}

TEST_F(simTestBus, ClientsOfAVanishedBusReportWhy) {
    const std::string address = session().address();
    session().Kill();
    std::string peer_error;
    std::string monitor_error;

    EXPECT_EQ(sim::TestPeer::Start(address, &peer_error), nullptr);
    EXPECT_EQ(sim::BusMonitor::Start(address, &monitor_error), nullptr);

    EXPECT_THAT(peer_error, HasSubstr("Connection refused"));
    EXPECT_THAT(monitor_error, HasSubstr("Connection refused"));
}

// With a limit of one match rule per connection, the first AddMatch succeeds and the second gets
// LimitsExceeded.
TEST(simTestBusLimits, MatchRuleLimitRefusesTheRuleBeyondIt) {
    std::string error;
    auto bus =
        sim::TestBus::Start(sim::TestBus::Kind::Session,
                            sim::TestBus::Limits{.max_match_rules_per_connection = 1}, &error);
    ASSERT_NE(bus, nullptr) << error;
    BusPtr client;
    ASSERT_GE(Connect(bus->address(), &client), 0);

    sd_bus_error first = SD_BUS_ERROR_NULL;
    sd_bus_error second = SD_BUS_ERROR_NULL;
    EXPECT_GE(
        sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "AddMatch", &first, nullptr, "s", kMatchRule),
        0);
    EXPECT_LT(sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "AddMatch", &second, nullptr, "s",
                                 "type='signal',member='Other'"),
              0);
    EXPECT_STREQ(second.name, "org.freedesktop.DBus.Error.LimitsExceeded");
    sd_bus_error_free(&first);
    sd_bus_error_free(&second);
}

TEST_F(simTestPeer, OwnsANameAnswersCallsAndTheMonitorSeesThemAll) {
    auto monitor = Monitor(session());
    auto service = Peer(session());
    auto client = Peer(session());
    ASSERT_TRUE(monitor && service && client);
    // The service owns kEchoName and serves kEchoPath; the client adds a match and then calls
    // Echo, and the monitor must have seen both calls and the reply.
    ASSERT_GE(service->Run([](sd_bus* bus) {
        int r = sd_bus_request_name(bus, kEchoName, 0);
        return r < 0 ? r : sd_bus_add_object(bus, nullptr, kEchoPath, OnEcho, nullptr);
    }),
              0);

    std::string answer = client->Run([](sd_bus* bus) {
        sd_bus_add_match(bus, nullptr, kMatchRule, Ignore, nullptr);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const char* text = "";
        sd_bus_call_method(bus, kEchoName, kEchoPath, kEchoName, "Echo", &error, &reply, "s", "hi");
        if (reply != nullptr) {
            sd_bus_message_read(reply, "s", &text);
        }
        std::string result = text;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return result;
    });
    EXPECT_EQ(answer, "echo:hi");

    const std::string me = client->unique_name();
    auto add_match = monitor->WaitFor(Call(me, "AddMatch"), kHangGuard);
    ASSERT_TRUE(add_match);
    EXPECT_EQ(add_match->destination, "org.freedesktop.DBus");
    EXPECT_EQ(add_match->arg0, kMatchRule);

    auto call = monitor->WaitFor(Call(me, "Echo"), kHangGuard);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->destination, kEchoName);
    EXPECT_EQ(call->path, kEchoPath);
    EXPECT_EQ(call->interface, kEchoName);
    EXPECT_EQ(call->signature, "s");
    EXPECT_EQ(call->arg0, "hi");

    // The reply is tied to the call by its reply_cookie, which equals the call's cookie, and by
    // being addressed to the client.
    auto reply = monitor->WaitFor(
        [&](const BusMessage& m) {
            return m.type == BusMessage::Type::MethodReturn && m.reply_cookie == call->cookie &&
                   m.destination == me;
        },
        kHangGuard);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sender, service->unique_name());
    EXPECT_EQ(reply->arg0, "echo:hi");
}

TEST_F(simTestPeer, SignalCarriesAUnixFdToAnotherPeer) {
    std::promise<int> received;  // outlives the receiver, whose callback sets it
    auto monitor = Monitor(system());
    auto sender = Peer(system());
    auto receiver = Peer(system());
    ASSERT_TRUE(monitor && sender && receiver);
    ASSERT_GE(receiver->Run([&](sd_bus* bus) {
        return sd_bus_add_match(bus, nullptr, kMatchRule, OnHanded, &received);
    }),
              0);

    ASSERT_GE(sender->Run([](sd_bus* bus) { return EmitPipeWith(bus, "through the bus"); }), 0);

    auto fd = received.get_future();
    ASSERT_EQ(fd.wait_for(kHangGuard), std::future_status::ready);
    const int dup = fd.get();
    ASSERT_GE(dup, 0);
    EXPECT_EQ(ReadAll(dup), "through the bus");
    close(dup);
    auto seen = monitor->WaitFor(Signal("Handed"), kHangGuard);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->signature, "h");
    EXPECT_EQ(seen->sender, sender->unique_name());
}

// A message larger than the socket buffer (sd-bus asks for 8 MiB, which the kernel
// doubles) leaves the peer in pieces: its loop must wait for the bus to become writable
// again, as sd_bus_get_events asks. The Ping's reply queues behind the rest, so it comes
// only if the peer finishes writing. Nobody listens to the signal: an in-process reader
// would take seconds under ASan, whose realloc copies sd-bus's growing read buffer.
TEST_F(simTestPeer, MessagesLargerThanTheSocketBufferGetThrough) {
    // 24 MiB is larger than the socket buffer (8 MiB doubled to 16 MiB), so the message cannot
    // leave in one write.
    const std::vector<uint8_t> payload(24 << 20, 0x5a);
    auto sender = Peer(session());
    BusPtr client;
    ASSERT_TRUE(sender);
    ASSERT_GE(Connect(session().address(), &client), 0);

    ASSERT_GE(sender->Run([&](sd_bus* bus) {
        sd_bus_message* signal = nullptr;
        int r = sd_bus_message_new_signal(bus, &signal, "/org/example", "org.example.Test", "Big");
        if (r >= 0) {
            r = sd_bus_message_append_array(signal, 'y', payload.data(), payload.size());
        }
        if (r >= 0) {
            r = sd_bus_send(bus, signal, nullptr);
        }
        sd_bus_message_unref(signal);
        return r;
    }),
              0);

    // Bounds the Ping by the hang guard, so a peer stuck mid-write fails the test in ten seconds.
    sd_bus_set_method_call_timeout(client.get(), kHangGuardUsec);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(client.get(), sender->unique_name().c_str(), "/",
                                 "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, ""),
              0)
        << error.message;
    sd_bus_error_free(&error);
}

// The peers' loops honour sd-bus's timeouts (the unanswered call fails on its own timer)
// and let a test answer a call in a later Run.
TEST_F(simTestPeer, HeldCallsAreAnsweredLateOrTimeOut) {
    struct Case {
        const char* name;
        uint64_t timeout_usec;
        bool answer;
        const char* outcome;
    };
    // UINT64_MAX is passed as the timeout of the answered case; the unanswered call times out
    // after 50'000 µs, i.e. 50 ms, and its outcome is the NoReply error name.
    for (const Case& c :
         {Case{"answered late", UINT64_MAX, true, "late"},
          Case{"never answered", 50'000, false, "org.freedesktop.DBus.Error.NoReply"}}) {
        SCOPED_TRACE(c.name);
        HeldCall held;  // both outlive the peers whose callbacks use them
        std::promise<std::string> outcome;
        auto service = Peer(session());
        auto client = Peer(session());
        ASSERT_TRUE(service && client);
        ASSERT_GE(service->Run([&](sd_bus* bus) {
            return sd_bus_add_object(bus, nullptr, kEchoPath, HoldCall, &held);
        }),
                  0);

        ASSERT_GE(client->Run([&](sd_bus* bus) {
            sd_bus_message* call = nullptr;
            int r = sd_bus_message_new_method_call(bus, &call, service->unique_name().c_str(),
                                                   kEchoPath, kEchoName, "Echo");
            if (r >= 0) {
                r = sd_bus_call_async(bus, nullptr, call, OnReply, &outcome, c.timeout_usec);
            }
            sd_bus_message_unref(call);
            return r;
        }),
                  0);
        // Waits until the service holds the call, so held.call is set before the test answers it.
        ASSERT_EQ(held.arrived.get_future().wait_for(kHangGuard), std::future_status::ready);
        if (c.answer) {
            // Runs on the service's thread, the only one that touches held.call.
            service->Run([&](sd_bus*) { sd_bus_reply_method_return(held.call, "s", "late"); });
        }

        auto result = outcome.get_future();
        ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(result.get(), c.outcome);
        // Drops the reference HoldCall took, in both cases, before the peers go.
        service->Run([&](sd_bus*) { sd_bus_message_unref(held.call); });
    }
}

// Whether the client also sent the signal that the check looks for: the check must tell
// the two apart, or it proves nothing.
class simBusMonitorMarker : public SimBusTest, public ::testing::WithParamInterface<bool> {};

// Checks that the monitor's record of a client's messages before a marker call holds exactly what
// it sent, run once with and once without the forbidden signal.
TEST_P(simBusMonitorMarker, MessagesBeforeAMarkerShowWhatWasSent) {
    const bool sends_forbidden = GetParam();
    auto monitor = Monitor(session());
    auto client = Peer(session());
    ASSERT_TRUE(monitor && client);

    client->Run([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, "/org/example", "org.example.Test", "Allowed", "");
        if (sends_forbidden) {
            sd_bus_emit_signal(bus, "/org/example", "org.example.Test", "Forbidden", "");
        }
        // A blocking call, so the marker goes out after both signals; the monitor is expected to
        // list messages in the order sent.
        GetId(bus);  // the marker
    });

    auto before = monitor->MessagesBefore(Call(client->unique_name(), "GetId"), kHangGuard);
    ASSERT_TRUE(before);
    // Counts by member among the messages recorded before the marker.
    auto count = [&](const std::string& member) {
        return std::count_if(before->begin(), before->end(), Signal(member));
    };
    EXPECT_EQ(count("Allowed"), 1);
    EXPECT_EQ(count("Forbidden"), sends_forbidden ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(, simBusMonitorMarker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sent" : "NotSent"; });

// Every descriptor the tools open is closed again and the bus's temporary directory goes,
// on a clean stop and when the bus vanishes under live clients.
TEST(simResources, NoDescriptorOutlivesTheTools) {
    // Runs once with a clean stop and once with the bus killed under a live monitor and peer.
    for (bool kill_bus_first : {false, true}) {
        SCOPED_TRACE(kill_bus_first ? "bus killed first" : "clean stop");
        const size_t before = OpenDescriptors();
        std::string dir;
        {
            std::string error;
            auto bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
            ASSERT_NE(bus, nullptr) << error;
            // Keeps the directory's path, because the bus object is gone when it is checked.
            dir = std::filesystem::path(bus->socket_path()).parent_path();
            auto monitor = sim::BusMonitor::Start(bus->address(), &error);
            auto peer = sim::TestPeer::Start(bus->address(), &error);
            ASSERT_TRUE(monitor && peer) << error;
            // Sends a descriptor through the bus, so the count also covers descriptors carried in
            // messages.
            ASSERT_GE(peer->Run([](sd_bus* b) { return EmitPipeWith(b, "x"); }), 0);
            ASSERT_TRUE(monitor->WaitFor(Signal("Handed"), kHangGuard));
            if (kill_bus_first) {
                bus->Kill();
                // Lets the peer's thread see the disconnect before it is stopped.
                peer->Run([](sd_bus* b) { RunUntilDisconnected(b); });
            }
        }
        // By now every tool in the block has been destroyed, so any extra entry in /proc/self/fd
        // is a leaked descriptor.
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    }
}

}  // namespace
