// How the daemon binary ends: on each stop signal, on a second signal during its exit
// steps, and when its availability watcher ends because the session bus went away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "process/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;

struct StopSignalCase {
    int signal;
};

// PrintTo makes gtest name a case by its signal, for example "SIGQUIT", rather than printing the
// struct's raw bytes.
void PrintTo(const StopSignalCase& c, std::ostream* os) {
    *os << "SIG" << ::sigabbrev_np(c.signal);
}

class StopSignalTest : public DaemonFixture,
                       public ::testing::WithParamInterface<StopSignalCase> {};

// With no loan held there is nothing to give back, so both lender counters must stay at zero and
// only the two start-up lines appear besides the stopping line.
TEST_P(StopSignalTest, WithNothingHeldEndsAtOnceWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    std::optional<int> status = StopDaemon(GetParam().signal);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    EXPECT_EQ(lender().Borrows(), 0u);
    EXPECT_EQ(lender().GiveBacks(), 0u);
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled"));
}

// Each of the three stop signals runs as its own case, and the name generator gives it a suffix
// such as "SIGTERM".
INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopSignalCase{SIGINT}, StopSignalCase{SIGTERM},
                                           StopSignalCase{SIGQUIT}),
                         [](const ::testing::TestParamInfo<StopSignalCase>& info) {
                             return std::string("SIG") + ::sigabbrev_np(info.param.signal);
                         });

using ProcessStopTest = DaemonFixture;

TEST_F(ProcessStopTest, SecondSignalDuringTheExitStepsDoesNotCutThemShort) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    // Well inside the give-back's own 3 s deadline, so that it still succeeds.
    lender().SetGiveBackDelay(1s);

    // The first SIGTERM starts the exit steps; waiting for the lender to see the give-back ensures
    // that both later signals arrive while the daemon waits out the 1 s answer.
    ASSERT_TRUE(daemon().Signal(SIGTERM));
    ASSERT_TRUE(lender().WaitForGiveBacks(1, kHangGuard));
    // The daemon now waits for the give-back's answer.
    ASSERT_TRUE(daemon().Signal(SIGTERM));
    ASSERT_TRUE(daemon().Signal(SIGINT));
    std::optional<int> status = daemon().WaitExit(kHangGuard);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    // Waiting until the daemon has closed its end ensures that the write list below is complete.
    ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard));
    // The first write switches the LEDs off on acquisition, and the second comes from the stop;
    // exactly two shows that the extra signals neither skipped the stop's write nor added another.
    EXPECT_EQ(chip->WritePairs(),
              (std::vector<std::pair<uint8_t, uint8_t>>{{0x30, 0x00}, {0x30, 0x00}}));
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    EXPECT_TRUE(lender().GiveBackRecords()[0].closed_before);
    EXPECT_EQ(lender().LoanProblems(), "");
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired"))
        << "the give-back was answered in time";
}

// The bus is killed with no loan held, so the daemon ends through the watcher's failure alone,
// still with status 0 and no LED lines.
TEST_F(ProcessStopTest, SessionBusGoingAwayEndsTheWatcherAndTheDaemonWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    session().Kill();
    std::optional<int> status = daemon().WaitExit(kHangGuard);
    ASSERT_TRUE(status);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    EXPECT_THAT(daemon().Messages(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "availability watcher failed: session-bus signal channel closed"));
}

}  // namespace
