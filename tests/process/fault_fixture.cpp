/*
 * Supplies what the fault tests share: a seeded generator of delays and choices, counts of a
 * process's descriptors and threads read from /proc, a check of borrow and give-back order over
 * the calls and errors a bus monitor saw, and the checks a fault case ends with. SetUp must run
 * before the checks: it opens the trace that names the seed and starts the system-bus monitor
 * whose messages GiveBackProblems reads. ExpectEveryLoanGivenBackOnce and
 * WaitUntilNoLoanOutstanding both judge loans by whether that function's text is empty.
 */
#include "process/fault_fixture.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

constexpr char kSeedVariable[] = "TOH_FAULT_SEED";

// A set variable is read as a decimal number. Otherwise the test's "suite.name" is hashed, so each
// case, and each parameter of a parameterized case, gets a seed of its own that stays the same
// from run to run of one build. This needs a running test, since the fixture builds FaultTiming
// inside one.
std::uint64_t ChooseSeed() {
    if (const char* chosen = std::getenv(kSeedVariable)) {
        return std::strtoull(chosen, nullptr, 10);
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::hash<std::string>{}(std::string(test->test_suite_name()) + "." + test->name());
}

// Any error gives nullopt rather than a partial count, including one from a directory that
// vanishes mid-walk. The iterator leaves out "." and "..".
std::optional<size_t> CountEntries(const std::string& dir) {
    std::error_code ec;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
    }
    if (ec) {
        return std::nullopt;
    }
    return count;
}

}  // namespace

// engine_ can take seed_ only because seed_ is declared first and so is set first.
FaultTiming::FaultTiming() : seed_(ChooseSeed()), engine_(seed_) {}

std::chrono::microseconds FaultTiming::Between(std::chrono::microseconds low,
                                               std::chrono::microseconds high) {
    // Both ends can be drawn, so low must not exceed high; for example, 0us to 50ms draws from 0
    // to 50000 microseconds.
    std::uniform_int_distribution<std::int64_t> pick(low.count(), high.count());
    return std::chrono::microseconds(pick(engine_));
}

int FaultTiming::Pick(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(engine_);
}

// The two directories are read one after the other, so the pair is not a single snapshot. If
// either one is gone, as after the process exits, the result is nullopt.
std::optional<ProcessResources> CountResources(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::optional<size_t> descriptors = CountEntries(proc + "/fd");
    std::optional<size_t> threads = CountEntries(proc + "/task");
    if (!descriptors || !threads) {
        return std::nullopt;
    }
    return ProcessResources{*descriptors, *threads};
}

std::optional<ProcessResources> WaitForResourcesWithin(pid_t pid, const ProcessResources& limit,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<ProcessResources> now = CountResources(pid);
        // There is always at least one count. The deadline is checked only after counting, so a
        // count still above limit is returned as it stands.
        if (!now || (now->descriptors <= limit.descriptors && now->threads <= limit.threads) ||
            std::chrono::steady_clock::now() >= deadline) {
            return now;
        }
        // /proc offers nothing to wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string GiveBackProblems(const std::vector<sim::BusMessage>& messages) {
    using sim::BusMessage;
    // The borrows that were answered with an error, by (caller, serial).
    std::set<std::pair<std::string, uint64_t>> refused;
    // A refused borrow matches its error because the error's destination and reply_cookie are the
    // borrow's sender and cookie.
    for (const BusMessage& m : messages) {
        if (m.type == BusMessage::Type::Error) {
            refused.insert({m.destination, m.reply_cookie});
        }
    }
    std::ostringstream out;
    bool outstanding = false;
    size_t loans = 0;
    // As an example, two borrows with no give-back between them give "loan 2 was asked for while
    // loan 1 was not given back". A give-back before any loan reports "after loan 0".
    for (const BusMessage& m : messages) {
        if (m.type != BusMessage::Type::MethodCall) {
            continue;
        }
        // A refused borrow is skipped entirely: it is not counted and leaves outstanding as it
        // was.
        if (m.member == sim::kBorrowMember && !refused.contains({m.sender, m.cookie})) {
            ++loans;
            if (outstanding) {
                out << "loan " << loans << " was asked for while loan " << loans - 1
                    << " was not given back\n";
            }
            outstanding = true;
        } else if (m.member == sim::kGiveBackMember) {
            if (!outstanding) {
                out << "a give-back was sent with no loan outstanding (after loan " << loans
                    << ")\n";
            }
            outstanding = false;
        }
    }
    if (outstanding) {
        out << "loan " << loans << " was never given back\n";
    }
    return out.str();
}

void FaultFixture::SetUp() {
    // The trace is created before the base SetUp, so failures there also carry the seed. It lives
    // as long as the fixture.
    seed_trace_ = std::make_unique<::testing::ScopedTrace>(
        __FILE__, __LINE__,
        "timing seed " + std::to_string(timing_.seed()) + " (" + kSeedVariable + "=" +
            std::to_string(timing_.seed()) + " replays it)");
    DaemonFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so the check is needed here
    // to avoid starting a monitor on a broken start.
    if (HasFatalFailure()) {
        return;
    }
    std::string error;
    // Calls and errors only: a monitor that saw the loans' answers would hold copies of
    // their descriptors for a while, and the lender could not tell when the daemon closed its.
    system_monitor_ =
        sim::BusMonitor::Start(system().address(), {"type='method_call'", "type='error'"}, &error);
    ASSERT_NE(system_monitor_, nullptr) << "system bus monitor: " << error;
}

void FaultFixture::ExpectOrderlyExitAfter(int signal) {
    ASSERT_TRUE(daemon().Signal(signal)) << "could not send signal " << signal;
    const auto sent = std::chrono::steady_clock::now();
    // The second, longer wait tells a late exit from a hang. The log is shown in both cases.
    std::optional<int> status = daemon().WaitExit(kExitDeadline);
    if (!status) {
        // Whether it was late or hung, and what it was doing, is what finds the cause.
        status = daemon().WaitExit(kHangGuard);
        std::string log;
        for (const std::string& line : daemon().Lines()) {
            log += "  " + line + "\n";
        }
        FAIL() << "the daemon still ran " << kExitDeadline.count() << " ms after signal " << signal
               << "; "
               << (status
                       ? "it exited after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - sent)
                                                .count()) +
                             " ms"
                       : std::string("it never exited"))
               << "\nits log:\n"
               << log;
    }
    // This is reached only with a status, because FAIL() returns first.
    EXPECT_EQ(sim::DescribeWaitStatus(*status), "exit status 0");
}

void FaultFixture::ExpectSwitchedOffAndClosed(const sim::ChipEmulator& chip) {
    ASSERT_TRUE(chip.WaitForPeerClosed(kHangGuard)) << "the daemon kept the descriptor open";
    std::vector<std::pair<uint8_t, uint8_t>> writes = chip.WritePairs();
    ASSERT_FALSE(writes.empty()) << "nothing was written";
    EXPECT_EQ(writes.back(), (std::pair<uint8_t, uint8_t>{0x30, 0x00}))
        << "the last write did not switch the LEDs off";
    EXPECT_EQ(chip.Register(0x30), 0);
    EXPECT_EQ(chip.Malformed().size(), 0u);
}

void FaultFixture::ExpectEveryLoanGivenBackOnce() {
    EXPECT_EQ(GiveBackProblems(system_monitor_->Messages()), "");
}

void FaultFixture::WaitUntilNoLoanOutstanding() {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    // The monitor offers a wait for one message, not for the absence of one.
    while (GiveBackProblems(system_monitor_->Messages()) != "") {
        if (std::chrono::steady_clock::now() >= deadline) {
            FAIL() << "a loan stays outstanding: " << GiveBackProblems(system_monitor_->Messages());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void FaultFixture::ExpectOnlyMessages(const std::regex& allowed) {
    // Each message that does not match gets its own failure. regex_match needs the whole message
    // to match.
    for (const std::string& message : daemon().Messages()) {
        EXPECT_TRUE(std::regex_match(message, allowed)) << "unexpected message: " << message;
    }
}
