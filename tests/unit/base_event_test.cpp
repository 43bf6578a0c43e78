/*
 * Tests Event, a one-shot signal. Copies are handles to the same shared state and compare equal.
 * Fire is idempotent and stays in effect, Wait blocks until the event fires, and WaitFor returns
 * whether it fired within a bound.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/event.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(BaseEventTest, StartsUnfired) {
    const Event e;
    EXPECT_FALSE(e.Fired());
    // WaitFor(0ns) only polls the current state.
    EXPECT_FALSE(e.WaitFor(0ns));
}

TEST(BaseEventTest, FiresOnceAndStaysFired) {
    const Event e;
    e.Fire();
    EXPECT_TRUE(e.Fired());
    e.Fire();  // idempotent
    EXPECT_TRUE(e.Fired());
    e.Wait();  // returns at once
    EXPECT_TRUE(e.WaitFor(0ns));
    EXPECT_TRUE(e.Fired());
}

TEST(BaseEventTest, CopiesShareOneEvent) {
    const Event a;
    // A copy shares the event, so firing it is seen through every other copy.
    const Event copy = a;
    const Event b;
    EXPECT_EQ(copy, a);
    EXPECT_NE(a, b);

    copy.Fire();
    EXPECT_TRUE(a.Fired());
    EXPECT_FALSE(b.Fired());
}

TEST(BaseEventTest, WaitForTimesOutOnAnUnfiredEvent) {
    const Event e;
    EXPECT_FALSE(e.WaitFor(10ms));
    EXPECT_FALSE(e.Fired());
}

TEST(BaseEventTest, WaitForReturnsTrueOnceFiredFromAnotherThread) {
    const Event e;
    // The lambda captures a copy of e, and that copy fires the same event that the test waits on.
    std::jthread firer([e] { e.Fire(); });
    EXPECT_TRUE(e.WaitFor(5s));
}

// A timeout too long to add to now() must not overflow into the past.
TEST(BaseEventTest, WaitForTakesTheLargestTimeout) {
    const Event e;
    std::jthread firer([e] { e.Fire(); });
    // nanoseconds::max() cannot be added to now() without overflow, and it must still wait and not
    // return false at once.
    EXPECT_TRUE(e.WaitFor(std::chrono::nanoseconds::max()));
}

TEST(BaseEventTest, FireWakesEveryWaiter) {
    const Event e;
    std::vector<Event> woke(4);
    std::vector<std::jthread> waiters;
    for (const Event& w : woke) {
        // Each waiter blocks on e and then fires its own event, so a fired w proves that the
        // waiter woke.
        waiters.emplace_back([e, w] {
            e.Wait();
            w.Fire();
        });
    }
    // Before e fires, no waiter can have passed its Wait.
    for (const Event& w : woke) {
        EXPECT_FALSE(w.Fired());
    }
    e.Fire();
    for (const Event& w : woke) {
        EXPECT_TRUE(w.WaitFor(5s));
    }
}

}  // namespace
}  // namespace base
