#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/select.h"
#include "base/timer.h"
#include "base/timer_service.h"
#include "base_timer_gate.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = TimerService::Clock;
using test::TimerGate;

TEST(BaseTimerTest, FiresAfterItsDuration) {
    const std::chrono::nanoseconds delays[] = {1ms, 0ms, -1s};
    for (const auto d : delays) {
        SCOPED_TRACE(testing::Message() << d.count() << "ns");
        const Timer timer = Timer::After(d);
        EXPECT_TRUE(timer.Done().WaitFor(5s));
    }
}

TEST(BaseTimerTest, DestroyedTimerNeverFires) {
    Event held;
    TimerGate gate;
    {
        const Timer timer = Timer::After(1ms);
        held = timer.Done();
    }
    // Timers fire in deadline order, so once a later one has fired the
    // destroyed one would have fired too.
    const Timer later = Timer::After(2ms);
    gate.Open();
    ASSERT_TRUE(later.Done().WaitFor(5s));
    EXPECT_FALSE(held.Fired());
}

TEST(BaseTimerTest, ReplacedTimerNeverFiresIntoItsWaiter) {
    TimerGate gate;
    Timer timer = Timer::After(1ms);
    const Event replaced = timer.Done();
    timer = Timer::After(1h);
    gate.Open();

    // The control fires only after the replaced timer's deadline has passed.
    const Event control;
    std::jthread controller([control] {
        const Timer marker = Timer::After(10ms);
        marker.Done().Wait();
        control.Fire();
    });
    const std::size_t index = Select(OnEvent(timer.Done(), [] {}), OnEvent(control, [] {}));
    EXPECT_EQ(index, 1u) << "the held timer fired before its hour was up";
    EXPECT_FALSE(replaced.Fired());
    EXPECT_FALSE(timer.Done().Fired());
}

TEST(BaseTimerTest, ManyTimersFireInDeadlineOrder) {
    std::vector<int> delays(20);  // in ms
    std::iota(delays.begin(), delays.end(), 1);
    std::shuffle(delays.begin(), delays.end(), std::mt19937(42));
    struct Made {
        // The deadline lies between these two.
        Clock::time_point earliest;
        Clock::time_point latest;
        Timer timer;
    };
    std::vector<Made> timers;
    for (const int d : delays) {
        const auto delay = std::chrono::milliseconds(d);
        const auto before = Clock::now();
        Timer timer = Timer::After(delay);
        timers.push_back({before + delay, Clock::now() + delay, std::move(timer)});
    }
    std::ranges::sort(timers, {}, &Made::earliest);
    for (const Made& t : timers) {
        ASSERT_TRUE(t.timer.Done().WaitFor(5s));
        // A slow machine may have blurred the order of timers made close together;
        // only those surely due earlier must have fired already.
        for (const Made& other : timers) {
            if (other.latest < t.earliest) {
                EXPECT_TRUE(other.timer.Done().Fired());
            }
        }
    }
}

// now() + the largest duration overflows; it must mean "never", not the past.
TEST(BaseTimerTest, LargestDurationNeverFires) {
    const Timer timer = Timer::After(std::chrono::nanoseconds::max());
    const Timer later = Timer::After(1ms);
    ASSERT_TRUE(later.Done().WaitFor(5s));
    EXPECT_FALSE(timer.Done().Fired());
}

// Records the entries of the timer service in the order they run.
class BaseTimerServiceTest : public ::testing::Test {
  protected:
    std::function<void()> Record(int label) {
        return [this, label] {
            std::lock_guard lock(mutex_);
            ran_.push_back(label);
        };
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        ran_.clear();
    }

    std::vector<int> Ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    // Waits until every entry scheduled before it that is due by `when` has run.
    static bool Flush(Clock::time_point when) {
        const Event flushed;
        auto handle = TimerService::Instance().Schedule(when, [flushed] { flushed.Fire(); });
        return flushed.WaitFor(5s);
    }

    TimerService& service_ = TimerService::Instance();

  private:
    std::mutex mutex_;
    std::vector<int> ran_;
};

TEST_F(BaseTimerServiceTest, RunsEntriesInDeadlineOrderThenSchedulingOrder) {
    TimerGate gate;
    const Clock::time_point start = Clock::now();
    // (label, offset in ms), scheduled in this order.
    const std::pair<int, int> entries[] = {{0, 5}, {1, 1}, {2, 4}, {3, 1}, {4, 3},
                                           {5, 0}, {6, 2}, {7, 5}, {8, 0}};
    std::vector<TimerService::Handle> handles;
    for (const auto& [label, offset] : entries) {
        handles.push_back(
            service_.Schedule(start + std::chrono::milliseconds(offset), Record(label)));
    }
    gate.Open();
    ASSERT_TRUE(Flush(start + 5ms));
    EXPECT_THAT(Ran(), ::testing::ElementsAre(5, 8, 1, 3, 6, 4, 2, 0, 7));
}

TEST_F(BaseTimerServiceTest, CancelledEntryNeverRuns) {
    const struct {
        const char* name;
        void (*cancel)(TimerService::Handle&);
    } cases[] = {
        {"Cancel", [](TimerService::Handle& h) { h.Cancel(); }},
        {"assign over", [](TimerService::Handle& h) { h = TimerService::Handle(); }},
        {"move away and drop",
         [](TimerService::Handle& h) { TimerService::Handle dropped(std::move(h)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        TimerGate gate;
        const Clock::time_point start = Clock::now();
        auto cancelled = service_.Schedule(start + 1ms, Record(1));
        auto kept = service_.Schedule(start + 2ms, Record(2));
        c.cancel(cancelled);
        cancelled.Cancel();  // cancelling again is harmless
        gate.Open();
        ASSERT_TRUE(Flush(start + 3ms));
        EXPECT_THAT(Ran(), ::testing::Contains(2));
        EXPECT_THAT(Ran(), ::testing::Not(::testing::Contains(1)));
    }
}

TEST_F(BaseTimerServiceTest, MovedHandleStillOwnsItsEntry) {
    const Clock::time_point start = Clock::now();
    TimerService::Handle moved;
    {
        TimerService::Handle original = service_.Schedule(start + 1ms, Record(1));
        moved = std::move(original);
    }  // the moved-from handle cancels nothing
    ASSERT_TRUE(Flush(start + 2ms));
    EXPECT_THAT(Ran(), ::testing::ElementsAre(1));
}

TEST_F(BaseTimerServiceTest, EarlierEntryWakesTheThreadFromALongSleep) {
    // The thread sleeps towards the hour-long entry; a sooner one must cut that sleep short.
    auto far = service_.Schedule(Clock::now() + 1h, Record(1));
    EXPECT_TRUE(Flush(Clock::now() + 1ms));
    EXPECT_THAT(Ran(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace base
