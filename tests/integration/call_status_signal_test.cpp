#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "call_status_test_support.h"

namespace dbus::test {
namespace {

using bus::Value;

// What a status does to the set of ringing calls.
enum class Effect { kAdds, kRemoves, kUnchanged };

struct StatusCase {
    const char* name;
    Value status;
    Effect effect;
    // The failure's text in "failed to parse call status: %v", for kUnchanged.
    const char* failure = nullptr;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name << ": ";
    bus::PrintTo(c.status, os);
    if (c.failure) {
        *os << " -> \"" << c.failure << '"';
    }
}

class CallStatusValueTest : public CallStatusTest,
                            public ::testing::WithParamInterface<StatusCase> {};

// The status arrives once while the call is not in the set and once while it
// is, so that adding, removing and leaving the set alone all show.
TEST_P(CallStatusValueTest, ChangesTheSetByItsValueOrLogsWhyNot) {
    const StatusCase& c = GetParam();
    StartAndSwitchOff();

    EXPECT_EQ(StateAfter(kCallA, c.status), c.effect == Effect::kAdds ? StateCall : StateOff);
    ASSERT_EQ(StateAfter(kCallA, FakeVoiceCallService::kIncoming), StateCall);
    EXPECT_EQ(StateAfter(kCallA, c.status), c.effect == Effect::kRemoves ? StateOff : StateCall);

    if (c.failure) {
        const std::string line = std::string("failed to parse call status: ") + c.failure;
        EXPECT_TRUE(
            log_.WaitForMessages([&](const std::string& m) { return m == line; }, 2, kHangGuard))
            << "expected twice: " << line;
        EXPECT_THAT(Failures(), ElementsAre(line, line));
    } else {
        EXPECT_THAT(Failures(), IsEmpty());
    }
}

const StatusCase kStatusCases[] = {
    {"Int32Incoming", Value::Int32(5), Effect::kAdds},
    {"Int32Active", Value::Int32(1), Effect::kRemoves},
    {"Int32Negative", Value::Int32(-1), Effect::kRemoves},
    {"Uint32Incoming", Value::Uint32(5), Effect::kAdds},
    {"Uint32Max", Value::Uint32(4294967295u), Effect::kRemoves},
    {"TextIncoming", Value::String("5"), Effect::kAdds},
    {"TextPlusSign", Value::String("+5"), Effect::kAdds},
    {"TextLeadingZeros", Value::String("0005"), Effect::kAdds},
    {"TextOther", Value::String("-5"), Effect::kRemoves},
    {"TextBlankBefore", Value::String(" 5"), Effect::kUnchanged,
     "\" 5\" is not a signed decimal integer"},
    {"TextWord", Value::String("incoming"), Effect::kUnchanged,
     "\"incoming\" is not a signed decimal integer"},
    {"TextOutOfRange", Value::String("18446744073709551621"), Effect::kUnchanged,
     "\"18446744073709551621\" is out of the signed 64-bit range"},
    {"Variant", Value::Variant(Value::Int32(5)), Effect::kUnchanged,
     "unexpected call status type: variant"},
    {"Int64", Value::Int64(5), Effect::kUnchanged, "unexpected call status type: int64"},
    {"Byte", Value::Byte(5), Effect::kUnchanged, "unexpected call status type: byte"},
    {"ObjectPath", Value::ObjectPath("/5"), Effect::kUnchanged,
     "unexpected call status type: object path"},
};

INSTANTIATE_TEST_SUITE_P(, CallStatusValueTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One statusChanged signal and the state set after it.
struct Step {
    const char* path;
    std::int32_t status;
    led::State state;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name << ':';
    for (const Step& s : c.steps) {
        *os << ' ' << s.path << '=' << s.status << "->";
        led::PrintTo(s.state, os);
    }
}

class CallStatusSequenceTest : public CallStatusTest,
                               public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(CallStatusSequenceTest, TheLedsShowACallWhileAnyIsRinging) {
    StartAndSwitchOff();
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(std::string(step.path) + " " + std::to_string(step.status));
        EXPECT_EQ(StateAfter(step.path, step.status), step.state);
    }
    EXPECT_THAT(Failures(), IsEmpty());
}

const SequenceCase kSequenceCases[] = {
    {"OneCallRingsAndIsAnswered", {{kCallA, 5, StateCall}, {kCallA, 1, StateOff}}},
    {"TwoCallsInterleaved",
     {{kCallA, 5, StateCall},
      {kCallB, 5, StateCall},
      {kCallA, 1, StateCall},
      {kCallB, 0, StateOff}}},
    {"RingingTwiceCountsOnce",
     {{kCallA, 5, StateCall}, {kCallA, 5, StateCall}, {kCallA, 7, StateOff}}},
    {"AnUnknownCallEndingChangesNothing",
     {{kCallA, 1, StateOff},
      {kCallB, 5, StateCall},
      {kCallA, 7, StateCall},
      {kCallB, 7, StateOff}}},
    {"AnyStatusWhileRingingSetsTheCallAgain",
     {{kCallA, 5, StateCall}, {kCallB, 1, StateCall}, {kCallB, 1, StateCall}}},
};

INSTANTIATE_TEST_SUITE_P(, CallStatusSequenceTest, ::testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallStatusTest, AnEmptyBodyLeavesTheSetAndSetsTheStateAgain) {
    StartAndSwitchOff();
    ASSERT_EQ(StateAfter(kCallA, 5), StateCall);

    ASSERT_EQ(service_->EmitStatusChanged(kCallA, {}), 0);
    EXPECT_EQ(NextState(), StateCall);
    ASSERT_EQ(StateAfter(kCallA, 1), StateOff);
    ASSERT_EQ(service_->EmitStatusChanged(kCallB, {}), 0);
    EXPECT_EQ(NextState(), StateOff);

    EXPECT_THAT(Failures(), IsEmpty());
}

// Other components subscribe on the same connection, so the controller's sink
// gets their signals too: only the exact name counts.
TEST_F(CallStatusTest, SignalsOfOtherNamesAreIgnored) {
    StartAndSwitchOff();
    const bus::SignalSink everything = Listen();
    struct Foreign {
        const char* path;
        const char* interface;
        const char* member;
        std::vector<Value> body;
    };
    const Foreign foreign[] = {
        {"/org/freedesktop/systemd1/unit/toh_2dleds_2eservice",
         "org.freedesktop.DBus.Properties",
         "PropertiesChanged",
         {Value::String("org.freedesktop.systemd1.Unit"), Value::Array("{sv}", {}),
          Value::Array("s", {})}},
        {kCallA, "org.nemomobile.voicecall.VoiceCall", "StatusChanged", {Value::Int32(5)}},
        {kCallA, "org.nemomobile.voicecall.VoiceCallManager", "statusChanged", {Value::Int32(5)}},
        {kCallA, "org.nemomobile.voicecall.VoiceCall", "statusChangedAgain", {Value::Int32(5)}},
    };
    for (const Foreign& f : foreign) {
        ASSERT_EQ(service_->EmitSignal(f.path, f.interface, f.member, f.body), 0);
    }
    // The controller handles its sink in order, so by the SetState of this one
    // it has seen all the others.
    ASSERT_EQ(StateAfter(kCallB, 1), StateOff);

    EXPECT_THAT(leds_->States(), ElementsAre(StateOff, StateOff));
    for (const Foreign& f : foreign) {
        const std::string name = std::string(f.interface) + "." + f.member;
        EXPECT_TRUE(NextSignalNamed(everything, name).has_value()) << name << " never delivered";
    }
}

// Signals of many calls pile up behind a slow LED controller, far beyond the
// sink's 16 places; they are still handled in order, so every state set
// matches the set as it was after each signal.
TEST_F(CallStatusTest, ABurstForManyCallsEndsInTheRightState) {
    constexpr int kCalls = 24;
    StartAndSwitchOff();

    struct Sent {
        std::string path;
        std::int32_t status;
    };
    std::vector<Sent> sent;
    const auto path = [](int call) {
        return "/org/example/voicecall/call/" + std::to_string(call);
    };
    // Every call rings, is answered, rings again and ends, the calls interleaved;
    // then every third call rings once more, and all of those but the first end.
    for (const std::int32_t status : {5, 1, 5, 7}) {
        for (int call = 0; call < kCalls; ++call) {
            sent.push_back({path(call), status});
        }
    }
    for (int call = 0; call < kCalls; call += 3) {
        sent.push_back({path(call), 5});
    }
    for (int call = 3; call < kCalls; call += 3) {
        sent.push_back({path(call), 7});
    }

    std::vector<led::State> expected = {StateOff};
    std::set<std::string> ringing;
    for (const Sent& s : sent) {
        if (s.status == 5) {
            ringing.insert(s.path);
        } else {
            ringing.erase(s.path);
        }
        expected.push_back(ringing.empty() ? StateOff : StateCall);
    }

    leds_->CloseGate();
    Emit(sent.front().path, sent.front().status);
    ASSERT_TRUE(leds_->WaitForStates(2, kHangGuard));  // the task now waits at the gate
    for (std::size_t i = 1; i < sent.size(); ++i) {
        Emit(sent[i].path, sent[i].status);
    }
    leds_->OpenGate();

    ASSERT_TRUE(leds_->WaitForStates(expected.size(), kHangGuard));
    EXPECT_EQ(leds_->States(), expected);
    EXPECT_EQ(leds_->States().back(), StateCall);
    EXPECT_THAT(Failures(), IsEmpty());
}

}  // namespace
}  // namespace dbus::test
