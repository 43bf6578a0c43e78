// Stop signals at moments the daemon does not choose: at a random moment of a short
// scripted run (the stock unit stops, a call rings and ends), and a second signal at a
// random moment of the exit steps. Whatever the moment, the daemon exits with status 0
// within its deadline, the LEDs it holds are switched off first, and every loan is given
// back once after its descriptor was closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process/fault_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::SizeIs;

constexpr char kCallPath[] = "/calls/active0";
// The moments are spread over a little more than the script lasts.
constexpr std::chrono::milliseconds kScriptSpan = 450ms;
constexpr int kMoments = 25;  // per signal

std::string SignalName(int signal) {
    return std::string("SIG") + ::sigabbrev_np(signal);
}

// The time left of the exit deadline that began at `signalled`.
std::chrono::milliseconds DeadlineLeft(Clock::time_point signalled) {
    auto left = kExitDeadline -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    return std::max(left, 0ms);
}

class SignalMomentTest : public FaultFixture,
                         public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SignalMomentTest, TheDaemonStopsInOrderWhateverItWasDoing) {
    const int signal = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartDaemon());

    const std::chrono::microseconds moment = timing().Between(0us, kScriptSpan);
    const Clock::time_point start = Clock::now();
    Clock::time_point signalled;
    bool sent = false;
    std::thread signaller([&] {
        std::this_thread::sleep_until(start + moment);
        signalled = Clock::now();
        sent = daemon().Signal(signal);
    });
    // The script goes on whatever the daemon does; its steps can't fail.
    manager().SetActiveState(std::string(kStopped));
    std::this_thread::sleep_for(100ms);
    calls().EmitStatus(kCallPath, sim::FakeVoiceCallService::kIncoming);
    std::this_thread::sleep_for(250ms);
    calls().EmitStatus(kCallPath, sim::FakeVoiceCallService::kDisconnected);
    signaller.join();
    ASSERT_TRUE(sent);

    std::optional<int> status = daemon().WaitExit(DeadlineLeft(signalled));
    ASSERT_TRUE(status) << "the daemon still runs " << kExitDeadline.count() << " ms after "
                        << SignalName(signal) << " at " << moment.count() << " us";
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    if (lender().Loans() > 0) {
        ExpectSwitchedOffAndClosed(*lender().chip());
    }
    ExpectOnlyMessages(
        std::regex("LED daemon started|Original Velto behavior enabled|"
                   "LED controller acquired|LED daemon stopping"));
}

INSTANTIATE_TEST_SUITE_P(Moments, SignalMomentTest,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT),
                                            ::testing::Range(0, kMoments)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return SignalName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

struct SignalPair {
    int first;
    int second;
};

void PrintTo(const SignalPair& c, std::ostream* os) {
    *os << SignalName(c.first) << " then " << SignalName(c.second);
}

constexpr int kSecondSignalRepeats = 3;

class SecondSignalTest : public FaultFixture,
                         public ::testing::WithParamInterface<std::tuple<SignalPair, int>> {};

// The give-back is answered late but within its deadline, and the second signal comes
// before that answer: so it always falls inside the exit steps, before the binding is let
// go (after that, a signal has its default effect again).
TEST_P(SecondSignalTest, DoesNotCutTheExitStepsShort) {
    const SignalPair& pair = std::get<0>(GetParam());
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    std::shared_ptr<sim::ChipEmulator> chip = StopStockUnitAndAcquire();
    ASSERT_NE(chip, nullptr);
    const std::chrono::microseconds answer = timing().Between(300ms, 1s);
    lender().SetGiveBackDelay(answer);

    const Clock::time_point signalled = Clock::now();
    ASSERT_TRUE(daemon().Signal(pair.first));
    std::this_thread::sleep_for(timing().Between(0us, answer - 50ms));
    ASSERT_TRUE(daemon().Signal(pair.second));

    std::optional<int> status = daemon().WaitExit(DeadlineLeft(signalled));
    ASSERT_TRUE(status) << "the daemon still runs " << kExitDeadline.count() << " ms after "
                        << SignalName(pair.first);
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
    ExpectSwitchedOffAndClosed(*chip);
    ASSERT_THAT(lender().GiveBackRecords(), SizeIs(1));
    EXPECT_FALSE(lender().GiveBackRecords()[0].failed);
    EXPECT_EQ(lender().LoanProblems(), "");
    ExpectEveryLoanGivenBackOnce();
    EXPECT_THAT(MessagesBesideStopping(),
                ElementsAre("LED daemon started", "Original Velto behavior enabled",
                            "LED controller acquired"))
        << "the give-back was answered in time";
}

const SignalPair kSignalPairs[] = {
    {SIGTERM, SIGTERM},
    {SIGTERM, SIGINT},
    {SIGINT, SIGQUIT},
};

INSTANTIATE_TEST_SUITE_P(Pairs, SecondSignalTest,
                         ::testing::Combine(::testing::ValuesIn(kSignalPairs),
                                            ::testing::Range(0, kSecondSignalRepeats)),
                         [](const ::testing::TestParamInfo<std::tuple<SignalPair, int>>& info) {
                             const SignalPair& pair = std::get<0>(info.param);
                             return SignalName(pair.first) + "Then" + SignalName(pair.second) +
                                    "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
