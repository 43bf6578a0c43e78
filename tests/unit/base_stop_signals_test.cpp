#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/stop_signals.h"

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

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
    sigaction(signo, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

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
        ASSERT_TRUE(ctx.Done().WaitFor(5s));
        EXPECT_EQ(ctx.Err(), Canceled());

        // The process lives on through more of them.
        for (const int again : kStopSignals) {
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
    const auto second = StopSignals::Bind(Context::Background());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Text(), "bind stop signals: already bound");
}

TEST(BaseStopSignalsTest, BindsAgainAfterARelease) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto signals = MustBind(Context::Background());
        ASSERT_NE(signals, nullptr);
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(signals->context().Done().WaitFor(5s));
        EXPECT_EQ(signals->context().Err(), Canceled());
    }
}

TEST(BaseStopSignalsDeathTest, SignalAfterReleaseEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
