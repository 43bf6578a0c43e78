/*
 * Checks Watch end to end: the order of its subscriptions and first probe, which answers it
 * publishes into a caller's queue, which incoming signals cost a probe, and how it ends and cleans
 * up. Most tests run Watch on a WatchThread over the fixture's rig and read published values
 * through Next and Queued. Cancellation, a closed queue, a closed connection, a refused match rule
 * or an unloadable unit each end it, and the monitors check the RemoveMatch calls it leaves. One
 * suite builds its own buses with a cap on match rules, so the bus refuses a chosen subscription.
 */
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "integration/availability_test_support.h"

namespace availability::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The lending service's name and its TOH object path, as they appear in the signal bodies below.
constexpr char kLending[] = "org.sailfishos.tohd1";
constexpr char kToh[] = "/org/sailfishos/tohd1/toh";
constexpr char kObjectManager[] = "org.freedesktop.DBus.ObjectManager";

// A watcher over the fixture's rig, publishing into `changes_`.
class WatchTest : public AvailabilityTest {
  protected:
    ::testing::AssertionResult StartWatch(const sim::FakeServiceManager::ActiveState& state,
                                          sim::TohState toh) {
        // A failed rig start is returned as is, and no watcher is made over a missing rig.
        if (auto started = Start(state, toh); !started) {
            return started;
        }
        watch_.emplace(*rig().checker, &changes_);
        return ::testing::AssertionSuccess();
    }

    // Holds one value, so a second unread publication makes Watch wait; the test of a cancel
    // during a waiting publication fills it beforehand.
    base::Queue<bool> changes_{1};
    // Its destructor cancels the run and its thread is joined, so Watch has returned before the
    // base fixture destroys the rig it uses.
    std::optional<WatchThread> watch_;  // goes before the rig
};

TEST_F(WatchTest, SubscribesInOrderThenPublishesTheFirstAnswerEvenIfFalse) {
    ASSERT_TRUE(StartWatch("active", sim::TohState::Present));

    // The first answer goes out whatever it is, even false.
    EXPECT_EQ(Next(changes_), false);
    // The system rules go in as owner, additions, removals; the cleanup tests expect RemoveMatch
    // in the reverse of this order.
    EXPECT_THAT(rig().SystemRules("AddMatch"),
                ElementsAre(kOwnerRule, kAdditionsRule, kRemovalsRule));
    // The unit is loaded for the rule's path; the probe only once the rule is in place.
    std::vector<std::string> session_calls;
    for (const BusMessage& m : rig().CallsBeforeMarker(*rig().session, *rig().session_monitor)) {
        session_calls.push_back(m.member + " " + m.arg0.value_or(""));
    }
    EXPECT_THAT(session_calls,
                ElementsAre("LoadUnit toh-leds.service", std::string("AddMatch ") + kUnitRule,
                            "LoadUnit toh-leds.service", "Get org.freedesktop.systemd1.Unit"));
    // One probe, one publication: nothing else was queued behind it.
    EXPECT_THAT(Queued(changes_), IsEmpty());
}

TEST_F(WatchTest, PublishesOnlyChangedAnswers) {
    ASSERT_TRUE(StartWatch("active", sim::TohState::Present));
    ASSERT_EQ(Next(changes_), false);

    // Each step below costs a probe; only the changed answers come out, so the
    // value after an unchanged one is the next change, not a repeat.
    rig().manager->EmitPropertiesChanged();
    // Trace: the start is false; the bare PropertiesChanged probes and still gets false, so
    // nothing goes out; inactive gives true; failed is true again and is dropped; active gives
    // false, the second value read.
    rig().manager->SetActiveState("inactive");
    EXPECT_EQ(Next(changes_), true);
    rig().manager->SetActiveState("failed");
    rig().manager->SetActiveState("active");
    EXPECT_EQ(Next(changes_), false);

    // Waiting for the sixth LoadUnit makes sure the last probe ran before the cancel, so the count
    // below is final.
    ASSERT_TRUE(rig().manager->WaitForLoadUnitCalls(6, kHangGuard));
    watch_->Cancel();
    // A cancel while listening is a normal end and returns no error.
    EXPECT_EQ(watch_->Result(), std::nullopt);
    EXPECT_EQ(rig().manager->load_unit_calls(), 6) << "setup, first probe, four changes";
    EXPECT_THAT(Queued(changes_), IsEmpty());
}

TEST_F(WatchTest, FollowsTheTohObjectAndTheServicesOwner) {
    ASSERT_TRUE(StartWatch("inactive", sim::TohState::Absent));
    ASSERT_EQ(Next(changes_), false);

    // Absent gives false even for an inactive unit; adding the TOH object makes the same probe
    // true.
    rig().lending->SetToh(sim::TohState::Present);
    EXPECT_EQ(Next(changes_), true);

    // The owner leaving settles the answer without a probe; a new owner is probed.
    const int probes = rig().manager->load_unit_calls();
    std::string error;
    ASSERT_TRUE(rig().lending->ReleaseName(&error)) << error;
    EXPECT_EQ(Next(changes_), false);
    EXPECT_EQ(rig().manager->load_unit_calls(), probes);
    ASSERT_TRUE(rig().lending->AcquireName(&error)) << error;
    EXPECT_EQ(Next(changes_), true);
    EXPECT_EQ(rig().manager->load_unit_calls(), probes + 1);

    // OtherInterfacesOnly and OtherPath both answer false, so the OtherPath step publishes nothing
    // and the next value read is Present's true.
    rig().lending->SetToh(sim::TohState::OtherInterfacesOnly);
    EXPECT_EQ(Next(changes_), false);
    rig().lending->SetToh(sim::TohState::OtherPath);
    rig().lending->SetToh(sim::TohState::Present);
    EXPECT_EQ(Next(changes_), true);
}

// ---- which signals cost a probe ----

enum class Bus { Session, System };

// probes tells whether the signal must make the watcher probe again.
struct SignalCase {
    std::string label;
    Bus bus;
    std::function<int(sd_bus*)> emit;
    bool probes;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.label << (c.bus == Bus::Session ? " on the session bus" : " on the system bus")
        << (c.probes ? ", probed" : ", dropped");
}

// Takes any body signature, so cases can send wrong counts and types of values.
int OwnerChanged(sd_bus* b, const char* types, auto... args) {
    return sd_bus_emit_signal(b, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "NameOwnerChanged", types, args...);
}

int Emit(sd_bus* b, const char* path, const char* interface, const char* member, const char* types,
         auto... args) {
    return sd_bus_emit_signal(b, path, interface, member, types, args...);
}

// Each case sends one signal through a raw peer. Under the catch-all rule the watcher receives it
// whatever its sender, path or interface, so only the watcher's own filter decides.
const SignalCase kSignalCases[] = {
    // Session bus: the name alone decides.
    {"PropertiesChangedOfTheUnit", Bus::Session,
     [](sd_bus* b) {
         return Emit(b, kUnitPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     "sa{sv}as", "org.freedesktop.systemd1.Unit", 0, 0);
     },
     true},
    {"PropertiesChangedOfAnythingElse", Bus::Session,
     [](sd_bus* b) {
         // Another path and a body with only an interface name still probe: the path and the body
         // are not looked at on the session bus.
         return Emit(b, "/org/example/Other", "org.freedesktop.DBus.Properties",
                     "PropertiesChanged", "s", "org.example.Other");
     },
     true},
    {"PropertiesChangedWithoutBody", Bus::Session,
     [](sd_bus* b) {
         // Even an empty body probes.
         return Emit(b, kUnitPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", "");
     },
     true},
    {"SameMemberOfAnotherInterface", Bus::Session,
     [](sd_bus* b) {
         // The same member on another interface is dropped, so the interface is part of the name
         // that decides.
         return Emit(b, kUnitPath, "org.example.Properties", "PropertiesChanged", "sa{sv}as",
                     "org.freedesktop.systemd1.Unit", 0, 0);
     },
     false},
    {"OwnerChangedOnTheSessionBus", Bus::Session,
     [](sd_bus* b) { return OwnerChanged(b, "sss", kLending, "", ":1.99"); }, false},
    {"TohAddedOnTheSessionBus", Bus::Session,
     [](sd_bus* b) {
         // A TOH addition is acted on only from the system bus; here it costs nothing.
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "o", kToh);
     },
     false},
    // System bus: the name and the first body values decide; sender and path do not.
    {"OwnerChangedToANewOwner", Bus::System,
     [](sd_bus* b) { return OwnerChanged(b, "sss", kLending, "", ":1.99"); }, true},
    {"OwnerChangedWithTwoValues", Bus::System,
     [](sd_bus* b) { return OwnerChanged(b, "ss", kLending, ":1.99"); }, false},
    {"OwnerChangedWithFourValues", Bus::System,
     [](sd_bus* b) { return OwnerChanged(b, "ssss", kLending, "", ":1.99", ""); }, false},
    {"OwnerChangedOfAnotherName", Bus::System,
     [](sd_bus* b) { return OwnerChanged(b, "sss", "org.example.Other", "", ":1.99"); }, false},
    {"OwnerChangedWithANumberForTheName", Bus::System,
     [](sd_bus* b) { return OwnerChanged(b, "iss", 1, "", ":1.99"); }, false},
    {"TohAdded", Bus::System,
     [](sd_bus* b) {
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "oa{sa{sv}}",
                     kToh, 0);
     },
     true},
    {"TohRemoved", Bus::System,
     [](sd_bus* b) {
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesRemoved", "oas", kToh,
                     0);
     },
     true},
    {"TohAddedWithThePathAlone", Bus::System,
     [](sd_bus* b) {
         // The path alone, without the interface dictionary, is enough, since only the first body
         // value is checked.
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "o", kToh);
     },
     true},
    {"TohAddedFromElsewhere", Bus::System,
     [](sd_bus* b) {
         // The emitting object path does not matter on the system bus.
         return Emit(b, "/org/example/Other", kObjectManager, "InterfacesAdded", "o", kToh);
     },
     true},
    {"TohAddedAsAString", Bus::System,
     [](sd_bus* b) {
         // The first value must be typed as an object path; the same text sent as a string is
         // dropped, for additions and removals alike.
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "sa{sa{sv}}",
                     kToh, 0);
     },
     false},
    {"TohRemovedAsAString", Bus::System,
     [](sd_bus* b) {
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesRemoved", "sas", kToh,
                     0);
     },
     false},
    {"OtherObjectAdded", Bus::System,
     [](sd_bus* b) {
         // An addition for any object other than the TOH path is dropped.
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "oa{sa{sv}}",
                     "/org/sailfishos/tohd1/other", 0);
     },
     false},
    {"AddedWithoutBody", Bus::System,
     [](sd_bus* b) {
         // Without a body there is no object path to compare, so nothing happens.
         return Emit(b, "/org/sailfishos/tohd1", kObjectManager, "InterfacesAdded", "");
     },
     false},
    {"TohAddedOfAnotherInterface", Bus::System,
     [](sd_bus* b) {
         return Emit(b, "/org/sailfishos/tohd1", "org.example.Objects", "InterfacesAdded", "o",
                     kToh);
     },
     false},
    {"PropertiesChangedOnTheSystemBus", Bus::System,
     [](sd_bus* b) {
         // The unit's PropertiesChanged counts only on the session bus.
         return Emit(b, kUnitPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                     "sa{sv}as", "org.freedesktop.systemd1.Unit", 0, 0);
     },
     false},
};

class WatchSignal : public WatchTest, public ::testing::WithParamInterface<SignalCase> {};

// The connections are shared, and another component's rules bring signals of
// every kind: a catch-all rule stands in for them. From the case's signal on,
// every probe fails, so a probed signal leaves false behind and a dropped one
// nothing. Then the connection closes: the watcher handles what was queued
// before it sees the end, so once it has returned, the verdict is in.
TEST_P(WatchSignal, CostsAProbeOnlyIfItCanAnnounceAChange) {
    const SignalCase& c = GetParam();
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    bus::Connection& conn = c.bus == Bus::Session ? *rig().session : *rig().system;
    // The empty rule matches every signal to this connection and stands in for other components'
    // subscriptions.
    ASSERT_EQ(conn.AddMatch({}), std::nullopt);
    watch_.emplace(*rig().checker, &changes_);
    // Inactive with the TOH object present gives true first, so a later false can only come from a
    // probe.
    ASSERT_EQ(Next(changes_), true);
    const int probes = rig().manager->load_unit_calls();
    // From here each probe fails, and a failed probe publishes false.
    rig().manager->FailLoadUnit("org.freedesktop.systemd1.NoSuchUnit", "gone");

    EmitRouted(c.bus == Bus::Session ? *rig().session_peer : *rig().system_peer, c.emit);
    // The bus sends the reply after the signal: once it is back, the signal is queued.
    const auto id = conn.Call(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}});
    ASSERT_TRUE(id) << ErrorText(id);
    // Closing the connection ends the watcher's signal channel; the watcher handles the signal
    // queued ahead of the end before it returns.
    conn.Close();

    EXPECT_EQ(ErrorText(watch_->Result()), c.bus == Bus::Session
                                               ? "session-bus signal channel closed"
                                               : "Symbiosis signal channel closed");
    if (c.probes) {
        EXPECT_THAT(Queued(changes_), ElementsAre(false));
    } else {
        EXPECT_THAT(Queued(changes_), IsEmpty());
    }
    // Only the system-bus cases check the count: each probe starts with LoadUnit, so a probed
    // signal adds exactly one.
    if (c.bus == Bus::System) {
        EXPECT_EQ(rig().manager->load_unit_calls(), probes + (c.probes ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchSignal, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return info.param.label; });

// ---- the owner leaving ----

struct OwnerLostCase {
    std::string label;
    std::function<int(sd_bus*)> emit;
};

void PrintTo(const OwnerLostCase& c, std::ostream* os) {
    *os << c.label;
}

class WatchOwnerLost : public WatchTest, public ::testing::WithParamInterface<OwnerLostCase> {};

TEST_P(WatchOwnerLost, PublishesFalseWithoutAProbe) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    // The catch-all rule lets the peer's look-alike NameOwnerChanged reach the watcher.
    ASSERT_EQ(rig().system->AddMatch({}), std::nullopt);
    watch_.emplace(*rig().checker, &changes_);
    ASSERT_EQ(Next(changes_), true);
    const int probes = rig().manager->load_unit_calls();

    // Both new owners count as the name being lost: an empty string, and a value that is not a
    // string at all.
    EmitRouted(*rig().system_peer, GetParam().emit);

    EXPECT_EQ(Next(changes_), false);
    // No LoadUnit: the loss settles false without a probe.
    EXPECT_EQ(rig().manager->load_unit_calls(), probes);
}

INSTANTIATE_TEST_SUITE_P(
    NewOwners, WatchOwnerLost,
    ::testing::Values(
        OwnerLostCase{"Empty",
                      [](sd_bus* b) { return OwnerChanged(b, "sss", kLending, ":1.99", ""); }},
        OwnerLostCase{"NotAString",
                      [](sd_bus* b) { return OwnerChanged(b, "ssi", kLending, ":1.99", 7); }}),
    [](const auto& info) { return info.param.label; });

// ---- failures and the end ----

TEST_F(WatchTest, AFailedProbeCountsAsFalseAndTheWatchGoesOn) {
    ASSERT_TRUE(StartWatch("inactive", sim::TohState::Present));
    ASSERT_EQ(Next(changes_), true);

    // LoadUnit now fails, so the probe triggered by the next signal publishes false instead of
    // ending Watch.
    rig().manager->FailLoadUnit("org.freedesktop.systemd1.NoSuchUnit", "gone");
    rig().manager->EmitPropertiesChanged();
    EXPECT_EQ(Next(changes_), false);
    // With LoadUnit answering again, the next probe returns true, which is published as a change.
    rig().manager->AnswerLoadUnit();
    rig().manager->EmitPropertiesChanged();
    EXPECT_EQ(Next(changes_), true);
}

TEST_F(WatchTest, AnUnloadableUnitEndsTheWatchBeforeAnySubscription) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    rig().manager->FailLoadUnit("org.freedesktop.systemd1.NoSuchUnit", "gone");

    // Called on the test thread: the setup LoadUnit fails and Watch returns its step text. No rule
    // was added on either bus, so nothing is removed and nothing is published.
    EXPECT_EQ(ErrorText(rig().checker->Watch(base::Context::Background(), &changes_)),
              "load toh-leds.service unit: gone");
    EXPECT_THAT(rig().SessionRules("AddMatch"), IsEmpty());
    EXPECT_THAT(rig().SystemRules("AddMatch"), IsEmpty());
    EXPECT_THAT(Queued(changes_), IsEmpty());
}

TEST_F(WatchTest, CancelledWhileListeningReturnsNullAfterRemovingItsRules) {
    ASSERT_TRUE(StartWatch("inactive", sim::TohState::Present));
    ASSERT_EQ(Next(changes_), true);

    watch_->Cancel();

    EXPECT_EQ(watch_->Result(), std::nullopt);
    // On the session bus only the unit rule is removed; on the system bus the three rules go in
    // the reverse of the order they were added.
    EXPECT_THAT(rig().SessionRules("RemoveMatch"), ElementsAre(kUnitRule));
    EXPECT_THAT(rig().SystemRules("RemoveMatch"),
                ElementsAre(kRemovalsRule, kAdditionsRule, kOwnerRule));
}

TEST_F(WatchTest, CancelledWhileAPublicationWaitsReturnsTheReason) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    ASSERT_TRUE(changes_.Send(false));  // full: the first publication must wait
    watch_.emplace(*rig().checker, &changes_);
    // The second LoadUnit belongs to the first probe: setup is done.
    ASSERT_TRUE(rig().manager->WaitForLoadUnitCalls(2, kHangGuard));

    watch_->Cancel();

    const base::MaybeError got = watch_->Result();
    ASSERT_NE(got, std::nullopt);
    // Unlike a cancel while listening, a cancel during a blocked publication returns the context's
    // error.
    EXPECT_EQ(got->Text(), "context canceled");
    // The queue still holds only the value sent before Watch started, and the system rules were
    // removed as usual.
    EXPECT_THAT(Queued(changes_), ElementsAre(false));
    EXPECT_THAT(rig().SystemRules("RemoveMatch"),
                ElementsAre(kRemovalsRule, kAdditionsRule, kOwnerRule));
}

// The caller owns the sink and should never close it; if it does, nobody is
// left to tell, and the watcher ends instead of dropping values.
TEST_F(WatchTest, AClosedSinkEndsTheWatch) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    changes_.Close();

    // A closed queue ends Watch with its own text; the three system RemoveMatch calls below show
    // it had already subscribed.
    EXPECT_EQ(ErrorText(rig().checker->Watch(base::Context::Background(), &changes_)),
              "changes channel closed");
    EXPECT_THAT(rig().SystemRules("RemoveMatch"),
                ElementsAre(kRemovalsRule, kAdditionsRule, kOwnerRule));
}

struct ClosedCase {
    Bus closed;
    std::string want;
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
    *os << (c.closed == Bus::Session ? "session" : "system") << " connection closed";
}

class WatchConnectionClosed : public WatchTest, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(WatchConnectionClosed, ReturnsItsTextAfterTheCleanUp) {
    const ClosedCase& c = GetParam();
    ASSERT_TRUE(StartWatch("inactive", sim::TohState::Present));
    ASSERT_EQ(Next(changes_), true);
    bus::Connection& closed = c.closed == Bus::Session ? *rig().session : *rig().system;
    bus::Connection& open = c.closed == Bus::Session ? *rig().system : *rig().session;

    // Closing one connection ends Watch with that connection's channel text.
    closed.Close();

    EXPECT_EQ(ErrorText(watch_->Result()), c.want);
    // Only the connection that is still open is checked for RemoveMatch calls.
    if (c.closed == Bus::Session) {
        EXPECT_THAT(rig().Rules(open, *rig().system_monitor, "RemoveMatch"),
                    ElementsAre(kRemovalsRule, kAdditionsRule, kOwnerRule));
    } else {
        EXPECT_THAT(rig().Rules(open, *rig().session_monitor, "RemoveMatch"),
                    ElementsAre(kUnitRule));
    }
    // The mutex is free again: another run starts, and fails on the closed connection.
    EXPECT_THAT(ErrorText(rig().checker->Watch(base::Context::Background(), &changes_)),
                ::testing::HasSubstr(bus::kClosedByUser));
}

INSTANTIATE_TEST_SUITE_P(
    Connections, WatchConnectionClosed,
    ::testing::Values(ClosedCase{Bus::Session, "session-bus signal channel closed"},
                      ClosedCase{Bus::System, "Symbiosis signal channel closed"}),
    [](const auto& info) { return info.param.closed == Bus::Session ? "Session" : "System"; });

TEST_F(WatchTest, ASecondWatchWaitsForTheFirstEvenWithoutASink) {
    ASSERT_TRUE(StartWatch("active", sim::TohState::Present));
    ASSERT_EQ(Next(changes_), false);

    // The second thread reads it when its Watch returns; it is set just before the first Watch is
    // cancelled.
    std::atomic<bool> first_cancelled = false;
    bool returned_after_cancel = false;
    base::MaybeError second_result;
    base::Event second_done;
    std::jthread second([&] {
        // A null sink is refused only after this call has waited for the first run to end, as
        // returned_after_cancel checks below.
        second_result = rig().checker->Watch(base::Context::Background(), nullptr);
        returned_after_cancel = first_cancelled;
        second_done.Fire();
    });
    // Not a measure of speed: an unguarded second Watch would be back at once.
    EXPECT_FALSE(second_done.WaitFor(100ms)) << "the second Watch did not wait";
    first_cancelled = true;
    watch_->Cancel();

    EXPECT_EQ(watch_->Result(), std::nullopt);
    ASSERT_TRUE(second_done.WaitFor(kHangGuard));
    EXPECT_TRUE(returned_after_cancel);
    EXPECT_EQ(ErrorText(second_result), "changes cannot be nil");
    // The first run's setup and first probe make the two.
    EXPECT_EQ(rig().manager->load_unit_calls(), 2) << "the second Watch sent nothing";

    // A later run starts from nothing and publishes its first answer again.
    WatchThread third(*rig().checker, &changes_);
    // Active gives false, published again although it equals the previous run's last value.
    EXPECT_EQ(Next(changes_), false);
}

// ---- a rule the bus refuses ----

struct RuleCase {
    std::string label;
    Bus limited;
    unsigned limit;
    std::string want_prefix;
    std::vector<std::string> want_system_removals;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.label;
}

// A plain Test rather than the fixture, because each case needs buses of its own with a cap on
// match rules.
class WatchRuleRefused : public ::testing::Test, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(WatchRuleRefused, ReturnsTheRulesTextAndRemovesTheRulesBeforeItInReverse) {
    const RuleCase& c = GetParam();
    std::string error;
    // Only the limited bus gets a cap; the other has none.
    auto session_bus =
        sim::TestBus::Start(sim::TestBus::Kind::Session,
                            {.max_match_rules_per_connection =
                                 c.limited == Bus::Session ? std::optional(c.limit) : std::nullopt},
                            &error);
    ASSERT_NE(session_bus, nullptr) << error;
    auto system_bus =
        sim::TestBus::Start(sim::TestBus::Kind::System,
                            {.max_match_rules_per_connection =
                                 c.limited == Bus::System ? std::optional(c.limit) : std::nullopt},
                            &error);
    ASSERT_NE(system_bus, nullptr) << error;
    auto rig = Rig::Start(*session_bus, *system_bus, "inactive", sim::TohState::Present);
    ASSERT_NE(rig, nullptr);
    const base::Queue<bool> changes(1);

    // Watch runs on the test thread and returns once a rule is refused.
    const base::MaybeError got = rig->checker->Watch(base::Context::Background(), &changes);

    EXPECT_THAT(ErrorText(got), StartsWith(c.want_prefix + ": "));
    // The system rules added before the refused one are removed in reverse order; no case sends a
    // RemoveMatch on the session bus.
    EXPECT_EQ(rig->SystemRules("RemoveMatch"), c.want_system_removals);
    EXPECT_THAT(rig->SessionRules("RemoveMatch"), IsEmpty());
    EXPECT_THAT(Queued(changes), IsEmpty());
    // Only the setup LoadUnit ran: a refused rule ends Watch before the first probe, so nothing is
    // published.
    EXPECT_EQ(rig->manager->load_unit_calls(), 1) << "no probe";
}

// Worked caps: 0 on the system bus refuses the owner rule, the first, leaving nothing to remove. A
// cap of 2 lets owner and additions in and refuses removals, so those two are removed. A cap of 0
// on the session bus refuses the unit rule after all three system rules are in, so all three are
// removed.
INSTANTIATE_TEST_SUITE_P(
    Rules, WatchRuleRefused,
    ::testing::Values(
        RuleCase{"OwnerRule", Bus::System, 0, "subscribe to Symbiosis owner changes", {}},
        RuleCase{"RemovalsRule",
                 Bus::System,
                 2,
                 "subscribe to TOH removals",
                 {kAdditionsRule, kOwnerRule}},
        RuleCase{"UnitRule",
                 Bus::Session,
                 0,
                 "subscribe to LED service changes",
                 {kRemovalsRule, kAdditionsRule, kOwnerRule}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace availability::test
