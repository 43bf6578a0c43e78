/*
 * Tests StopSignals, which binds SIGINT, SIGTERM and SIGQUIT to a context derived from a parent.
 * The first of these signals cancels the context and later ones are absorbed. Release or
 * destruction restores the default dispositions and gives back every fd the binding opened. Only
 * one binding may exist at a time, even when two threads bind at once, and binding works again
 * once the old one is released or destroyed. Signals are sent to this process with kill, and leaks
 * are checked by counting the /proc/self/fd and /proc/self/task entries.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/stop_signals.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// Any fd the directory iteration itself opens is counted alike in every call, so only differences
// between counts mean anything.
int OpenFds() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

bool HasDefaultDisposition(int signo) {
    struct sigaction action {};
    // A null new action reads the current disposition without changing it.
    sigaction(signo, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// Returns null after recording a failure, so callers must ASSERT_NE before using the result.
std::unique_ptr<StopSignals> MustBind(const Context& parent) {
    auto bound = StopSignals::Bind(parent);
    if (!bound) {
        ADD_FAILURE() << bound.error().Text();
        return nullptr;
    }
    return std::move(*bound);
}

TEST(BaseStopSignalsTest, FirstSignalCancelsAndLaterOnesAreAbsorbed) {
    for (const int first : kStopSignals) {
        SCOPED_TRACE(strsignal(first));
        auto signals = MustBind(Context::Background());
        ASSERT_NE(signals, nullptr);
        const Context ctx = signals->context();
        EXPECT_EQ(ctx.Err(), std::nullopt);

        ASSERT_EQ(kill(getpid(), first), 0);
        // Cancellation arrives asynchronously after kill, so it is waited for instead of checked
        // at once.
        ASSERT_TRUE(ctx.Done().WaitFor(5s));
        EXPECT_EQ(ctx.Err(), Canceled());

        // The process lives on through more of them.
        for (const int again : kStopSignals) {
            // Had these restored the default action, the test process itself would die here.
            ASSERT_EQ(kill(getpid(), again), 0);
        }
        signals->Release();
        EXPECT_EQ(ctx.Err(), Canceled());
    }
}

TEST(BaseStopSignalsTest, ContextEndsWithItsParent) {
    auto [parent, cancel] = WithCancel(Context::Background());
    auto signals = MustBind(parent);
    ASSERT_NE(signals, nullptr);
    cancel();
    // Cancelling the parent ends the bound context at once; no wait is needed.
    EXPECT_EQ(signals->context().Err(), Canceled());
}

TEST(BaseStopSignalsTest, ReleaseRestoresDefaultsAndClosesItsFds) {
    const struct {
        const char* name;
        void (*release)(std::unique_ptr<StopSignals>&);
    } cases[] = {
        {"Release", [](std::unique_ptr<StopSignals>& s) { s->Release(); }},
        {"Release twice, then destroy",
         [](std::unique_ptr<StopSignals>& s) {
             s->Release();
             s->Release();
             s.reset();
         }},
        {"destroy", [](std::unique_ptr<StopSignals>& s) { s.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before Bind, so an equal count after the release shows the binding closed
        // everything it opened.
        const int fds_before = OpenFds();
        auto signals = MustBind(Context::Background());
        ASSERT_NE(signals, nullptr);
        for (const int signo : kStopSignals) {
            EXPECT_FALSE(HasDefaultDisposition(signo)) << strsignal(signo);
        }
        c.release(signals);
        for (const int signo : kStopSignals) {
            EXPECT_TRUE(HasDefaultDisposition(signo)) << strsignal(signo);
        }
        EXPECT_EQ(OpenFds(), fds_before);
    }
}

TEST(BaseStopSignalsTest, RefusesASecondBinding) {
    auto first = MustBind(Context::Background());
    ASSERT_NE(first, nullptr);
    // `first` is still alive, so this Bind must fail with the fixed text.
    const auto second = StopSignals::Bind(Context::Background());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "bind stop signals: already bound");
}

TEST(BaseStopSignalsTest, BindsAgainAfterARelease) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto signals = MustBind(Context::Background());
        ASSERT_NE(signals, nullptr);
        // Each round's binding is destroyed at the end of the iteration, so the next Bind must
        // succeed, and every SIGTERM here must be absorbed.
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(signals->context().Done().WaitFor(5s));
        EXPECT_EQ(signals->context().Err(), Canceled());
    }
}

// Two threads binding at the same moment: exactly one of them gets it.
TEST(BaseStopSignalsTest, OfTwoConcurrentBindsOneWins) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // Both threads leave the latch together, so their Bind calls race. The inner scope joins
        // them before the results are read.
        std::latch start(2);
        std::unique_ptr<StopSignals> won[2];
        std::string refused[2];
        {
            std::vector<std::jthread> binders;
            for (int i = 0; i < 2; ++i) {
                binders.emplace_back([&, i] {
                    start.arrive_and_wait();
                    auto bound = StopSignals::Bind(Context::Background());
                    if (bound) {
                        won[i] = std::move(*bound);
                    } else {
                        refused[i] = bound.error().Text();
                    }
                });
            }
        }
        ASSERT_EQ((won[0] != nullptr) + (won[1] != nullptr), 1);
        // The winner leaves its string empty, so the concatenation is exactly the loser's message.
        EXPECT_EQ(refused[0] + refused[1], "bind stop signals: already bound");
    }
}

std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// The reader thread runs the callbacks of the context when a signal ends it;
// one of them may release the binding or destroy it. The reader must not join
// itself nor touch the freed binding, and must still end, closing the pipe.
TEST(BaseStopSignalsTest, ACallbackTheSignalRunsMayReleaseOrDestroyTheBinding) {
    const struct {
        const char* name;
        bool destroy;  // else Release()
    } cases[] = {{"release", false}, {"destroy", true}};
    std::thread([] {}).join();  // the sanitizers' helper thread, if any, comes now
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fds_before = OpenFds();
        const std::set<std::string> threads_before = ThreadIds();
        auto signals = MustBind(Context::Background());
        ASSERT_NE(signals, nullptr);
        // The callback may reset `held`, so it reaches the binding through this raw pointer, which
        // it uses only in the release case.
        StopSignals* const raw = signals.get();
        std::unique_ptr<StopSignals> held = std::move(signals);
        Event ran;
        const auto reg = raw->context().OnDone([&] {
            if (c.destroy) {
                held.reset();
            } else {
                raw->Release();
            }
            ran.Fire();
        });
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(ran.WaitFor(5s));
        for (const int signo : kStopSignals) {
            EXPECT_TRUE(HasDefaultDisposition(signo)) << strsignal(signo);
        }
        // The reader thread ends and closes its fds only after the callback returns, so both are
        // polled for up to five seconds.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while ((ThreadIds() != threads_before || OpenFds() != fds_before) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(ThreadIds(), threads_before) << "the reader thread lives on";
        EXPECT_EQ(OpenFds(), fds_before);
        // In the release case this destroys the released binding; in the destroy case `held` is
        // already empty.
        held.reset();
        // Bound again at once: the released binding is gone for good.
        EXPECT_NE(MustBind(Context::Background()), nullptr);
    }
}

TEST(BaseStopSignalsDeathTest, SignalAfterReleaseEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started process, rather than forking
    // this multithreaded one as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After Release the default action applies, so SIGTERM must kill the child; any stderr output
    // is accepted.
    EXPECT_EXIT(
        {
            auto signals = MustBind(Context::Background());
            signals->Release();
            kill(getpid(), SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace base
