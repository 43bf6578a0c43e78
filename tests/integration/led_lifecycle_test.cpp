// States, release and shutdown of a constructed LED controller.

#include <cerrno>
#include <cstring>
#include <string>

#include "integration/led_test_support.h"

namespace led {
namespace test {
namespace {

// Each test starts from a fresh controller that has written nothing yet, with chip_ as the
// emulator behind its descriptor.
class LedLifecycleTest : public LedBusTest {
  protected:
    void SetUp() override {
        LedBusTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        auto led = NewController();
        ASSERT_TRUE(led) << ErrorText(led);
        led_ = *led;
        chip_ = service_->chip();
        ASSERT_NE(chip_, nullptr);
    }

    // Every write the chip got, once this process has closed the descriptor.
    std::vector<Write> FinalWrites() {
        // Only meaningful after Release or Shutdown closed the descriptor; otherwise this fails
        // after the hang guard.
        EXPECT_TRUE(chip_->WaitForPeerClosed(kHangGuard));
        return WritesOf(*chip_);
    }

    std::shared_ptr<Controller> led_;
    std::shared_ptr<sim::ChipEmulator> chip_;
};

// Nine SetState calls give five write groups: each repeat writes nothing, and the first StateOff
// writes kOff because no state was applied yet.
TEST_F(LedLifecycleTest, WritesOnlyWhenTheStateChanges) {
    for (State s : {StateOff, StateOff, StateNotification, StateNotification, StateCall, StateCall,
                    StateNotification, StateOff, StateOff}) {
        EXPECT_EQ(led_->SetState(s), std::nullopt) << static_cast<int>(s);
    }
    EXPECT_EQ(led_->Release(), std::nullopt);
    EXPECT_THAT(FinalWrites(), ElementsAreArray(Concat({kOff, NotificationSetUp(), CallSetUp(),
                                                        NotificationSetUp(), kOff})));
    EXPECT_TRUE(LoansGivenBack());
}

TEST_F(LedLifecycleTest, UnknownStateChangesNothing) {
    EXPECT_EQ(led_->SetState(StateCall), std::nullopt);
    // Values outside the enum are refused with their number and leave the applied call state as it
    // was, so the next StateCall writes nothing.
    EXPECT_EQ(ErrorText(led_->SetState(static_cast<State>(3))), "unknown LED state: 3");
    EXPECT_EQ(ErrorText(led_->SetState(static_cast<State>(255))), "unknown LED state: 255");
    // The call pattern still counts as applied.
    EXPECT_EQ(led_->SetState(StateCall), std::nullopt);
    EXPECT_EQ(led_->Release(), std::nullopt);
    EXPECT_THAT(FinalWrites(), ElementsAreArray(CallSetUp()));
    EXPECT_TRUE(LoansGivenBack());
}

TEST_F(LedLifecycleTest, FailedWriteIsNotApplied) {
    EXPECT_EQ(led_->SetState(StateCall), std::nullopt);
    // The 4th write from here on: the notification set-up's 0x38.
    toh_i2c_shim_fail_write(4, EIO);
    // Only the first three notification writes reach the chip, and the applied state becomes
    // unknown.
    EXPECT_EQ(
        ErrorText(led_->SetState(StateNotification)),
        std::string("write LED register 0x38: write symbiosis-toh-i2c: ") + std::strerror(EIO));
    // Nothing is known about the chip now: the same state again is written in full,
    // and so is the one that was applied before.
    EXPECT_EQ(led_->SetState(StateNotification), std::nullopt);
    toh_i2c_shim_fail_write(1, EIO);
    // The failed switch-off leaves no write in the final list, and the repeat writes kOff in full.
    EXPECT_NE(led_->SetState(StateOff), std::nullopt);
    EXPECT_EQ(led_->SetState(StateOff), std::nullopt);
    EXPECT_EQ(led_->Release(), std::nullopt);
    const std::vector<Write> notification = NotificationSetUp();
    EXPECT_THAT(
        FinalWrites(),
        ElementsAreArray(Concat(
            {CallSetUp(), {notification.begin(), notification.begin() + 3}, notification, kOff})));
    EXPECT_TRUE(LoansGivenBack());
}

// Shutdown writes kOff after the call set-up, fires Done before returning, drops the rules and
// gives the loan back once.
TEST_F(LedLifecycleTest, ShutdownSwitchesOffThenGivesBack) {
    const base::Event done = led_->Done();
    EXPECT_EQ(led_->SetState(StateCall), std::nullopt);
    EXPECT_EQ(led_->Shutdown(), std::nullopt);
    EXPECT_TRUE(done.Fired());
    EXPECT_EQ(MatchRules().now, 0u);
    EXPECT_THAT(FinalWrites(), ElementsAreArray(Concat({CallSetUp(), kOff})));
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_EQ(service_->GiveBacks(), 1u);
}

// Once closed, the controller does nothing more: no write, no bus call.
TEST_F(LedLifecycleTest, ClosedIsFinal) {
    // The first pass closes the fixture's controller with Release; the second builds a new one and
    // closes it with Shutdown, whose switch-off is that chip's one write.
    for (const bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "closed by Shutdown" : "closed by Release");
        if (by_shutdown) {
            auto led = NewController();
            ASSERT_TRUE(led) << ErrorText(led);
            led_ = *led;
            chip_ = service_->chip();
        }
        const std::size_t writes_before_close = by_shutdown ? 1 : 0;
        EXPECT_EQ(by_shutdown ? led_->Shutdown() : led_->Release(), std::nullopt);
        const base::Event done = led_->Done();

        // Closing again, by method or free function, succeeds and does nothing.
        EXPECT_EQ(led_->Release(), std::nullopt);
        EXPECT_EQ(led_->Shutdown(), std::nullopt);
        EXPECT_EQ(Release(*led_), std::nullopt);
        EXPECT_EQ(Shutdown(*led_), std::nullopt);
        const base::MaybeError err = led_->SetState(StateCall);
        ASSERT_NE(err, std::nullopt);
        EXPECT_EQ(*err, ErrClosed());
        // ErrClosed stays recognisable through wrapping.
        EXPECT_TRUE(base::Wrap("set LED state", *err).Is(ErrClosed()));
        EXPECT_EQ(err->Text(), "LED controller is closed");
        EXPECT_EQ(led_->Done(), done);

        EXPECT_EQ(FinalWrites().size(), writes_before_close);
        EXPECT_TRUE(LoansGivenBack());
    }
    // One give-back per pass; the repeated closes add none.
    EXPECT_EQ(service_->GiveBacks(), 2u);
}

TEST_F(LedLifecycleTest, FailedGiveBackStillCloses) {
    service_->FailNextGiveBack("org.sailfishos.tohd1.Error.NotLent", "nothing lent");
    // Release reports the service's message and still closes the controller; a second Release
    // returns nullopt.
    EXPECT_EQ(ErrorText(led_->Release()), "nothing lent");
    EXPECT_TRUE(led_->Done().Fired());
    EXPECT_EQ(led_->SetState(StateOff), ErrClosed());
    EXPECT_EQ(led_->Release(), std::nullopt);
    EXPECT_TRUE(LoansGivenBack());
    EXPECT_EQ(service_->GiveBacks(), 1u);

    // Both failures of a shutdown, the switch-off first.
    auto led = NewController();
    ASSERT_TRUE(led) << ErrorText(led);
    service_->FailNextGiveBack("org.sailfishos.tohd1.Error.NotLent", "nothing lent");
    // Fails the very next write, which is Shutdown's switch-off of register 0x30; both errors come
    // back joined by a newline.
    toh_i2c_shim_fail_write(toh_i2c_shim_write_count() + 1, EIO);
    EXPECT_EQ(ErrorText((*led)->Shutdown()),
              std::string("write LED register 0x30: write symbiosis-toh-i2c: ") +
                  std::strerror(EIO) + "\nnothing lent");
    EXPECT_TRUE(LoansGivenBack());
}

// With the connection gone, SetState refuses even the applied state, while
// Shutdown still switches the LEDs off and tries the give-back.
TEST_F(LedLifecycleTest, ClosedConnection) {
    EXPECT_EQ(led_->SetState(StateOff), std::nullopt);
    conn_->Close();
    // Done fires once the controller notices the connection is gone.
    EXPECT_TRUE(led_->Done().WaitFor(kHangGuard));
    EXPECT_EQ(ErrorText(led_->SetState(StateOff)), "lost Symbiosis D-Bus connection");
    EXPECT_EQ(ErrorText(led_->SetState(StateCall)), "lost Symbiosis D-Bus connection");
    // Shutdown still writes kOff, the second one in the list, before the give-back fails on the
    // closed connection.
    EXPECT_EQ(ErrorText(led_->Shutdown()), "dbus: connection closed by user");
    EXPECT_THAT(FinalWrites(), ElementsAreArray(Concat({kOff, kOff})));
    // After Shutdown the error becomes ErrClosed instead of the connection loss.
    EXPECT_EQ(led_->SetState(StateOff), ErrClosed());
}

}  // namespace
}  // namespace test
}  // namespace led
