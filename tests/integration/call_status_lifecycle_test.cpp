#include <future>
#include <ostream>
#include <string>

#include "call_status_test_support.h"
#include "dbus/call_status_controller.h"

namespace dbus::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(CallStatusTest, StartAddsTheRuleAndStopRemovesItAndStopsCallingTheLeds) {
    StartAndSwitchOff();
    EXPECT_EQ(RuleCalls("AddMatch"), 1u);
    EXPECT_EQ(RuleCalls("RemoveMatch"), 0u);
    ASSERT_EQ(StateAfter(kCallA, 5), StateCall);

    EXPECT_EQ(controller_->Stop(), std::nullopt);

    EXPECT_EQ(RuleCalls("RemoveMatch"), 1u);
    // The LEDs keep what they show; a signal that reaches the connection now
    // calls nothing.
    const bus::SignalSink everything = Listen();
    Emit(kCallA, 1);
    ASSERT_TRUE(NextSignalNamed(everything, kStatusChanged).has_value());
    EXPECT_THAT(leds_->States(), ElementsAre(StateOff, StateCall));
    EXPECT_THAT(Failures(), IsEmpty());
}

TEST_F(CallStatusTest, StartAfterStopBeginsAfreshWithTheRuleAndANewTask) {
    StartAndSwitchOff();
    ASSERT_EQ(StateAfter(kCallA, 5), StateCall);
    ASSERT_EQ(controller_->Stop(), std::nullopt);

    StartAndSwitchOff();

    EXPECT_EQ(RuleCalls("AddMatch"), 2u);
    EXPECT_EQ(RuleCalls("RemoveMatch"), 1u);
    // Call A was ringing at the Stop: a set carried over would show a call here.
    EXPECT_EQ(StateAfter(kCallB, 1), StateOff);
    EXPECT_EQ(StateAfter(kCallB, 5), StateCall);
    ASSERT_EQ(controller_->Stop(), std::nullopt);
    EXPECT_EQ(RuleCalls("RemoveMatch"), 2u);
}

TEST_F(CallStatusTest, StopWithoutStartAndASecondStopDoNothing) {
    EXPECT_EQ(controller_->Stop(), std::nullopt);
    EXPECT_EQ(controller_->Stop(), std::nullopt);
    EXPECT_THAT(leds_->States(), IsEmpty());
    EXPECT_EQ(RuleCalls("AddMatch"), 0u);

    StartAndSwitchOff();
    EXPECT_EQ(controller_->Stop(), std::nullopt);
    EXPECT_EQ(controller_->Stop(), std::nullopt);

    EXPECT_EQ(RuleCalls("RemoveMatch"), 1u);
    EXPECT_THAT(leds_->States(), ElementsAre(StateOff));
}

TEST_F(CallStatusTest, ASecondStartSwitchesTheLedsOffFailsAndLeavesTheTaskRunning) {
    StartAndSwitchOff();
    ASSERT_EQ(StateAfter(kCallA, 5), StateCall);

    const base::MaybeError err = controller_->Start();

    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "controller already started");
    EXPECT_EQ(NextState(), StateOff);
    EXPECT_EQ(RuleCalls("AddMatch"), 1u);
    // The first task goes on with its set: call A still rings.
    EXPECT_EQ(StateAfter(kCallB, 1), StateCall);
    EXPECT_EQ(StateAfter(kCallA, 1), StateOff);
}

TEST_F(CallStatusTest, StartFailsWhenTheLedsCanNotBeSwitchedOff) {
    leds_->FailWith(base::Error("LED controller is closed"));

    const base::MaybeError err = controller_->Start();

    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "initialize LED state: LED controller is closed");
    EXPECT_THAT(leds_->States(), ElementsAre(StateOff));
    EXPECT_EQ(RuleCalls("AddMatch"), 0u);
    EXPECT_EQ(controller_->Stop(), std::nullopt);
    // Not started: once the LEDs answer, Start works.
    leds_->FailWith(std::nullopt);
    awaited_ = 1;
    StartAndSwitchOff();
    EXPECT_EQ(StateAfter(kCallA, 5), StateCall);
}

TEST_F(CallStatusTest, AFailedUpdateIsLoggedAndTheSetKeepsTheNewStatus) {
    StartAndSwitchOff();
    leds_->FailWith(base::Error("chip unplugged"));

    EXPECT_EQ(StateAfter(kCallA, 5), StateCall);
    ASSERT_TRUE(log_.WaitForMessages(
        [](const std::string& m) { return m == "failed to update LED: chip unplugged"; }, 1,
        kHangGuard));
    leds_->FailWith(std::nullopt);

    // Nothing retried in between; the next signal sets the state from the kept set.
    EXPECT_EQ(StateAfter(kCallB, 1), StateCall);
    EXPECT_THAT(Failures(), ElementsAre("failed to update LED: chip unplugged"));
}

TEST_F(CallStatusTest, ACallAlreadyRingingAtStartIsNoticedAtItsNextChange) {
    Emit(kCallA, 5);
    StartAndSwitchOff();

    EXPECT_EQ(StateAfter(kCallB, 7), StateOff);
    EXPECT_EQ(StateAfter(kCallA, 5), StateCall);
}

// Stop must not return while the task is still inside SetState: after Stop,
// nothing may call the LED controller any more.
TEST_F(CallStatusTest, StopWaitsForTheTaskToFinishItsWork) {
    StartAndSwitchOff();
    leds_->CloseGate();
    Emit(kCallA, 5);
    ASSERT_TRUE(leds_->WaitForStates(2, kHangGuard));  // the task waits at the gate

    auto stopped = std::async(std::launch::async, [&] {
        EXPECT_EQ(controller_->Stop(), std::nullopt);
        return leds_->InSetState();
    });
    // Give a Stop that doesn't wait the chance to return early.
    stopped.wait_for(50ms);
    leds_->OpenGate();

    EXPECT_EQ(stopped.get(), 0u) << "Stop returned while SetState was still running";
    EXPECT_EQ(RuleCalls("RemoveMatch"), 1u);
}

TEST_F(CallStatusTest, DestroyingAStartedControllerStopsIt) {
    StartAndSwitchOff();

    controller_.reset();

    EXPECT_EQ(RuleCalls("RemoveMatch"), 1u);
}

// How the controller's connection can end under it.
struct EndCase {
    const char* name;
    bool kill_bus;  // else the connection is closed
    const char* failure;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name << " -> \"" << c.failure << '"';
}

class CallStatusEndTest : public CallStatusTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CallStatusEndTest, TheTaskEndsByItselfAndLogsTheFailedRemovalOnce) {
    const EndCase& c = GetParam();
    StartAndSwitchOff();
    ASSERT_EQ(StateAfter(kCallA, 5), StateCall);

    if (c.kill_bus) {
        session().Kill();
    } else {
        connection_->Close();
    }

    const std::string line = std::string("failed to remove voice call match: ") + c.failure;
    ASSERT_TRUE(
        log_.WaitForMessages([&](const std::string& m) { return m == line; }, 1, kHangGuard));
    // The LEDs keep their last state and the controller still counts as started.
    const base::MaybeError again = controller_->Start();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Text(), "controller already started");
    EXPECT_THAT(leds_->States(), ElementsAre(StateOff, StateCall, StateOff));

    EXPECT_EQ(controller_->Stop(), std::nullopt);

    EXPECT_THAT(Failures(), ElementsAre(line));
    const base::MaybeError late = controller_->Start();
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->Text(), std::string("subscribe to voice call signals: ") + c.failure);
}

const EndCase kEndCases[] = {
    {"BusGoesAway", true, bus::kConnectionLost},
    {"ConnectionClosed", false, bus::kClosedByUser},
};

INSTANTIATE_TEST_SUITE_P(, CallStatusEndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus whose daemon takes one match rule per connection: the test's own rule
// takes the place, so the bus refuses the controller's.
TEST(CallStatusRefusalTest, ARefusedRuleFailsStartAndLeavesNothingSubscribed) {
    std::string error;
    const auto bus = sim::TestBus::Start(sim::TestBus::Kind::Session,
                                         {.max_match_rules_per_connection = 1}, &error);
    ASSERT_NE(bus, nullptr) << error;
    auto opened = bus::Connection::Open(bus->address());
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    const std::shared_ptr<bus::Connection> connection = *opened;
    const auto service = FakeVoiceCallService::Start(bus->address(), &error);
    ASSERT_NE(service, nullptr) << error;
    const auto leds = std::make_shared<RecordingLedController>();
    const std::shared_ptr<Controller> controller = NewController(connection, leds);
    const bus::SignalSink everything(bus::kSignalSinkCapacity);
    connection->RegisterSink(everything);
    ASSERT_EQ(connection->AddMatch({}), std::nullopt);

    const base::MaybeError err = controller->Start();

    ASSERT_TRUE(err.has_value());
    EXPECT_THAT(err->Text(), StartsWith("subscribe to voice call signals: Connection \""));
    EXPECT_THAT(err->Text(), HasSubstr("max_match_rules_per_connection=1"));
    EXPECT_THAT(leds->States(), ElementsAre(StateOff));

    // A refused subscription takes its sink off the connection again: a signal
    // that reaches the connection now goes to the test's sink only.
    const bus::SignalSink refused(bus::kSignalSinkCapacity);
    ASSERT_TRUE(subscribe(*connection, refused, voiceCallMatch()).has_value());
    ASSERT_EQ(service->EmitStatus(kCallA, FakeVoiceCallService::kIncoming), 0);
    ASSERT_TRUE(NextSignalNamed(everything, kStatusChanged).has_value());
    std::optional<bus::Signal> leaked;
    EXPECT_FALSE(refused.TryReceive(leaked)) << "the refused sink is still registered";

    // Not started: once there is room for the rule, Start works.
    ASSERT_EQ(connection->RemoveMatch({}), std::nullopt);
    ASSERT_EQ(controller->Start(), std::nullopt);
    ASSERT_EQ(service->EmitStatus(kCallA, FakeVoiceCallService::kIncoming), 0);
    ASSERT_TRUE(leds->WaitForStates(3, kHangGuard));
    EXPECT_THAT(leds->States(), ElementsAre(StateOff, StateOff, StateCall));
    EXPECT_EQ(controller->Stop(), std::nullopt);
}

}  // namespace
}  // namespace dbus::test
