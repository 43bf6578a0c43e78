// The daemon binary through the life of a phone: the stock LED unit stops and starts, a
// call rings and ends, the lending service goes and comes back, and the daemon is stopped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "process/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using sim::FakeVoiceCallService;
using ::testing::ElementsAre;
using ::testing::SizeIs;
constexpr char kCallPath[] = "/calls/active0";

Writes Tail(const Writes& writes, size_t from) {
    return from < writes.size() ? Writes(writes.begin() + from, writes.end()) : Writes();
}

using ProcessStoryTest = DaemonFixture;

TEST_F(ProcessStoryTest, IncomingCallLightsTheLedsUntilItEndsAndTheStopSwitchesThemOff) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(lender().BorrowArguments(), std::vector<bool>{true});
    EXPECT_EQ(chip->WritePairs(), (Writes{{0x30, 0x00}})) << "starting the service switches off";

    ASSERT_EQ(calls().EmitStatus(kCallPath, FakeVoiceCallService::kIncoming), 0);
    ASSERT_TRUE(chip->WaitForWrites(1 + CallPatternWrites().size(), kHangGuard));
    EXPECT_EQ(Tail(chip->WritePairs(), 1), CallPatternWrites());
    EXPECT_EQ(chip->Register(0x30), 7);

    ASSERT_EQ(calls().EmitStatus(kCallPath, FakeVoiceCallService::kDisconnected), 0);
    const size_t call_ended = 1 + CallPatternWrites().size() + 1;
    ASSERT_TRUE(chip->WaitForWrites(call_ended, kHangGuard));
    EXPECT_EQ(Tail(chip->WritePairs(), call_ended - 1), (Writes{{0x30, 0x00}}));

    // Keep the watcher inside a probe, so that its end can't reach the loop before the
    // signal does: "LED daemon stopping" is then logged for certain.
    manager().HoldActiveStateReads();
    const int reads = manager().active_state_reads();
    manager().EmitPropertiesChanged();
    ASSERT_TRUE(manager().WaitForActiveStateReads(reads + 1, kHangGuard));
    std::optional<int> status = StopDaemon(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard));
    EXPECT_EQ(Tail(chip->WritePairs(), call_ended), (Writes{{0x30, 0x00}}))
        << "the stop switches the LEDs off once more";
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    EXPECT_TRUE(lender().GiveBackRecords()[0].closed_before);
    EXPECT_EQ(lender().LoanProblems(), "");
    EXPECT_THAT(daemon().Messages(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired", "LED daemon stopping"));
}

TEST_F(ProcessStoryTest, StockUnitStartingWhileHeldGetsTheLedsBackUntouched) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);

    const size_t before = daemon().Messages().size();
    manager().SetActiveState(std::string(kRunning));
    ASSERT_TRUE(daemon().WaitForMessage("Original Velto behavior enabled", kHangGuard, before));
    // The give-back was answered before the line was logged.
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    EXPECT_TRUE(lender().GiveBackRecords()[0].closed_before);
    ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard));
    EXPECT_EQ(chip->WritePairs(), (Writes{{0x30, 0x00}})) << "nothing written on the way out";

    std::optional<int> status = StopDaemon(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    EXPECT_EQ(lender().Borrows(), 1u);
    EXPECT_EQ(lender().LoanProblems(), "");
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired", "Original Velto behavior enabled"));
}

// Only the loan ends, not the availability: the TOH object loses some other interface.
// The daemon gives the loan back and borrows again after its 5 s retry delay.
TEST_F(ProcessStoryTest, LoanEndingWhileAvailableIsRetriedAfterTheRetryDelay) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> first = StopStockUnitAndAcquire();
    ASSERT_NE(first, nullptr);

    const size_t before = daemon().Messages().size();
    int r = lender().peer().Run([](sd_bus* bus) {
        return sd_bus_emit_signal(bus, sim::kLendingManagerPath, sim::kObjectManagerInterface,
                                  "InterfacesRemoved", "oas", sim::kTohPath, 1,
                                  "org.freedesktop.DBus.Properties");
    });
    ASSERT_GE(r, 0);
    std::optional<size_t> lost = daemon().WaitForMessage("LED controller lost", kHangGuard, before);
    ASSERT_TRUE(lost);
    ASSERT_TRUE(daemon().WaitForMessage("LED controller acquired", kHangGuard, *lost));
    ASSERT_TRUE(lender().WaitForLoans(2, kHangGuard));
    std::shared_ptr<sim::ChipEmulator> second = lender().chip();
    ASSERT_TRUE(second->WaitForWrites(1, kHangGuard));

    ASSERT_TRUE(first->WaitForPeerClosed(kHangGuard));
    EXPECT_EQ(first->WritePairs(), (Writes{{0x30, 0x00}})) << "a release writes nothing";
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    const sim::GiveBack give_back = lender().GiveBackRecords()[0];
    EXPECT_TRUE(give_back.closed_before);
    // A lower bound only: the retry timer starts after the give-back has been answered.
    EXPECT_GE(second->Writes()[0].at - give_back.at, 4s) << "the retry waits 5 s";

    std::optional<int> status = StopDaemon(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    EXPECT_EQ(lender().LoanProblems(), "");
    EXPECT_THAT(
        MessagesBesideStopping(),
        ElementsAre("LED daemon started", "Original Velto behavior enabled",
                    "LED controller acquired", "LED controller lost", "LED controller acquired"));
}

// The lending service gives up its name: the loan ends and availability turns false at
// once, and the daemon takes these two in either order, so "LED controller lost" may or
// may not be logged. The access is released either way (the give-back finds no one), and
// the daemon borrows again when the service is back.
TEST_F(ProcessStoryTest, LendingServiceLeavingEndsTheLoanAndItsReturnBringsANewOne) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> first = StopStockUnitAndAcquire();
    ASSERT_NE(first, nullptr);

    const size_t before = daemon().Messages().size();
    ASSERT_TRUE(lender().ReleaseName());
    std::optional<size_t> unavailable =
        daemon().WaitForMessage("Original Velto behavior enabled", kHangGuard, before);
    ASSERT_TRUE(unavailable);
    ASSERT_TRUE(first->WaitForPeerClosed(kHangGuard));
    EXPECT_EQ(first->WritePairs(), (Writes{{0x30, 0x00}})) << "a release writes nothing";
    std::vector<std::string> messages = daemon().Messages();
    std::vector<std::string> between(messages.begin() + before, messages.begin() + *unavailable);
    if (!between.empty() && between.front() == "LED controller lost") {
        between.erase(between.begin());
    }
    ASSERT_THAT(between, SizeIs(1));
    EXPECT_TRUE(between[0].starts_with("failed to release LED controller: ")) << between[0];

    ASSERT_TRUE(lender().AcquireName());
    ASSERT_TRUE(daemon().WaitForMessage("LED controller acquired", kHangGuard, *unavailable));
    ASSERT_TRUE(lender().WaitForLoans(2, kHangGuard));
    ASSERT_TRUE(lender().chip()->WaitForWrites(1, kHangGuard));

    std::optional<int> status = StopDaemon(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1)) << "only the second loan reached it";
    EXPECT_EQ(lender().GiveBackRecords()[0].chip, 1u);
    EXPECT_TRUE(lender().GiveBackRecords()[0].closed_before);
}

}  // namespace
