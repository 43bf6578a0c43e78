// The lending service going away at the moments a loan is most fragile: while the borrow
// is answered, while the chip is being programmed, and while the access is given back.
// It is either killed or gives up its bus name, at a moment moved by the case's timing;
// then it comes back. Whatever happened in between, every loan that reached the daemon is
// given back once after its descriptor was closed, the daemon borrows again from the
// returned service, and it stops in order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process/fault_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr char kCallPath[] = "/calls/active0";
constexpr int kRepeats = 3;

enum class Phase { Borrow, AnimationSetUp, GiveBack };
enum class Loss { Killed, NameDropped };

struct LenderFault {
    const char* name;
    Phase phase;
    Loss loss;
};

void PrintTo(const LenderFault& c, std::ostream* os) {
    *os << c.name;
}

const LenderFault kLenderFaults[] = {
    {"KilledDuringBorrow", Phase::Borrow, Loss::Killed},
    {"NameDroppedDuringBorrow", Phase::Borrow, Loss::NameDropped},
    {"KilledDuringAnimationSetUp", Phase::AnimationSetUp, Loss::Killed},
    {"NameDroppedDuringAnimationSetUp", Phase::AnimationSetUp, Loss::NameDropped},
    {"KilledDuringGiveBack", Phase::GiveBack, Loss::Killed},
    {"NameDroppedDuringGiveBack", Phase::GiveBack, Loss::NameDropped},
};

// The messages the daemon may log on the way through these faults; which of them come
// depends on the moment. Anything else (a failed stop, a failed update, a watcher failure)
// is a fault of its own.
const std::regex kExpectedMessages(
    "LED daemon started|Original Velto behavior enabled|LED controller acquired|"
    "LED controller lost|LED daemon stopping|"
    "failed to create LED controller: borrow TOH I2C access from Symbiosis: [^\n]+|"
    "failed to create LED controller: symbiosis became unavailable during LED initialization|"
    "failed to release LED controller: [^\n]+");

class LenderFaultTest : public FaultFixture,
                        public ::testing::WithParamInterface<std::tuple<LenderFault, int>> {
  protected:
    const LenderFault& fault() const { return std::get<0>(GetParam()); }

    void LoseLender() {
        if (fault().loss == Loss::Killed) {
            KillLender();
        } else {
            ASSERT_TRUE(lender().ReleaseName());
        }
    }

    void BringLenderBack() {
        if (fault().loss == Loss::Killed) {
            ASSERT_NO_FATAL_FAILURE(StartNewLender());
        } else {
            ASSERT_TRUE(lender().AcquireName());
        }
    }

    void Pause(std::chrono::microseconds low, std::chrono::microseconds high) {
        std::this_thread::sleep_for(timing().Between(low, high));
    }
};

TEST_P(LenderFaultTest, EveryLoanIsGivenBackOnceAndTheDaemonBorrowsAgain) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    sim::FakeLendingService& first = lender();

    switch (fault().phase) {
        case Phase::Borrow:
            // The answer may leave before the loss or be lost with it.
            first.SetBorrowDelay(timing().Between(0us, 50ms));
            manager().SetActiveState(std::string(kStopped));
            ASSERT_TRUE(first.WaitForBorrows(1, kHangGuard));
            Pause(0us, 100ms);
            ASSERT_NO_FATAL_FAILURE(LoseLender());
            break;
        case Phase::AnimationSetUp: {
            std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
            ASSERT_NE(chip, nullptr);
            ASSERT_EQ(calls().EmitStatus(kCallPath, sim::FakeVoiceCallService::kIncoming), 0);
            // The set-up has begun; it lasts a little over its 200 ms pause.
            ASSERT_TRUE(chip->WaitForWrites(2, kHangGuard));
            Pause(0us, 250ms);
            ASSERT_NO_FATAL_FAILURE(LoseLender());
            break;
        }
        case Phase::GiveBack: {
            std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
            ASSERT_NE(chip, nullptr);
            first.SetGiveBackDelay(timing().Between(0us, 50ms));
            manager().SetActiveState(std::string(kRunning));
            ASSERT_TRUE(first.WaitForGiveBacks(1, kHangGuard));
            Pause(0us, 100ms);
            ASSERT_NO_FATAL_FAILURE(LoseLender());
            break;
        }
    }
    // Whatever the daemon got from the service that went, it lets go of. The give-back is
    // addressed to the service's name: the service comes back only once it has been sent,
    // or the new one would receive a give-back of a loan it never made.
    for (const std::shared_ptr<sim::ChipEmulator>& chip : first.Chips()) {
        ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard)) << "a descriptor stayed open";
    }
    ASSERT_NO_FATAL_FAILURE(WaitUntilNoLoanOutstanding());

    const size_t chips_before_return = first.Chips().size();
    ASSERT_NO_FATAL_FAILURE(BringLenderBack());
    sim::FakeLendingService& back = lender();
    const size_t judged_from = &back == &first ? chips_before_return : 0;
    if (fault().phase == Phase::GiveBack) {
        manager().SetActiveState(std::string(kStopped));
    }
    ASSERT_TRUE(back.WaitForLoans(judged_from + 1, kHangGuard)) << "no borrow after the return";
    std::shared_ptr<sim::ChipEmulator> chip = back.chip();
    ASSERT_TRUE(chip->WaitForWrites(1, kHangGuard)) << "the new loan got no switch-off";

    ASSERT_NO_FATAL_FAILURE(ExpectOrderlyExitAfter(SIGTERM));
    ExpectSwitchedOffAndClosed(*chip);
    ExpectEveryLoanGivenBackOnce();
    EXPECT_EQ(back.LoanProblems(judged_from), "");
    for (const sim::GiveBack& g : first.GiveBackRecords()) {
        EXPECT_TRUE(g.closed_before) << "a give-back came while the descriptor was open";
    }
    ExpectOnlyMessages(kExpectedMessages);
}

INSTANTIATE_TEST_SUITE_P(Faults, LenderFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kLenderFaults),
                                            ::testing::Range(0, kRepeats)),
                         [](const ::testing::TestParamInfo<std::tuple<LenderFault, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
