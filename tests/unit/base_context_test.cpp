/*
 * Tests the context tree. Background() never ends. WithCancel, WithTimeout and WithDeadline derive
 * children that end when cancelled, when their deadline passes, or when an ancestor ends, and they
 * keep the first reason they were given. Done is an event that fires at the end, and OnDone
 * registers callbacks whose lifetime is bound to the returned Registration. Together, EndedWith
 * and Live check that Err and Done agree in every test, and several tests use threads to check
 * that ending happens exactly once and in a visible order.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>


#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timer.h"
#include "base_thread_state.h"
#include "base_timer_gate.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True if ctx has ended with exactly `reason`.
::testing::AssertionResult EndedWith(const Context& ctx, const Error& reason) {
    // Err gives the reason once the context has ended, and nothing while it is live.
    const MaybeError err = ctx.Err();
    if (!err) {
        return ::testing::AssertionFailure() << "still live";
    }
    if (!(*err == reason)) {
        return ::testing::AssertionFailure() << "ended with \"" << err->Text() << "\"";
    }
    // A reason without a fired Done would mean waiters on Done never wake, so both are required.
    if (!ctx.Done().Fired()) {
        return ::testing::AssertionFailure() << "has a reason but Done has not fired";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Live(const Context& ctx) {
    if (const MaybeError err = ctx.Err()) {
        return ::testing::AssertionFailure() << "ended with \"" << err->Text() << "\"";
    }
    // The reverse mismatch: Done fired but Err still empty.
    if (ctx.Done().Fired()) {
        return ::testing::AssertionFailure() << "Done fired without a reason";
    }
    return ::testing::AssertionSuccess();
}

TEST(BaseContextTest, BackgroundNeverEnds) {
    const Context bg = Context::Background();
    EXPECT_TRUE(Live(bg));
    // Two separate Background() calls must hand back an equal Done, so Background contexts share
    // one event.
    EXPECT_EQ(bg.Done(), Context::Background().Done());

    int runs = 0;
    // The registration stays alive until the end of the test, so the callback would run if bg ever
    // ended.
    const auto reg = bg.OnDone([&] { ++runs; });
    // Cancelling a derived context must not reach up to its parent.
    auto [child, cancel] = WithCancel(bg);
    cancel();
    EXPECT_TRUE(Live(bg));
    EXPECT_EQ(runs, 0);
}

TEST(BaseContextTest, CancelEndsWithCanceledOnce) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A copy sees the same state as the original, so cancelling one ends both.
    const Context copy = ctx;
    EXPECT_TRUE(Live(ctx));
    cancel();
    EXPECT_TRUE(EndedWith(ctx, Canceled()));
    EXPECT_TRUE(EndedWith(copy, Canceled()));
    // A second cancel does nothing: the reason stays Canceled and nothing fires again.
    cancel();
    EXPECT_TRUE(EndedWith(ctx, Canceled()));
}

// root ── child ── grandchild
//     └── sibling
struct Tree {
    // Members are initialised in declaration order, so each parent exists before the WithCancel
    // that derives from it.
    std::pair<Context, CancelFunc> root = WithCancel(Context::Background());
    std::pair<Context, CancelFunc> child = WithCancel(root.first);
    std::pair<Context, CancelFunc> grandchild = WithCancel(child.first);
    std::pair<Context, CancelFunc> sibling = WithCancel(root.first);
};

TEST(BaseContextTest, CancellingANodeEndsItsSubtreeOnly) {
    using Node = std::pair<Context, CancelFunc> Tree::*;
    const struct {
        const char* name;
        Node cancelled;
        std::vector<Node> ended;
        std::vector<Node> live;
    } cases[] = {
        {"root", &Tree::root, {&Tree::root, &Tree::child, &Tree::grandchild, &Tree::sibling}, {}},
        {"child", &Tree::child, {&Tree::child, &Tree::grandchild}, {&Tree::root, &Tree::sibling}},
        {"grandchild",
         &Tree::grandchild,
         {&Tree::grandchild},
         {&Tree::root, &Tree::child, &Tree::sibling}},
        {"sibling",
         &Tree::sibling,
         {&Tree::sibling},
         {&Tree::root, &Tree::child, &Tree::grandchild}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so one case's cancel cannot leak into the next.
        Tree tree;
        (tree.*c.cancelled).second();
        for (const Node node : c.ended) {
            EXPECT_TRUE(EndedWith((tree.*node).first, Canceled()));
        }
        for (const Node node : c.live) {
            EXPECT_TRUE(Live((tree.*node).first));
        }
    }
}

TEST(BaseContextTest, DescendantsEndWithTheAncestorsReason) {
    auto [root, cancel_root] = WithTimeout(Context::Background(), 1ms);
    auto [child, cancel_child] = WithCancel(root);
    // The grandchild's own one-hour deadline is far later than the root's 1ms, so it can only end
    // through the root and must carry the root's reason.
    auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
    // The 5s bound turns a hang into a failure instead of a blocked test run.
    ASSERT_TRUE(grandchild.Done().WaitFor(5s));
    EXPECT_TRUE(EndedWith(root, DeadlineExceeded()));
    EXPECT_TRUE(EndedWith(child, DeadlineExceeded()));
    EXPECT_TRUE(EndedWith(grandchild, DeadlineExceeded()));
}

TEST(BaseContextTest, TimeoutEndsWithDeadlineExceeded) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    ASSERT_TRUE(ctx.Done().WaitFor(5s));
    EXPECT_TRUE(EndedWith(ctx, DeadlineExceeded()));
    // After the deadline has fired, cancel must not replace DeadlineExceeded with Canceled.
    cancel();  // too late to change the reason
    EXPECT_TRUE(EndedWith(ctx, DeadlineExceeded()));
}

TEST(BaseContextTest, DeadlineAlreadyPassedEndsAtOnce) {
    const struct {
        const char* name;
        // The captureless lambdas in the table convert to this plain function pointer.
        std::pair<Context, CancelFunc> (*make)();
    } cases[] = {
        {"zero timeout", [] { return WithTimeout(Context::Background(), 0ns); }},
        {"negative timeout", [] { return WithTimeout(Context::Background(), -1s); }},
        {"deadline now", [] { return WithDeadline(Context::Background(), Clock::now()); }},
        {"deadline an hour ago",
         [] { return WithDeadline(Context::Background(), Clock::now() - 1h); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero, negative, current or past deadline must end the context inside the call itself,
        // with no wait.
        const auto [ctx, cancel] = c.make();
        EXPECT_TRUE(EndedWith(ctx, DeadlineExceeded()));
    }
}

TEST(BaseContextTest, CancelBeforeTheDeadlineKeepsCanceled) {
    test::TimerGate gate;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
    cancel();
    EXPECT_TRUE(EndedWith(ctx, Canceled()));
    gate.Open();
    // Once the deadline has surely passed, the reason is still the first one.
    const Timer later = Timer::After(2ms);
    ASSERT_TRUE(later.Done().WaitFor(5s));
    EXPECT_TRUE(EndedWith(ctx, Canceled()));
}

TEST(BaseContextTest, ChildOfAnEndedParentEndsAtOnce) {
    auto [cancelled, cancel] = WithCancel(Context::Background());
    cancel();
    // A deadline one second in the past ends the context at once, as the previous test checks.
    const auto [expired, unused] = WithDeadline(Context::Background(), Clock::now() - 1s);
    const struct {
        const char* name;
        Context parent;
        const Error& reason;
    } parents[] = {
        {"cancelled parent", cancelled, Canceled()},
        {"expired parent", expired, DeadlineExceeded()},
    };
    for (const auto& p : parents) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(EndedWith(WithCancel(p.parent).first, p.reason));
        EXPECT_TRUE(EndedWith(WithTimeout(p.parent, 1h).first, p.reason));
        // Two levels of derivation from an ended parent still end at once with the parent's
        // reason.
        EXPECT_TRUE(EndedWith(WithCancel(WithCancel(p.parent).first).first, p.reason));
    }
}

TEST(BaseContextTest, ChildKeepsAnEndedParentsReasonAfterItsOwnCancel) {
    // A 0ns timeout ends the parent at once, so it has already ended before the child's own
    // cancel.
    auto [parent, cancel_parent] = WithTimeout(Context::Background(), 0ns);
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
    EXPECT_TRUE(EndedWith(child, DeadlineExceeded()));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime, which replaces malloc (and mallinfo) there.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the allocator has handed out and not had back, process-wide.
std::size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer runtimes supply their own malloc, so glibc's mallinfo2 would not see their
    // allocations.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is glibc's count of bytes in allocated chunks that are still in use.
    return mallinfo2().uordblks;
#endif
}

// A long-lived parent (a daemon's root, say) sees many short-lived children:
// each one dropped must take all it holds along, its hook in the parent too,
// or the parent grows with every child it ever had.
TEST(BaseContextTest, DroppedChildrenUnhookFromTheirParent) {
    // Each loop pass creates a child and grandchild, and drops both together with their cancel
    // functions, at the end of the pass.
    constexpr int kChildren = 1000;
    auto [parent, cancel] = WithCancel(Context::Background());
    auto make_children = [&parent](int n) {
        for (int i = 0; i < n; ++i) {
            auto [child, cancel_child] = WithTimeout(parent, 1h);
            auto [grandchild, cancel_grandchild] = WithCancel(child);
        }
    };
    // The warm-up run keeps one-time allocations out of the measured window.
    make_children(10);  // the first use of the timer thread allocates for good
    const std::size_t before = AllocatedBytes();
    make_children(kChildren);
    // Allowing 8 bytes per child gives 8000 bytes for 1000 children, while a few hundred bytes
    // kept per child would add hundreds of kilobytes.
    const std::size_t after = AllocatedBytes();
    // A child kept alive costs a few hundred bytes; allow a few per child for
    // whatever else the process does meanwhile.
    EXPECT_LT(after, before + kChildren * 8) << (after - before) / kChildren << " bytes per child";
    // The parent must still end normally after all those children have been dropped.
    cancel();
    EXPECT_TRUE(EndedWith(parent, Canceled()));
}

TEST(BaseContextTest, ConcurrentCancelsEndTheTreeOnce) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(root);
    std::atomic<int> root_runs{0};
    std::atomic<int> child_runs{0};
    const auto root_reg = root.OnDone([&] { ++root_runs; });
    const auto child_reg = child.OnDone([&] { ++child_runs; });
    {
        // The jthreads join when this block closes, so every cancel has returned before the counts
        // are read.
        std::vector<std::jthread> cancellers;
        for (int i = 0; i < 4; ++i) {
            // Even indices cancel the root and odd ones cancel the child, so two threads race on
            // each node, and each callback must still run once.
            cancellers.emplace_back([&, i] { i % 2 == 0 ? cancel_root() : cancel_child(); });
        }
    }
    EXPECT_EQ(root_runs, 1);
    EXPECT_EQ(child_runs, 1);
    EXPECT_TRUE(EndedWith(root, Canceled()));
    // Both cancels give the same Canceled sentinel, so the test checks only that the child has
    // ended.
    EXPECT_TRUE(child.Err().has_value());
}

TEST(BaseContextOnDoneTest, RunsOnceOnTheEndingThread) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int runs = 0;
    std::thread::id ran_on;
    // The registration lives until the end of the test, so the callback stays armed.
    const auto reg = ctx.OnDone([&] {
        ++runs;
        ran_on = std::this_thread::get_id();
    });
    EXPECT_EQ(runs, 0);
    std::thread::id canceller_id;
    // The temporary jthread is joined right away, and the join makes its writes to runs, ran_on
    // and canceller_id visible here.
    std::jthread([&] {
        canceller_id = std::this_thread::get_id();
        cancel();
        cancel();
    }).join();
    EXPECT_EQ(runs, 1);
    // Callbacks run synchronously on the thread whose cancel ended the context, not on some other
    // thread.
    EXPECT_EQ(ran_on, canceller_id);
}

TEST(BaseContextOnDoneTest, RunsWhenEndedByAParentOrADeadline) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(Context::Background(), 1ms);
    std::atomic<int> child_runs{0};
    const Event timed_ran;
    const auto child_reg = child.OnDone([&] { ++child_runs; });
    const auto timed_reg = timed.OnDone([&] { timed_ran.Fire(); });
    cancel_parent();
    // The child is ended inside cancel_parent, so its callback has already run when cancel_parent
    // returns.
    EXPECT_EQ(child_runs, 1);
    // A deadline ends the context away from the test thread, so the callback signals through an
    // event that is waited on with a bound.
    EXPECT_TRUE(timed_ran.WaitFor(5s));
}

TEST(BaseContextOnDoneTest, RunsAtOnceOnThisThreadWhenAlreadyEnded) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    int runs = 0;
    std::thread::id ran_on;
    const auto reg = ctx.OnDone([&] {
        ++runs;
        ran_on = std::this_thread::get_id();
    });
    // OnDone on an ended context runs the callback before it returns, on the calling thread.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(BaseContextOnDoneTest, EveryCallbackRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<int> runs(5);
    // Every registration is kept alive in the vector, because dropping one would unregister its
    // callback.
    std::vector<Context::Registration> regs;
    for (int& r : runs) {
        regs.push_back(ctx.OnDone([&r] { ++r; }));
    }
    cancel();
    EXPECT_EQ(runs, std::vector<int>(5, 1));
}

TEST(BaseContextOnDoneTest, DestroyedRegistrationNeverRuns) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int runs = 0;
    {
        // The registration is destroyed when this block closes, before the cancel.
        const auto reg = ctx.OnDone([&] { ++runs; });
    }
    cancel();
    EXPECT_EQ(runs, 0);
}

TEST(BaseContextOnDoneTest, MovedRegistrationKeepsTheCallback) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int runs = 0;
    Context::Registration kept;
    {
        Context::Registration reg = ctx.OnDone([&] { ++runs; });
        // Moving hands the registration to kept, and destroying the moved-from object must not
        // unregister it.
        kept = std::move(reg);
    }
    cancel();
    EXPECT_EQ(runs, 1);
}

TEST(BaseContextOnDoneTest, DestroyingARegistrationWaitsForItsRunningCallback) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    const Event entered;
    const Event release;
    std::atomic<bool> finished{false};
    // A heap-held registration can be destroyed on another thread at a chosen moment with reset().
    auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
        entered.Fire();
        // This keeps the callback running inside the canceller thread until release fires.
        release.Wait();
        finished = true;
    }));
    std::jthread canceller([&] { cancel(); });
    ASSERT_TRUE(entered.WaitFor(5s));

    const Event destroyed;
    std::atomic<bool> finished_before_destroyed{false};
    // gettid gives the kernel thread id, which test::WaitUntilAsleep takes together with the
    // destroyed event.
    std::atomic<pid_t> tid{0};
    const Event started;
    std::jthread destroyer([&] {
        tid = gettid();
        started.Fire();
        reg.reset();
        // This is read right after reset returns, so it is true only if destruction waited for the
        // callback to finish.
        finished_before_destroyed = finished.load();
        destroyed.Fire();
    });
    started.Wait();
    test::WaitUntilAsleep(tid, destroyed);
    // While the callback is held on release, the destroyer must still be blocked inside reset.
    EXPECT_FALSE(destroyed.Fired()) << "the registration went while its callback still ran";

    release.Fire();
    ASSERT_TRUE(destroyed.WaitFor(5s));
    EXPECT_TRUE(finished_before_destroyed);
}

// Cancel() fires Done before it runs the callbacks that end children: a thread
// woken by Done must still get an ended child, and a callback run at once.
TEST(BaseContextTest, ChildMadeAfterSeeingDoneIsEndedAtOnce) {
    // The race between the canceller and this thread changes from round to round, so 200 rounds
    // cover more interleavings.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto [parent, cancel] = WithCancel(Context::Background());
        std::jthread canceller([cancel] { cancel(); });
        // This thread may wake as soon as Done fires, before the canceller has run the callbacks
        // that end children.
        parent.Done().Wait();

        auto [child, cancel_child] = WithCancel(parent);
        ASSERT_TRUE(EndedWith(child, Canceled()));
        std::atomic<bool> ran{false};
        const auto reg = parent.OnDone([&] { ran = true; });
        ASSERT_TRUE(ran) << "OnDone on an ended context did not run at once";
    }
}

// now() + the largest timeout overflows; it must mean "never", not the past.
TEST(BaseContextTest, LargestTimeoutNeverEnds) {
    // Adding nanoseconds::max() to now() overflows, and the context must still stay live.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
    EXPECT_TRUE(Live(ctx));
}

}  // namespace
}  // namespace base
