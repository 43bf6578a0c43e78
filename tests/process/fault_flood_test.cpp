// A flood of signals that look like the ones the daemon acts on but are not: the call
// status and the lending service's object and name signals with the wrong number or types
// of values, a text where an object path belongs, huge bodies and descriptors attached,
// mixed with real ones. The real ones all take effect in order, the look-alikes none:
// the loan is kept, the chip sees exactly the writes of the real calls, every unreadable
// status is reported once, and the daemon holds no more descriptors or threads after.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/message_codec.h"
#include "bus/unix_fd.h"
#include "bus/value.h"
#include "process/fault_fixture.h"
#include "sim/test_peer.h"

namespace {

using namespace std::chrono_literals;
using bus::Value;
using sim::BusMessage;
using ::testing::Each;
using ::testing::StartsWith;

constexpr char kRealCall[] = "/calls/active0";
constexpr char kOtherCall[] = "/calls/active1";
constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr int kRounds = 4;
constexpr int kCopies = 6;  // of each look-alike per round
constexpr size_t kHugeCount = 4000;

Value DevNull() {
    return Value::Fd(
        std::make_shared<const bus::UnixFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
}

Value HugeStringArray() {
    std::vector<Value> elements(kHugeCount, Value::String(std::string(32, 'x')));
    return Value::Array("s", std::move(elements));
}

Value Interfaces(const std::vector<std::string>& names) {
    std::vector<Value> entries;
    for (const std::string& name : names) {
        entries.push_back(Value::DictEntry(Value::String(name), Value::Array("{sv}", {})));
    }
    return Value::Array("{sa{sv}}", std::move(entries));
}

Value InterfaceNames(const std::vector<std::string>& names) {
    std::vector<Value> elements;
    for (const std::string& name : names) {
        elements.push_back(Value::String(name));
    }
    return Value::Array("s", std::move(elements));
}

// A statusChanged from the real call's path that is no status at all.
struct StatusLookAlike {
    std::vector<Value> body;
    bool reported;  // the daemon logs that it can't read the status
};

std::vector<StatusLookAlike> StatusLookAlikes() {
    return {
        {{}, false},                                              // no value at all
        {{Value::Double(7.0)}, true},                             // a number of the wrong type
        {{Value::Int64(7)}, true},                                // a wider integer
        {{Value::Byte(7)}, true},                                 // a narrower one
        {{Value::Variant(Value::Int32(7))}, true},                // wrapped
        {{Value::String("7 ")}, true},                            // not quite a number
        {{Value::ObjectPath("/7")}, true},                        // a path, not a text
        {{Value::Boolean(true), HugeStringArray()}, true},        // huge
        {{DevNull()}, true},                                      // a descriptor
        {{Value::Double(5.0), Value::Int32(7), DevNull()}, true}  // descriptor, wrong arity
    };
}

// A signal on the system bus that looks like one the lending service or the bus daemon
// sends; `destination` makes it unicast, past the match rules.
struct SystemLookAlike {
    std::optional<std::string> destination_is_daemon;
    const char* path;
    const char* interface;
    const char* member;
    std::vector<Value> body;
};

std::vector<SystemLookAlike> SystemLookAlikes() {
    const char* removed = "InterfacesRemoved";
    const char* added = "InterfacesAdded";
    const char* manager = sim::kLendingManagerPath;
    const char* om = sim::kObjectManagerInterface;
    const std::string name = sim::kLendingServiceName;
    return {
        // A text where the object path belongs.
        {{},
         manager,
         om,
         removed,
         {Value::String(sim::kTohPath), InterfaceNames({sim::kTohInterface})}},
        {{}, manager, om, added, {Value::String(sim::kTohPath), Interfaces({sim::kTohInterface})}},
        // No value, or not the object first.
        {{}, manager, om, removed, {}},
        {{}, manager, om, removed, {InterfaceNames({sim::kTohInterface})}},
        // Another object, with a huge list.
        {{}, manager, om, removed, {Value::ObjectPath(sim::kOtherObjectPath), HugeStringArray()}},
        // A descriptor.
        {{}, manager, om, removed, {DevNull(), InterfaceNames({sim::kTohInterface})}},
        // The bus daemon's owner change with the wrong arity or a path for the name, sent to
        // the daemon alone.
        {"", kBusDaemonPath, kBusDaemonName, "NameOwnerChanged", {Value::String(name)}},
        {"",
         kBusDaemonPath,
         kBusDaemonName,
         "NameOwnerChanged",
         {Value::String(name), Value::String(":1.999")}},
        {"",
         kBusDaemonPath,
         kBusDaemonName,
         "NameOwnerChanged",
         {Value::String(name), Value::String(":1.999"), Value::String(""), Value::String("")}},
        {"",
         kBusDaemonPath,
         kBusDaemonName,
         "NameOwnerChanged",
         {Value::ObjectPath("/org/sailfishos/tohd1"), Value::String(":1.999"), Value::String("")}},
    };
}

int Emit(sim::TestPeer& peer, const std::string& destination, const std::string& path,
         const std::string& interface, const std::string& member, const std::vector<Value>& body) {
    return peer.Run([&](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member.c_str());
        if (r >= 0 && !destination.empty()) {
            r = sd_bus_message_set_destination(m, destination.c_str());
        }
        if (r >= 0) {
            r = bus::AppendValues(m, body);
        }
        if (r >= 0) {
            r = sd_bus_send(bus, m, nullptr);
        }
        sd_bus_message_unref(m);
        return r < 0 ? r : 0;
    });
}

class SignalFloodTest : public FaultFixture {
  protected:
    // The lending service's probes the daemon has made: each real object signal costs one.
    size_t ObjectProbes() {
        std::vector<BusMessage> messages = system_monitor().Messages();
        return std::ranges::count_if(messages, [&](const BusMessage& m) {
            return m.type == BusMessage::Type::MethodCall && m.sender == daemon_name_ &&
                   m.member == "GetManagedObjects";
        });
    }

    bool WaitForObjectProbes(size_t n) {
        return system_monitor()
            .WaitFor(
                [&, seen = size_t{0}](const BusMessage& m) mutable {
                    if (m.type == BusMessage::Type::MethodCall && m.sender == daemon_name_ &&
                        m.member == "GetManagedObjects") {
                        ++seen;
                    }
                    return seen >= n;
                },
                kHangGuard)
            .has_value();
    }

    std::string daemon_name_;  // the daemon's unique name on the system bus
};

TEST_F(SignalFloodTest, LookAlikesChangeNothingAndRealSignalsAllTakeEffect) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    std::optional<BusMessage> borrow = system_monitor().WaitFor(
        [](const BusMessage& m) { return m.member == sim::kBorrowMember; }, kHangGuard);
    ASSERT_TRUE(borrow);
    daemon_name_ = borrow->sender;
    std::string error;
    std::unique_ptr<sim::TestPeer> flooder = sim::TestPeer::Start(system().address(), &error);
    ASSERT_NE(flooder, nullptr) << error;

    std::optional<ProcessResources> before = CountResources(daemon().pid());
    ASSERT_TRUE(before);
    const size_t probes_before = ObjectProbes();
    const std::vector<StatusLookAlike> statuses = StatusLookAlikes();
    const std::vector<SystemLookAlike> system_signals = SystemLookAlikes();
    size_t reported = 0;
    size_t real_object_signals = 0;
    Writes expected = {{0x30, 0x00}};
    for (int round = 0; round < kRounds; ++round) {
        // Real ones: the call rings or ends, and the object is announced again.
        const bool ringing = round % 2 == 0;
        ASSERT_EQ(calls().EmitStatus(kRealCall, ringing ? sim::FakeVoiceCallService::kIncoming
                                                        : sim::FakeVoiceCallService::kDisconnected),
                  0);
        if (ringing) {
            Writes pattern = CallPatternWrites();
            expected.insert(expected.end(), pattern.begin(), pattern.end());
        } else {
            expected.push_back({0x30, 0x00});
        }
        ASSERT_EQ(Emit(*flooder, "", sim::kLendingManagerPath, sim::kObjectManagerInterface,
                       "InterfacesAdded",
                       {Value::ObjectPath(sim::kTohPath), Interfaces({sim::kTohInterface})}),
                  0);
        ++real_object_signals;
        // Look-alikes, in an order moved by the timing.
        for (int copy = 0; copy < kCopies; ++copy) {
            const StatusLookAlike& status = statuses[timing().Pick(0, int(statuses.size()) - 1)];
            ASSERT_EQ(calls().EmitStatusChanged(kRealCall, status.body), 0);
            reported += status.reported ? 1 : 0;
            for (const SystemLookAlike& s : system_signals) {
                ASSERT_EQ(Emit(*flooder, s.destination_is_daemon ? daemon_name_ : "", s.path,
                               s.interface, s.member, s.body),
                          0);
            }
            for (const StatusLookAlike& s : statuses) {
                ASSERT_EQ(calls().EmitStatusChanged(kRealCall, s.body), 0);
                reported += s.reported ? 1 : 0;
            }
        }
    }
    // Last, a real ring from another call and a real object signal: once they have taken
    // effect, so has everything sent before them.
    ASSERT_EQ(calls().EmitStatus(kOtherCall, sim::FakeVoiceCallService::kIncoming), 0);
    Writes pattern = CallPatternWrites();
    expected.insert(expected.end(), pattern.begin(), pattern.end());
    ASSERT_EQ(Emit(*flooder, "", sim::kLendingManagerPath, sim::kObjectManagerInterface,
                   "InterfacesAdded",
                   {Value::ObjectPath(sim::kTohPath), Interfaces({sim::kTohInterface})}),
              0);
    ++real_object_signals;
    ASSERT_TRUE(chip->WaitForWrites(expected.size(), kHangGuard));
    ASSERT_TRUE(WaitForObjectProbes(probes_before + real_object_signals));

    EXPECT_EQ(chip->WritePairs(), expected);
    EXPECT_EQ(chip->Register(0x30), 0x07) << "the other call still rings";
    EXPECT_FALSE(chip->PeerClosed()) << "the loan ended";
    EXPECT_EQ(ObjectProbes(), probes_before + real_object_signals)
        << "a look-alike made the daemon look at the lending service";
    std::optional<ProcessResources> after =
        WaitForResourcesWithin(daemon().pid(), *before, kHangGuard);
    ASSERT_TRUE(after);
    EXPECT_LE(after->descriptors, before->descriptors) << "descriptors that came along stayed";
    EXPECT_LE(after->threads, before->threads);

    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    ExpectSwitchedOffAndClosed(*chip);
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    std::vector<std::string> messages = daemon().Messages();
    std::erase(messages, "LED daemon stopping");
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
              (std::vector<std::string>{"LED daemon started", "Original Velto behavior enabled",
                                        "LED controller acquired"}));
    std::vector<std::string> rest(messages.begin() + 3, messages.end());
    EXPECT_EQ(rest.size(), reported) << "each unreadable status is reported once";
    EXPECT_THAT(rest, Each(StartsWith("failed to parse call status: ")));
}

}  // namespace
