// A message bus daemon dying under the daemon, while it holds the LEDs and while it does
// not. Either way its availability watcher ends with the bus, and the daemon exits with
// status 0 on its own. With the system bus gone the lending service is out of reach, so no
// give-back can be sent; the descriptor is closed all the same. With the session bus gone
// the loan is given back as in any orderly exit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "process/fault_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kCallPath[] = "/calls/active0";
constexpr int kRepeats = 2;
// The chip writes of one acquisition with a ringing call: the switch-off that starting the
// call-status service writes, then the 20 writes of the call pattern's set-up.
constexpr size_t kAcquiredAndRinging = 21;

enum class Bus { System, Session };

struct BusDeath {
    const char* name;
    Bus bus;
    bool holding;
};

void PrintTo(const BusDeath& c, std::ostream* os) {
    *os << c.name;
}

const BusDeath kBusDeaths[] = {
    {"SystemBusWhileHolding", Bus::System, true},
    {"SystemBusWhileNotHolding", Bus::System, false},
    {"SessionBusWhileHolding", Bus::Session, true},
    {"SessionBusWhileNotHolding", Bus::Session, false},
};

class BusDeathTest : public FaultFixture,
                     public ::testing::WithParamInterface<std::tuple<BusDeath, int>> {
  protected:
    const BusDeath& death() const { return std::get<0>(GetParam()); }
    sim::TestBus& dying() { return death().bus == Bus::System ? system() : session(); }
    const char* watcher_end() const {
        return death().bus == Bus::System
                   ? "availability watcher failed: Symbiosis signal channel closed"
                   : "availability watcher failed: session-bus signal channel closed";
    }
};

TEST_P(BusDeathTest, TheDaemonLetsGoOfTheLoanAndExitsWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip;
    if (death().holding) {
        chip = StopStockUnitAndAcquire();
        ASSERT_NE(chip, nullptr);
        // Ringing, so that the bus may die in the middle of the chip's set-up or after it.
        ASSERT_EQ(calls().EmitStatus(kCallPath, sim::FakeVoiceCallService::kIncoming), 0);
        ASSERT_TRUE(chip->WaitForWrites(2, kHangGuard));
    }
    std::this_thread::sleep_for(timing().Between(0us, 300ms));

    dying().Kill();
    std::optional<int> status = daemon().WaitExit(kHangGuard);
    ASSERT_TRUE(status) << "the daemon did not end with its bus";
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    std::vector<std::string> messages = daemon().Messages();
    EXPECT_THAT(messages, Contains(watcher_end()));

    if (!death().holding) {
        EXPECT_THAT(messages, ElementsAre("LED daemon started", "Original Velto behavior enabled",
                                          watcher_end()));
        EXPECT_EQ(lender().Borrows(), 0u);
        return;
    }

    ASSERT_TRUE(chip->WaitForPeerClosed(kHangGuard)) << "the descriptor stayed open";
    std::vector<std::pair<uint8_t, uint8_t>> writes = chip->WritePairs();
    if (death().bus == Bus::Session) {
        // The system bus still stands: the exit steps switch off and give back.
        ExpectSwitchedOffAndClosed(*chip);
        EXPECT_EQ(writes.size(), kAcquiredAndRinging + 1);
        EXPECT_EQ(lender().LoanProblems(), "");
        ExpectEveryLoanGivenBackOnce();
        // The voice-call subscription can't be removed from the dead bus.
        ExpectOnlyMessages(
            std::regex("LED daemon started|Original Velto behavior enabled|"
                       "LED controller acquired|" +
                       std::string(watcher_end()) + "|failed to remove voice call match: [^\n]+"));
        return;
    }
    // The monitor's loss and the watcher's end come together, and the loop takes either
    // first. After the loss the controller is released, which leaves the LEDs as they are;
    // otherwise the exit steps switch them off. The give-back fails on the dead bus.
    const bool lost = std::ranges::find(messages, "LED controller lost") != messages.end();
    if (lost) {
        EXPECT_EQ(writes.size(), kAcquiredAndRinging) << "a release writes nothing";
    } else {
        ExpectSwitchedOffAndClosed(*chip);
        EXPECT_EQ(writes.size(), kAcquiredAndRinging + 1);
    }
    EXPECT_THAT(messages, Contains(HasSubstr("failed to release LED controller: ")));
    EXPECT_EQ(lender().GiveBacks(), 0u);
    ExpectOnlyMessages(
        std::regex("LED daemon started|Original Velto behavior enabled|"
                   "LED controller acquired|LED controller lost|" +
                   std::string(watcher_end()) + "|failed to release LED controller: [^\n]+"));
}

INSTANTIATE_TEST_SUITE_P(Deaths, BusDeathTest,
                         ::testing::Combine(::testing::ValuesIn(kBusDeaths),
                                            ::testing::Range(0, kRepeats)),
                         [](const ::testing::TestParamInfo<std::tuple<BusDeath, int>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
