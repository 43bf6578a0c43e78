// A hundred loans, one after the other: the stock unit stops, the daemon borrows, the
// stock unit starts again, the daemon gives back. Each loan's descriptor, monitor task and
// call-status task go with it, so the daemon holds as many descriptors and threads after
// the last loan as after the first.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "process/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCycles = 100;

using LoanCycleTest = FaultFixture;

TEST_F(LoanCycleTest, AHundredLoansLeaveNoDescriptorOrThreadBehind) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::optional<ProcessResources> first;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
        ASSERT_NE(chip, nullptr);
        std::this_thread::sleep_for(timing().Between(0us, 2ms));
        const size_t before = daemon().Messages().size();
        manager().SetActiveState(std::string(kRunning));
        ASSERT_TRUE(daemon().WaitForMessage("Original Velto behavior enabled", kHangGuard, before));
        ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard));
        if (cycle == 1) {
            first = CountResources(daemon().pid());
            ASSERT_TRUE(first);
        }
    }
    std::optional<ProcessResources> last =
        WaitForResourcesWithin(daemon().pid(), *first, kHangGuard);
    ASSERT_TRUE(last);
    EXPECT_LE(last->descriptors, first->descriptors);
    EXPECT_LE(last->threads, first->threads);

    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    EXPECT_EQ(lender().Loans(), size_t(kCycles));
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
}

}  // namespace
