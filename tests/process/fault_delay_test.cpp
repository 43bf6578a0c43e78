// The lending service answering late: a give-back answered after the give-back's 3 s
// deadline (or never), at the exit and when the stock unit takes the LEDs back, and a
// borrow answered after 3 s. The give-back is bounded by its deadline, so the daemon
// goes on, and exits within its own deadline; the borrow has no deadline of its own, so
// the daemon waits for it and then holds the loan like any other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process/fault_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr std::chrono::milliseconds kGiveBackDeadline = 3s;
constexpr std::chrono::hours kNever(1);
constexpr char kGiveBackTimedOut[] = "failed to release LED controller: context deadline exceeded";

struct LateGiveBack {
    const char* name;
    bool answered;  // late, or never
};

void PrintTo(const LateGiveBack& c, std::ostream* os) {
    *os << c.name;
}

class LateGiveBackTest : public FaultFixture, public ::testing::WithParamInterface<LateGiveBack> {
  protected:
    std::chrono::nanoseconds Lateness() {
        return GetParam().answered ? std::chrono::nanoseconds(timing().Between(
                                         kGiveBackDeadline + 200ms, kGiveBackDeadline + 2s))
                                   : std::chrono::nanoseconds(kNever);
    }
};

TEST_P(LateGiveBackTest, AtTheExitTheDaemonGivesUpWaitingAndStillExitsInTime) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    lender().SetGiveBackDelay(Lateness());

    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    ExpectSwitchedOffAndClosed(*chip);
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    // The stopping line, when it comes, comes before the give-back's failure.
    std::vector<std::string> messages = daemon().Messages();
    std::erase(messages, "LED daemon stopping");
    EXPECT_THAT(messages, ElementsAre("LED daemon started", "Original Velto behavior enabled",
                                      "LED controller acquired", kGiveBackTimedOut));
}

// The loop waits out the deadline, forgets the controller and goes on: the late answer
// changes nothing, and the next loan is taken and given back as usual.
TEST_P(LateGiveBackTest, OnARegularReleaseTheDaemonGoesOnAndBorrowsAgainLater) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> first = StopStockUnitAndAcquire();
    ASSERT_NE(first, nullptr);
    lender().SetGiveBackDelay(Lateness());

    const size_t before = daemon().Messages().size();
    manager().SetActiveState(std::string(kRunning));
    ASSERT_TRUE(daemon().WaitForMessage("Original Velto behavior enabled", kHangGuard, before));
    ASSERT_TRUE(first->WaitForPeerClosed(kHangGuard));
    EXPECT_EQ(first->WritePairs().size(), 1u) << "a release writes nothing";
    lender().SetGiveBackDelay(0s);

    std::shared_ptr<sim::ChipEmulator> second = StopStockUnitAndAcquire();
    ASSERT_NE(second, nullptr);
    ASSERT_NE(second, first);
    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    ExpectSwitchedOffAndClosed(*second);
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(2));
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired", kGiveBackTimedOut,
                            "Original Velto behavior enabled", "LED controller acquired"));
}

INSTANTIATE_TEST_SUITE_P(Answers, LateGiveBackTest,
                         ::testing::Values(LateGiveBack{"AnsweredLate", true},
                                           LateGiveBack{"NeverAnswered", false}),
                         [](const ::testing::TestParamInfo<LateGiveBack>& info) {
                             return info.param.name;
                         });

using LateBorrowTest = FaultFixture;

// The borrow is bounded by nothing: an answer after 3 s is still a loan.
TEST_F(LateBorrowTest, AnAnswerAfterThreeSecondsIsStillTakenAndGivenBack) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    lender().SetBorrowDelay(timing().Between(kGiveBackDeadline + 200ms, kGiveBackDeadline + 1s));

    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    ExpectSwitchedOffAndClosed(*chip);
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired"));
}

// A stop signal that comes while the borrow waits for its answer is acted on once the
// attempt has ended; the loan it brought is then switched off and given back.
TEST_F(LateBorrowTest, ASignalDuringTheBorrowShutsDownTheLoanItBrings) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    lender().SetBorrowDelay(kNever);
    manager().SetActiveState(std::string(kStopped));
    ASSERT_TRUE(lender().WaitForBorrows(1, kHangGuard));

    ASSERT_TRUE(daemon().Signal(SIGTERM));
    std::this_thread::sleep_for(timing().Between(0us, 500ms));
    lender().AnswerDelayedNow();
    std::optional<int> status = daemon().WaitExit(kExitDeadline);
    ASSERT_TRUE(status) << "the daemon still runs " << kExitDeadline.count()
                        << " ms after the borrow was answered";
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    ASSERT_EQ(lender().Loans(), 1u);
    ExpectSwitchedOffAndClosed(*lender().chip());
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired"));
}

}  // namespace
