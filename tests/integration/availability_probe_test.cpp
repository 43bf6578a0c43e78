/*
 * Checks one availability probe end to end against the fake service manager on the session bus and
 * the fake lending service on the system bus. Each test starts the rig through the fixture and
 * calls Available once or twice. It then compares the answer or error text with the fakes' call
 * counters and with the calls the monitors saw before a marker, which shows what the probe sent
 * and at which step it stopped. The suites cover each pairing of active state and TOH object, each
 * failing step, and a context that ends before or during the read of the active state.
 */
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "integration/availability_test_support.h"

namespace availability::test {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

base::Context Background() {
    return base::Context::Background();
}

// Spells each TOH state for test names and printed cases; the fallback after the switch only
// serves values outside the four enumerators.
const char* TohName(sim::TohState toh) {
    switch (toh) {
        case sim::TohState::Present:
            return "Present";
        case sim::TohState::Absent:
            return "Absent";
        case sim::TohState::OtherInterfacesOnly:
            return "OtherInterfacesOnly";
        case sim::TohState::OtherPath:
            return "OtherPath";
    }
    return "?";
}

// ---- the answer ----

struct ProbeCase {
    std::string label;  // the active state, spelled for a test name
    std::string active_state;
    sim::TohState toh;
    bool want;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << "active state \"" << c.active_state << "\", TOH object " << TohName(c.toh) << " -> "
        << (c.want ? "true" : "false");
}

// Builds the cross product of five spellings and four TOH states, twenty cases. Only the exact
// texts "inactive" and "failed" are accepted, so "Inactive" and "inactive " expect false just like
// "active". For example, {"failed", Present} expects true and {"failed", OtherPath} expects false.
std::vector<ProbeCase> ProbeCases() {
    const std::vector<std::pair<std::string, std::string>> states = {
        {"inactive", "inactive"},
        {"failed", "failed"},
        {"active", "active"},
        {"InactiveCapitalised", "Inactive"},
        {"inactiveTrailingBlank", "inactive "},
    };
    std::vector<ProbeCase> cases;
    for (const auto& [label, state] : states) {
        for (sim::TohState toh : {sim::TohState::Present, sim::TohState::Absent,
                                  sim::TohState::OtherInterfacesOnly, sim::TohState::OtherPath}) {
            const bool accepted = state == "inactive" || state == "failed";
            cases.push_back({label, state, toh, accepted && toh == sim::TohState::Present});
        }
    }
    return cases;
}

class ProbeAnswer : public AvailabilityTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeAnswer, AsksTheLendingServiceOnlyWhenTheUnitLeavesTheLedsAlone) {
    const ProbeCase& c = GetParam();
    ASSERT_TRUE(Start(c.active_state, c.toh));

    const base::Result<bool> got = rig().checker->Available(Background());

    ASSERT_TRUE(got) << ErrorText(got);
    EXPECT_EQ(*got, c.want);
    const bool accepted = c.active_state == "inactive" || c.active_state == "failed";
    // SizeIs takes the bool as 0 or 1: an accepted state costs exactly one system-bus call, the
    // query of the lending service, while a refused state answers false without touching the
    // system bus, whatever the TOH state.
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().system, *rig().system_monitor), SizeIs(accepted))
        << "calls on the system bus";
    // One LoadUnit and one read of ActiveState per probe, whichever way the answer goes.
    EXPECT_EQ(rig().manager->load_unit_calls(), 1);
    EXPECT_EQ(rig().manager->active_state_reads(), 1);
}

INSTANTIATE_TEST_SUITE_P(ActiveStateAndToh, ProbeAnswer, ::testing::ValuesIn(ProbeCases()),
                         [](const auto& info) {
                             return info.param.label + "_" + TohName(info.param.toh);
                         });

// ---- failures ----

struct FailureCase {
    std::string label;
    std::function<void(Rig&)> arrange;
    std::string want_prefix;  // the error text starts with it
    int want_reads;           // reads of ActiveState
    int want_system_calls;    // calls on the system bus
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

// Each case breaks one step of the probe after the rig is up, and the counts show where it
// stopped. A failed LoadUnit leaves no read; a read that fails or returns an int32 leaves one read
// and no system call; a lending service without its name leaves one read and the one system call
// that failed.
const FailureCase kFailureCases[] = {
    {"UnitCannotBeLoaded",
     [](Rig& r) {
         r.manager->FailLoadUnit("org.freedesktop.systemd1.NoSuchUnit",
                                 "Unit toh-leds.service not found.");
     },
     "load toh-leds.service unit: Unit toh-leds.service not found.", 0, 0},
    {"ActiveStateCannotBeRead",
     [](Rig& r) {
         r.manager->FailActiveStateReads("org.freedesktop.DBus.Error.AccessDenied",
                                         "Access denied");
     },
     "get toh-leds.service active state: Access denied", 1, 0},
    {"ActiveStateIsANumber", [](Rig& r) { r.manager->SetActiveState(std::int32_t{1}); },
     "read toh-leds.service active state: unexpected type int32", 1, 0},
    {"LendingServiceNotRunning",
     [](Rig& r) {
         // Releasing the lending service's name makes the system-bus query fail; only the prefix
         // is checked, since the rest of the text comes from the bus.
         std::string error;
         ASSERT_TRUE(r.lending->ReleaseName(&error)) << error;
     },
     "get managed Symbiosis objects: ", 1, 1},
};

class ProbeFailure : public AvailabilityTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProbeFailure, IsFalseWithTheStepsErrorAndSendsNothingAfterIt) {
    const FailureCase& c = GetParam();
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    c.arrange(rig());

    const base::Result<bool> got = rig().checker->Available(Background());

    // The streamed value is read only when the assertion fails, that is when got holds an answer.
    ASSERT_FALSE(got) << "answered " << *got;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want_prefix));
    EXPECT_EQ(rig().manager->load_unit_calls(), 1);
    EXPECT_EQ(rig().manager->active_state_reads(), c.want_reads);
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().system, *rig().system_monitor),
                SizeIs(c.want_system_calls));
}

INSTANTIATE_TEST_SUITE_P(Steps, ProbeFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.label; });

// An already cancelled context stops the probe at its first step: LoadUnit reports the
// cancellation inside its step text, and neither bus saw a call from the checker.
TEST_F(AvailabilityTest, ProbeWithAnEndedContextFailsToLoadTheUnitAndSendsNothing) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));
    auto [ctx, cancel] = base::WithCancel(Background());
    cancel();

    const base::Result<bool> got = rig().checker->Available(ctx);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "load toh-leds.service unit: context canceled");
    EXPECT_TRUE(got.error().Is(base::Canceled()));
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().session, *rig().session_monitor), IsEmpty());
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().system, *rig().system_monitor), IsEmpty());
}

// The read of the active state is not bounded by the caller's context: a
// context that ends while it waits lets it finish, and only the next bounded
// step fails.
struct LateCancelCase {
    std::string active_state;
    std::string want;  // the error text, or "" for a plain false
};

void PrintTo(const LateCancelCase& c, std::ostream* os) {
    *os << "active state \"" << c.active_state << '"';
}

class ProbeCancelledDuringRead : public AvailabilityTest,
                                 public ::testing::WithParamInterface<LateCancelCase> {};

TEST_P(ProbeCancelledDuringRead, FinishesTheReadAndStopsAtTheNextBoundedStep) {
    const LateCancelCase& c = GetParam();
    ASSERT_TRUE(Start(c.active_state, sim::TohState::Present));
    // Holds the fake's reply so that the probe sits inside the read while the context is
    // cancelled.
    rig().manager->HoldActiveStateReads();
    auto [ctx, cancel] = base::WithCancel(Background());
    std::optional<base::Result<bool>> got;
    // The probe needs its own thread, because this thread must cancel and release while the probe
    // waits; got is read only after the join below.
    std::jthread probe([&, ctx = ctx] { got.emplace(rig().checker->Available(ctx)); });
    // Waiting until the read has arrived keeps this apart from the early-cancel case above.
    ASSERT_TRUE(rig().manager->WaitForActiveStateReads(1, kHangGuard));

    cancel();
    rig().manager->ReleaseActiveStateReads();
    probe.join();

    ASSERT_TRUE(got);
    if (c.want.empty()) {
        ASSERT_TRUE(*got) << ErrorText(*got);
        EXPECT_FALSE(**got);
    } else {
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().Text(), c.want);
        EXPECT_TRUE(got->error().Is(base::Canceled()));
    }
    // Neither state leaves a system-bus call: the inactive probe reaches the lending-service step
    // but fails there on the ended context, and the active one never gets that far.
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().system, *rig().system_monitor), IsEmpty());
}

// "inactive" goes on to the lending-service query and fails there with the cancellation; "active"
// answers false from the read alone, so the late cancel leaves no trace.
INSTANTIATE_TEST_SUITE_P(
    States, ProbeCancelledDuringRead,
    ::testing::Values(LateCancelCase{"inactive", "get managed Symbiosis objects: context canceled"},
                      LateCancelCase{"active", ""}),
    [](const auto& info) { return info.param.active_state; });

// Two probes on one checker give two LoadUnit calls, so the second probe reuses no unit from the
// first.
TEST_F(AvailabilityTest, EveryProbeLoadsTheUnitAfresh) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));

    for (int i = 1; i <= 2; ++i) {
        const base::Result<bool> got = rig().checker->Available(Background());
        ASSERT_TRUE(got) << ErrorText(got);
        EXPECT_TRUE(*got);
        EXPECT_EQ(rig().manager->load_unit_calls(), i);
    }
}

// Constructing a checker sends no message on either bus; traffic starts with the first call on it.
TEST_F(AvailabilityTest, NewCheckerSendsNothing) {
    ASSERT_TRUE(Start("inactive", sim::TohState::Present));

    const auto checker = NewChecker(rig().session, rig().system);

    ASSERT_NE(checker, nullptr);
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().session, *rig().session_monitor), IsEmpty());
    EXPECT_THAT(rig().CallsBeforeMarker(*rig().system, *rig().system_monitor), IsEmpty());
}

}  // namespace
}  // namespace availability::test
