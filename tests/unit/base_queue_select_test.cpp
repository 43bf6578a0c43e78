/*
 * Tests a bounded Queue and a Select over receive, send and event cases. The queue tests cover
 * FIFO order, copies that share one queue, move-only values, Send blocking while full, Post going
 * beyond capacity without waiting, draining after Close, and Close waking blocked callers. The
 * Select tests start from a fixture where no case is ready, make exactly one case ready before the
 * call or from another thread, then check the returned index and which handler ran. Blocking is
 * confirmed by reading the thread's scheduler state rather than by sleeping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/queue.h"
#include "base/select.h"
#include "base_thread_state.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using test::WaitUntilAsleep;

// Closes the queue when the test leaves it, so that a failing test does not
// leave a thread blocked on it for ever. Declare it after the threads.
struct CloseOnExit {
    // A copy of the test's queue; copies share one queue, so closing it closes theirs. Locals are
    // destroyed in reverse order, so this closes the queue before the jthread's destructor joins,
    // which lets a still-blocked sender return.
    Queue<int> q;
    ~CloseOnExit() { q.Close(); }
};
using ::testing::ElementsAre;

TEST(BaseQueueTest, DeliversInOrder) {
    // Exactly four Sends fill a capacity of 4, so none of them should block on this single thread.
    const Queue<int> q(4);
    EXPECT_EQ(q.Capacity(), 4u);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(q.Send(i));
    }
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(q.Receive(), i);
    }
}

TEST(BaseQueueTest, CopiesShareOneQueue) {
    const Queue<int> q(1);
    // The Post through the copy is received through the original, and Close through the copy is
    // seen by the original, showing the state is shared.
    const Queue<int> copy = q;
    EXPECT_TRUE(copy.Post(7));
    EXPECT_EQ(q.Receive(), 7);
    copy.Close();
    EXPECT_TRUE(q.Closed());
}

TEST(BaseQueueTest, CarriesMoveOnlyValues) {
    const Queue<std::unique_ptr<int>> q(1);
    EXPECT_TRUE(q.Send(std::make_unique<int>(1)));
    // Capacity 1 is already taken by the Send, so this Post goes beyond capacity with a move-only
    // value.
    EXPECT_TRUE(q.Post(std::make_unique<int>(2)));
    EXPECT_EQ(**q.Receive(), 1);
    EXPECT_EQ(**q.Receive(), 2);
}

TEST(BaseQueueTest, SendWaitsWhileFullAndProceedsWhenAReceiverTakes) {
    const Queue<int> q(1);
    // Fills the only slot so that the thread's Send(2) has to block.
    ASSERT_TRUE(q.Send(1));
    const Event sent;
    std::atomic<pid_t> sender_tid{0};
    const Event started;
    std::jthread sender([&] {
        sender_tid = gettid();
        started.Fire();
        EXPECT_TRUE(q.Send(2));
        sent.Fire();
    });
    const CloseOnExit unblock{q};
    // Waiting for `started` ensures sender_tid holds the thread's id and not 0 before its state is
    // read.
    started.Wait();
    WaitUntilAsleep(sender_tid, sent);
    EXPECT_FALSE(sent.Fired()) << "Send went through a full queue";

    // Taking 1 frees the slot, which must let the blocked Send(2) finish.
    EXPECT_EQ(q.Receive(), 1);
    ASSERT_TRUE(sent.WaitFor(5s));
    EXPECT_EQ(q.Receive(), 2);
}

TEST(BaseQueueTest, PostNeverWaitsAndKeepsOrderBeyondCapacity) {
    const Queue<int> q(16);
    constexpr int kCount = 10000;
    // There is no receiver until every Post is done, so a Post that waited on a full queue would
    // hang the test.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(q.Post(i));
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(q.Receive(), i);
    }
}

TEST(BaseQueueTest, ReceiveDrainsTheQueueBeforeReportingClosed) {
    const Queue<int> q(4);
    q.Post(1);
    q.Post(2);
    q.Post(3);
    // The three queued values survive Close and come out first; only then does Receive return
    // nullopt, and it keeps doing so.
    q.Close();
    q.Close();  // idempotent
    EXPECT_TRUE(q.Closed());
    EXPECT_EQ(q.Receive(), 1);
    EXPECT_EQ(q.Receive(), 2);
    EXPECT_EQ(q.Receive(), 3);
    EXPECT_EQ(q.Receive(), std::nullopt);
    EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(BaseQueueTest, SendAndPostOnAClosedQueueDropTheValue) {
    // Captureless lambdas convert to plain function pointers, so both operations share one table.
    // Each is tried on an empty and a full queue of capacity 1; after Close it returns false and
    // enqueues nothing, so only the value posted before Close is received.
    const struct {
        const char* name;
        bool (*put)(const Queue<int>&, int);
    } cases[] = {
        {"Send", [](const Queue<int>& q, int v) { return q.Send(v); }},
        {"Post", [](const Queue<int>& q, int v) { return q.Post(v); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool full : {false, true}) {
            SCOPED_TRACE(full ? "full" : "empty");
            const Queue<int> q(1);
            if (full) {
                q.Post(1);
            }
            q.Close();
            EXPECT_FALSE(c.put(q, 2));
            if (full) {
                EXPECT_EQ(q.Receive(), 1);
            }
            EXPECT_EQ(q.Receive(), std::nullopt);
        }
    }
}

TEST(BaseQueueTest, CloseWakesABlockedSenderOrReceiver) {
    const struct {
        const char* name;
        bool start_full;
        // The blocking call; true if it delivered a value.
        bool (*block)(const Queue<int>&);
    } cases[] = {
        {"sender", true, [](const Queue<int>& q) { return q.Send(2); }},
        {"receiver", false, [](const Queue<int>& q) { return q.Receive().has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Queue<int> q(1);
        if (c.start_full) {
            q.Post(1);
        }
        const Event returned;
        // Starts true so that a false afterwards proves the blocked call really returned false
        // after Close.
        std::atomic<bool> delivered{true};
        std::atomic<pid_t> tid{0};
        const Event started;
        std::jthread blocked([&] {
            tid = gettid();
            started.Fire();
            delivered = c.block(q);
            returned.Fire();
        });
        started.Wait();
        WaitUntilAsleep(tid, returned);
        EXPECT_FALSE(returned.Fired());

        q.Close();
        ASSERT_TRUE(returned.WaitFor(5s));
        EXPECT_FALSE(delivered);
    }
}

TEST(BaseQueueTest, ManyProducersAndConsumersLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kPerProducer = 2000;
    // Capacity 8 is far below the 8000 values, so both Send blocking and Post going beyond
    // capacity are exercised.
    const Queue<std::pair<int, int>> q(8);  // (producer, sequence number)
    std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
    {
        std::vector<std::jthread> consumers;
        for (auto& out : received) {
            consumers.emplace_back([&q, &out] {
                while (auto v = q.Receive()) {
                    out.push_back(*v);
                }
            });
        }
        {
            // Leaving this scope joins every producer, so Close runs only after all values have
            // been queued.
            std::vector<std::jthread> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back([&q, p] {
                    for (int i = 0; i < kPerProducer; ++i) {
                        // Even-numbered producers use Send and odd-numbered ones use Post, so both
                        // paths run concurrently.
                        EXPECT_TRUE(p % 2 == 0 ? q.Send({p, i}) : q.Post({p, i}));
                    }
                });
            }
        }
        // The consumers drain what is left, get nullopt and exit, and the outer scope then joins
        // them before `received` is read.
        q.Close();
    }
    std::vector<int> count(kProducers);
    for (const auto& out : received) {
        // One consumer sees each producer's values in the order they were sent.
        std::vector<int> last(kProducers, -1);
        for (const auto& [p, i] : out) {
            EXPECT_GT(i, last[p]);
            last[p] = i;
            ++count[p];
        }
    }
    // Each producer's total across all consumers must be exactly kPerProducer.
    EXPECT_THAT(count, ::testing::Each(kPerProducer));
}

// Select over a receive from `in`, a send of 5 to `out` and `event`, with
// nothing ready until a case's setup makes one of them ready.
struct SelectFixture {
    const Queue<int> in{1};
    const Queue<int> out{1};
    const Event event;
    std::vector<std::string> ran;

    // `in` starts empty and `out` starts full, and the event has not fired, so no case is ready.
    SelectFixture() { out.Post(0); }

    std::size_t Run() {
        // Returns the index of the case taken in argument order: 0 is the receive, 1 is the send
        // and 2 is the event.
        return Select(
            OnReceive(in,
                      [&](std::optional<int> v) {
                          ran.push_back(v ? "received " + std::to_string(*v) : "received nothing");
                      }),
            OnSend(out, 5, [&](bool sent) { ran.push_back(sent ? "sent" : "not sent"); }),
            OnEvent(event, [&] { ran.push_back("event"); }));
    }
};

struct ReadyCase {
    const char* name;
    void (*make_ready)(SelectFixture&);
    std::size_t index;
    const char* ran;
};

// Each entry makes exactly one case ready. A closed full `out` makes the send case ready and
// reports false, which the handler records as "not sent".
const ReadyCase kReadyCases[] = {
    {"value to receive", [](SelectFixture& f) { f.in.Post(7); }, 0, "received 7"},
    {"closed queue to receive from", [](SelectFixture& f) { f.in.Close(); }, 0, "received nothing"},
    {"room to send", [](SelectFixture& f) { f.out.Receive(); }, 1, "sent"},
    {"closed full queue to send to", [](SelectFixture& f) { f.out.Close(); }, 1, "not sent"},
    {"fired event", [](SelectFixture& f) { f.event.Fire(); }, 2, "event"},
};

TEST(BaseSelectTest, TakesTheReadyCaseAndRunsOnlyItsHandler) {
    for (const auto& c : kReadyCases) {
        SCOPED_TRACE(c.name);
        SelectFixture f;
        c.make_ready(f);
        EXPECT_EQ(f.Run(), c.index);
        // A single-element match shows that only the taken case's handler ran, and that it ran
        // once.
        EXPECT_THAT(f.ran, ElementsAre(c.ran));
    }
}

TEST(BaseSelectTest, WaitsUntilACaseBecomesReadyOnAnotherThread) {
    for (const auto& c : kReadyCases) {
        SCOPED_TRACE(c.name);
        SelectFixture f;
        const Event returned;
        const pid_t selecting = gettid();
        std::jthread actor([&] {
            // Makes the case ready only once the selecting thread sleeps inside Select. `returned`
            // fires after Run, which stops the wait early if Select came back without blocking.
            WaitUntilAsleep(selecting, returned);
            c.make_ready(f);
        });
        EXPECT_EQ(f.Run(), c.index);
        returned.Fire();
        EXPECT_THAT(f.ran, ElementsAre(c.ran));
    }
}

TEST(BaseSelectTest, TakenCaseMovesItsValue) {
    SelectFixture f;
    // Frees `out`'s slot so the send case is taken, and the 5 it moves in must then be receivable.
    f.out.Receive();
    ASSERT_EQ(f.Run(), 1u);
    EXPECT_EQ(f.out.Receive(), 5);

    // Refills `out` so that only the receive case is ready. Afterwards, nullopt after Close shows
    // that the 7 was taken out of `in`, not just read.
    f.out.Post(0);
    f.in.Post(7);
    ASSERT_EQ(f.Run(), 0u);
    f.in.Close();
    EXPECT_EQ(f.in.Receive(), std::nullopt) << "the taken value is still queued";
}

TEST(BaseSelectTest, TakesOnlyOneOfSeveralReadyCases) {
    const Queue<int> a(1);
    const Queue<int> b(1);
    a.Post(1);
    b.Post(2);
    std::vector<int> got;
    const auto collect = [&](std::optional<int> v) { got.push_back(*v); };
    // Both cases are ready; only one handler may run, and the other queue must still hold its
    // value.
    const std::size_t index = Select(OnReceive(a, collect), OnReceive(b, collect));
    ASSERT_THAT(got, ElementsAre(index == 0 ? 1 : 2));
    // The other value is still queued.
    const Queue<int>& other = index == 0 ? b : a;
    std::optional<int> left;
    EXPECT_TRUE(other.TryReceive(left));
    EXPECT_EQ(left, index == 0 ? 2 : 1);
}

TEST(BaseSelectTest, AbsentEventNeverFires) {
    const Queue<int> q(1);
    // Repeated because Select may choose among ready cases; an absent event at index 0 must never
    // be chosen, however many rounds are run.
    for (int round = 0; round < 200; ++round) {
        q.Post(round);
        int event_runs = 0;
        EXPECT_EQ(Select(OnEvent(std::nullopt, [&] { ++event_runs; }),
                         OnReceive(q, [](std::optional<int>) {})),
                  1u);
        EXPECT_EQ(event_runs, 0);
    }
}

TEST(BaseSelectTest, PicksEachOfTwoAlwaysReadyCases) {
    const Event a;
    const Event b;
    a.Fire();
    b.Fire();
    int taken[2] = {0, 0};
    for (int round = 0; round < 1000; ++round) {
        // Both events stay fired and so are always ready; each index being taken at least once
        // over 1000 rounds shows Select does not always take the first ready case.
        ++taken[Select(OnEvent(a, [] {}), OnEvent(b, [] {}))];
    }
    EXPECT_GT(taken[0], 0);
    EXPECT_GT(taken[1], 0);
}

TEST(BaseSelectTest, SendCaseOnAFullQueueWaitsForRoom) {
    const Queue<int> q(1);
    q.Post(1);
    const Event returned;
    std::atomic<pid_t> tid{0};
    std::optional<bool> sent;
    const Event started;
    std::jthread sender([&] {
        tid = gettid();
        started.Fire();
        Select(OnSend(q, 2, [&](bool ok) { sent = ok; }));
        returned.Fire();
    });
    const CloseOnExit unblock{q};
    started.Wait();
    WaitUntilAsleep(tid, returned);
    EXPECT_FALSE(returned.Fired());

    EXPECT_EQ(q.Receive(), 1);
    ASSERT_TRUE(returned.WaitFor(5s));
    EXPECT_EQ(sent, true);
    EXPECT_EQ(q.Receive(), 2);
}

TEST(BaseSelectTest, ReceivesEverythingASenderSendsUntilClosed) {
    constexpr int kCount = 2000;
    const Queue<int> q(1);
    const Event never;
    // The lambda captures a copy of q, which shares the test's queue. Each value goes through a
    // send-only Select into a capacity of 1, so most sends block.
    std::jthread sender([q] {
        for (int i = 0; i < kCount; ++i) {
            Select(OnSend(q, i, [](bool ok) { EXPECT_TRUE(ok); }));
        }
        q.Close();
    });
    std::vector<int> got;
    bool closed = false;
    while (!closed) {
        // `never` is never fired, so only the receive case may be taken. The loop ends on the
        // nullopt that follows the sender's Close.
        Select(OnEvent(never, [] { ADD_FAILURE() << "unfired event taken"; }),
               OnReceive(q, [&](std::optional<int> v) {
                   if (v) {
                       got.push_back(*v);
                   } else {
                       closed = true;
                   }
               }));
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(got[i], i);
    }
}

}  // namespace
}  // namespace base
