#pragma once

// The fixture of the call-status controller tests: a private session bus with a
// monitor, the controller's own connection, a fake voice-call service, a
// recording LED controller and the captured log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/select.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "bus/signal.h"
#include "bus/value.h"
#include "dbus/controller.h"
#include "led/controller.h"
#include "sim/bus_monitor.h"
#include "sim/fake_voice_call_service.h"
#include "sim/test_bus.h"
#include "support/bus_fixture.h"
#include "support/log_recorder.h"
#include "support/recording_led_controller.h"
#include "support/value_printer.h"

namespace led {
inline void PrintTo(State s, std::ostream* os) {
    switch (s) {
        case StateOff:
            *os << "StateOff";
            return;
        case StateNotification:
            *os << "StateNotification";
            return;
        case StateCall:
            *os << "StateCall";
            return;
    }
    *os << "State(" << static_cast<int>(s) << ")";
}
}  // namespace led

namespace dbus::test {

using namespace std::chrono_literals;
using led::StateCall;
using led::StateOff;
using sim::BusMessage;
using sim::FakeVoiceCallService;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hang guards only: everything here happens within milliseconds.
inline constexpr auto kHangGuard = 10s;

inline constexpr char kRule[] =
    "type='signal',interface='org.nemomobile.voicecall.VoiceCall',member='statusChanged'";
inline constexpr char kStatusChanged[] = "org.nemomobile.voicecall.VoiceCall.statusChanged";
inline constexpr char kCallA[] = "/org/example/voicecall/call/a";
inline constexpr char kCallB[] = "/org/example/voicecall/call/b";

// The next signal of a sink; nullopt once it is closed and drained, or past the hang guard.
inline std::optional<bus::Signal> NextSignal(const bus::SignalSink& sink) {
    std::optional<bus::Signal> out;
    const base::Timer guard = base::Timer::After(kHangGuard);
    base::Select(base::OnReceive(sink, [&](std::optional<bus::Signal> s) { out = std::move(s); }),
                 base::OnEvent(guard.Done(), [] {}));
    return out;
}

// The next signal of that name, passing over any other; nullopt as NextSignal.
inline std::optional<bus::Signal> NextSignalNamed(const bus::SignalSink& sink,
                                                  const std::string& name) {
    for (;;) {
        std::optional<bus::Signal> s = NextSignal(sink);
        if (!s || s->name == name) {
            return s;
        }
    }
}

class CallStatusTest : public BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        Connect(session());
    }

    void TearDown() override {
        if (controller_) {
            EXPECT_EQ(controller_->Stop(), std::nullopt);
        }
    }

    // Puts the monitor, the controller's connection, the service and the
    // controller on `bus`.
    void Connect(const sim::TestBus& bus) {
        std::string error;
        monitor_ = sim::BusMonitor::Start(bus.address(), &error);
        ASSERT_NE(monitor_, nullptr) << error;
        auto connection = bus::Connection::Open(bus.address());
        ASSERT_TRUE(connection.has_value()) << connection.error().Text();
        connection_ = *connection;
        service_ = FakeVoiceCallService::Start(bus.address(), &error);
        ASSERT_NE(service_, nullptr) << error;
        controller_ = NewController(connection_, leds_);
    }

    void Emit(const std::string& path, const bus::Value& status) {
        ASSERT_EQ(service_->EmitStatus(path, status), 0);
    }
    void Emit(const std::string& path, std::int32_t status) {
        Emit(path, bus::Value::Int32(status));
    }

    // Waits for the next SetState and returns its state; StateOff stands in
    // for a call that never came, next to a failure.
    led::State NextState() {
        const std::size_t n = ++awaited_;
        if (!leds_->WaitForStates(n, kHangGuard)) {
            ADD_FAILURE() << "no SetState number " << n;
            return StateOff;
        }
        return leds_->States()[n - 1];
    }

    // Sends a status and returns the state set after it.
    led::State StateAfter(const std::string& path, const bus::Value& status) {
        Emit(path, status);
        return NextState();
    }
    led::State StateAfter(const std::string& path, std::int32_t status) {
        return StateAfter(path, bus::Value::Int32(status));
    }

    // Start, and the SetState(StateOff) that it makes first.
    void StartAndSwitchOff() {
        ASSERT_EQ(controller_->Start(), std::nullopt);
        ASSERT_EQ(NextState(), StateOff);
    }

    // Registers a sink of the test's own on the controller's connection, with a
    // rule that brings it every signal: the controller's sink gets the same.
    bus::SignalSink Listen() {
        const bus::SignalSink sink(bus::kSignalSinkCapacity);
        connection_->RegisterSink(sink);
        EXPECT_EQ(connection_->AddMatch({}), std::nullopt);
        return sink;
    }

    // The log lines that report a failure.
    std::vector<std::string> Failures() const {
        std::vector<std::string> out;
        for (const std::string& m : log_.Messages()) {
            if (m.starts_with("failed to")) {
                out.push_back(m);
            }
        }
        return out;
    }

    // Calls of `member` (AddMatch, RemoveMatch) with the voice-call rule that the
    // controller's connection sent to the bus daemon, up to a marker call that the
    // same connection sends now: the bus routes one client's messages in order.
    std::size_t RuleCalls(const std::string& member) {
        const std::string marker = "org.example.Marker" + std::to_string(++markers_);
        EXPECT_TRUE(connection_
                        ->Call({"org.freedesktop.DBus",
                                "/org/freedesktop/DBus",
                                "org.freedesktop.DBus",
                                "NameHasOwner",
                                {bus::Value::String(marker)}})
                        .has_value());
        const std::string me = connection_->UniqueName();
        const auto before = monitor_->MessagesBefore(
            [&](const BusMessage& m) {
                return m.type == BusMessage::Type::MethodCall && m.sender == me && m.arg0 == marker;
            },
            kHangGuard);
        EXPECT_TRUE(before.has_value()) << "the marker call never showed";
        std::size_t n = 0;
        for (const BusMessage& m : before.value_or(std::vector<BusMessage>{})) {
            n += m.type == BusMessage::Type::MethodCall && m.sender == me &&
                 m.destination == "org.freedesktop.DBus" && m.member == member && m.arg0 == kRule;
        }
        return n;
    }

    // First, so that it goes last: the controller's task may log until it is gone.
    LogRecorder log_;
    const std::shared_ptr<RecordingLedController> leds_ =
        std::make_shared<RecordingLedController>();
    std::size_t awaited_ = 0;
    int markers_ = 0;
    std::unique_ptr<sim::BusMonitor> monitor_;
    std::shared_ptr<bus::Connection> connection_;
    std::unique_ptr<FakeVoiceCallService> service_;
    std::shared_ptr<Controller> controller_;
};

}  // namespace dbus::test
