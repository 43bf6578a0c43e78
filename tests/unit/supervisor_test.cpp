#include "supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/select.h"

namespace supervisor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// Retry delays: one that fires within a test, one that never does.
constexpr auto kShort = 5ms;
constexpr auto kNever = std::chrono::hours(1);
// How long a test watches for something that must not happen: many short delays.
constexpr auto kQuiet = 100ms;
// Generous bound for what must happen.
constexpr auto kPatience = 10s;

// What the supervisor did, in order: its log lines ("log: ...") and its calls
// on the fakes.
class Journal {
  public:
    void Add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }

    std::vector<std::string> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // False if `entry` has not been added `times` times within kPatience.
    bool WaitFor(const std::string& entry, long times = 1) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return CountLocked(entry) >= times; });
    }

    long Count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return CountLocked(entry);
    }

  private:
    long CountLocked(const std::string& entry) const {
        return std::count(entries_.begin(), entries_.end(), entry);
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

class FakeLEDs final : public led::Controller {
  public:
    FakeLEDs(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}

    const std::string& name() const { return name_; }

    // Set before the supervisor can call them.
    base::MaybeError releaseError;
    base::MaybeError shutdownError;

    // The loan ends.
    void Lose() { done_.Fire(); }

    base::Event Done() const override { return done_; }
    base::MaybeError Release() override {
        journal_.Add("release " + name_);
        done_.Fire();
        return releaseError;
    }
    base::MaybeError SetState(led::State) override {
        journal_.Add("set state " + name_);
        return std::nullopt;
    }
    base::MaybeError Shutdown() override {
        journal_.Add("shutdown " + name_);
        done_.Fire();
        return shutdownError;
    }

  private:
    const std::string name_;
    Journal& journal_;
    base::Event done_;
};

class FakeCallStatus final : public dbus::Controller {
  public:
    FakeCallStatus(std::string leds, Journal& journal, base::MaybeError startError,
                   base::MaybeError stopError)
        : leds_(std::move(leds)),
          journal_(journal),
          startError_(std::move(startError)),
          stopError_(std::move(stopError)) {}

    base::MaybeError Start() override {
        journal_.Add("start services on " + leds_);
        return startError_;
    }
    base::MaybeError Stop() override {
        journal_.Add("stop services on " + leds_);
        return stopError_;
    }

  private:
    const std::string leds_;
    Journal& journal_;
    const base::MaybeError startError_;
    const base::MaybeError stopError_;
};

// Its Watch publishes what the test tells it to, and returns when told to or
// after its context has ended (with the context's reason).
class FakeChecker final : public availability::Checker {
  public:
    // After its context has ended, Watch returns only once this has fired.
    // The harness fires it when the exit steps begin, so that a test's signal
    // is always taken as such and not as the watcher's report; a test that
    // wants both ready together fires it first.
    base::Event returnAfterCancel;

    base::Result<bool> Available(const base::Context&) override {
        return std::unexpected(base::Error("the supervisor does not probe"));
    }

    base::MaybeError Watch(const base::Context& ctx, const base::Queue<bool>* changes) override {
        for (;;) {
            std::optional<Step> step;
            base::Select(base::OnReceive(steps_, [&](std::optional<Step> s) { step = s; }),
                         base::OnEvent(ctx.Done(), [] {}));
            if (!step) {
                return Cancelled(ctx);
            }
            if (!step->publish) {
                return step->result;
            }
            bool sent = false;
            base::Select(base::OnSend(*changes, *step->publish, [&](bool ok) { sent = ok; }),
                         base::OnEvent(ctx.Done(), [] {}));
            if (!sent) {
                return Cancelled(ctx);
            }
            step->sent.Fire();
        }
    }

    // Returns once the value is in the availability queue: false if it did not
    // get there within kPatience.
    bool Publish(bool available) {
        Step step{.publish = available, .result = std::nullopt, .sent = base::Event()};
        steps_.Send(step);
        return step.sent.WaitFor(kPatience);
    }

    void Return(base::MaybeError result) {
        steps_.Send(
            Step{.publish = std::nullopt, .result = std::move(result), .sent = base::Event()});
    }

  private:
    base::MaybeError Cancelled(const base::Context& ctx) const {
        returnAfterCancel.Wait();
        return ctx.Err();
    }

    struct Step {
        std::optional<bool> publish;
        base::MaybeError result;
        base::Event sent;
    };
    base::Queue<Step> steps_{16};
};

// One supervisor run against the fakes, in a thread of its own.
class Harness {
  public:
    Harness() = default;
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    ~Harness() {
        // A test that failed half-way must not hang: open the gate and stop.
        gate.Fire();
        checker->returnAfterCancel.Fire();
        Signal();
        if (loop_.joinable()) {
            loop_.join();
        }
    }

    Journal journal;
    std::shared_ptr<FakeChecker> checker = std::make_shared<FakeChecker>();
    // Set before Start.
    base::MaybeError startError;
    base::MaybeError stopError;
    // While set, attempt n of making an LED controller returns this error.
    std::function<base::MaybeError(int)> newError = [](int) { return std::nullopt; };
    // Attempts of these numbers wait for the gate before they return.
    std::vector<int> gated;
    base::Event gate;

    // The LED controller that attempt n makes: "L<n>".
    std::shared_ptr<FakeLEDs> Leds(int n) {
        std::lock_guard lock(mutex_);
        auto& leds = leds_[n];
        if (!leds) {
            leds = std::make_shared<FakeLEDs>("L" + std::to_string(n), journal);
        }
        return leds;
    }

    void Start(RetryDelays delays) {
        Components components{
            .checker = checker,
            .newLEDController = [this] { return MakeLeds(++attempts_); },
            .newCallStatusController =
                [this](std::shared_ptr<led::Controller> leds) {
                    return std::make_shared<FakeCallStatus>(dynamic_cast<FakeLEDs&>(*leds).name(),
                                                            journal, startError, stopError);
                },
            .session = nullptr,
            .closeSystemBus =
                [this] {
                    checker->returnAfterCancel.Fire();
                    journal.Add("close system bus");
                },
            .closeSessionBus = [this] { journal.Add("close session bus"); },
            .releaseSignals = [this] { journal.Add("release signals"); },
        };
        loop_ = std::thread([this, components = std::move(components), delays] {
            Run(run_.first, components, delays);
        });
    }

    // Starts the run and reports availability: the first attempt succeeds unless the test
    // set it up otherwise.
    ::testing::AssertionResult StartHolding(RetryDelays delays) {
        Start(delays);
        if (!checker->Publish(true)) {
            return ::testing::AssertionFailure() << "the true report was not taken";
        }
        if (!journal.WaitFor("log: LED controller acquired")) {
            return ::testing::AssertionFailure() << "the LEDs were not acquired";
        }
        return ::testing::AssertionSuccess();
    }

    // Starts the run with no timer that fires and reports availability; the first attempt
    // then waits for the gate.
    ::testing::AssertionResult StartWithFirstAttemptHeld() {
        gated = {1};
        Start({kNever, kNever});
        if (!checker->Publish(true)) {
            return ::testing::AssertionFailure() << "the true report was not taken";
        }
        if (!journal.WaitFor("new 1")) {
            return ::testing::AssertionFailure() << "no attempt was made";
        }
        return ::testing::AssertionSuccess();
    }

    // As SIGINT, SIGTERM or SIGQUIT would.
    void Signal() { run_.second(); }

    void Join() { loop_.join(); }

    void SignalAndJoin() {
        Signal();
        Join();
    }

  private:
    base::Result<std::shared_ptr<led::Controller>> MakeLeds(int n) {
        journal.Add("new " + std::to_string(n));
        if (std::ranges::find(gated, n) != gated.end()) {
            gate.Wait();
        }
        if (base::MaybeError err = newError(n)) {
            return std::unexpected(*err);
        }
        return Leds(n);
    }

    std::pair<base::Context, base::CancelFunc> run_ = base::WithCancel(base::Context::Background());
    base::LogCapture capture_{
        [this](std::string_view message) { journal.Add("log: " + std::string(message)); }};
    int attempts_ = 0;  // supervisor thread only
    std::mutex mutex_;
    std::map<int, std::shared_ptr<FakeLEDs>> leds_;
    std::thread loop_;
};

std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> lines;
    for (const std::vector<std::string>& part : parts) {
        lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
}

// How every run that takes the LEDs at the first report begins.
const std::vector<std::string> kHoldingL1 = {
    "log: LED daemon started", "new 1", "start services on L1", "log: LED controller acquired"};
const std::vector<std::string> kExitSteps = {"close system bus", "close session bus",
                                             "release signals"};

TEST(SupervisorTest, FirstReportFalseKeepsTheStockBehaviourAndHoldsNothing) {
    Harness h;
    h.Start({kShort, kShort});
    ASSERT_TRUE(h.checker->Publish(false));
    ASSERT_TRUE(h.journal.WaitFor("log: Original Velto behavior enabled"));
    h.SignalAndJoin();
    // No release call: nothing was held.
    EXPECT_THAT(h.journal.Entries(),
                ElementsAreArray(Lines({{
                                            "log: LED daemon started",
                                            "log: Original Velto behavior enabled",
                                            "log: LED daemon stopping",
                                        },
                                        kExitSteps})));
}

TEST(SupervisorTest, TrueAcquiresOnceAndTheRetryTimerThenChangesNothing) {
    Harness h;
    ASSERT_TRUE(h.StartHolding({kShort, kShort}));
    std::this_thread::sleep_for(kQuiet);  // the timer of the true report fires meanwhile
    // Another true while holding makes no attempt; its timer fires without effect too.
    ASSERT_TRUE(h.checker->Publish(true));
    std::this_thread::sleep_for(kQuiet);
    h.SignalAndJoin();
    EXPECT_THAT(h.journal.Entries(), ElementsAreArray(Lines({kHoldingL1,
                                                             {
                                                                 "log: LED daemon stopping",
                                                                 "stop services on L1",
                                                                 "shutdown L1",
                                                             },
                                                             kExitSteps})));
}

TEST(SupervisorTest, FalseWhileHoldingGivesBackWithoutTouchingTheLEDsAndDisarmsTheTimer) {
    Harness h;
    ASSERT_TRUE(h.StartHolding({kShort, kShort}));
    ASSERT_TRUE(h.checker->Publish(false));
    ASSERT_TRUE(h.journal.WaitFor("log: Original Velto behavior enabled"));
    std::this_thread::sleep_for(kQuiet);  // no retry follows
    h.SignalAndJoin();
    EXPECT_THAT(h.journal.Entries(),
                ElementsAreArray(Lines({kHoldingL1,
                                        {
                                            "stop services on L1",
                                            "release L1",
                                            "log: Original Velto behavior enabled",
                                            "log: LED daemon stopping",
                                        },
                                        kExitSteps})));
}

// Attempts while availability stays true and every attempt fails. Which of the
// two delays is short shows which timer each attempt came from.
struct RetryCase {
    const char* name;
    std::chrono::nanoseconds afterAvailable;
    std::chrono::nanoseconds afterFailure;
    int attempts;     // wait for this many
    bool moreFollow;  // else no further attempt may come
};

void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class SupervisorRetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SupervisorRetryTest, FailedAttemptsComeInTheirOrder) {
    const RetryCase& c = GetParam();
    Harness h;
    h.newError = [](int) { return base::Error("borrow refused"); };
    h.Start({c.afterAvailable, c.afterFailure});
    ASSERT_TRUE(h.checker->Publish(true));
    ASSERT_TRUE(h.journal.WaitFor("new " + std::to_string(c.attempts)));
    if (!c.moreFollow) {
        std::this_thread::sleep_for(kQuiet);
        EXPECT_EQ(h.journal.Count("new " + std::to_string(c.attempts + 1)), 0);
    }
    h.SignalAndJoin();

    const std::vector<std::string> entries = h.journal.Entries();
    std::vector<std::string> expected = {"log: LED daemon started"};
    for (int n = 1; h.journal.Count("new " + std::to_string(n)) > 0; ++n) {
        expected.push_back("new " + std::to_string(n));
        expected.push_back("log: failed to create LED controller: borrow refused");
    }
    expected.push_back("log: LED daemon stopping");
    EXPECT_THAT(entries, ElementsAreArray(Lines({expected, kExitSteps})));
}

INSTANTIATE_TEST_SUITE_P(
    Delays, SupervisorRetryTest,
    ::testing::Values(
        // The true report's attempt comes at once, whatever the timers.
        RetryCase{"AtOnceOnTrue", kNever, kNever, 1, false},
        // Its failure arms no failure timer: the true report's timer stays.
        RetryCase{"FailedFirstAttemptKeepsTheAvailableTimer", kNever, kShort, 1, false},
        // The true report's timer retries once; its failure arms the failure timer.
        RetryCase{"AvailableTimerRetriesOnce", kShort, kNever, 2, false},
        // Each failed timer attempt arms the failure timer again.
        RetryCase{"FailureTimerKeepsRetrying", kShort, kShort, 5, true}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(SupervisorTest, FailedStartGivesTheNewControllerBackWithReleaseAndLosesNothing) {
    Harness h;
    h.startError = base::Error("subscribe to voice call signals: refused");
    h.Start({kNever, kNever});
    ASSERT_TRUE(h.checker->Publish(true));
    ASSERT_TRUE(h.journal.WaitFor("release L1"));
    // Release fired the Done event of L1, which was never held: no loss follows.
    std::this_thread::sleep_for(kQuiet);
    h.SignalAndJoin();
    EXPECT_THAT(h.journal.Entries(),
                ElementsAreArray(Lines({{
                                            "log: LED daemon started",
                                            "new 1",
                                            "start services on L1",
                                            "log: failed to start services: start main controller: "
                                            "subscribe to voice call signals: refused",
                                            "release L1",
                                            "log: LED daemon stopping",
                                        },
                                        kExitSteps})));
}

TEST(SupervisorTest, LossWhileAvailableReleasesAndRetriesAfterTheFailureDelay) {
    Harness h;
    // Only the failure delay fires: the new attempt can come from nothing else.
    ASSERT_TRUE(h.StartHolding({kNever, kShort}));
    h.Leds(1)->Lose();
    ASSERT_TRUE(h.journal.WaitFor("log: LED controller acquired", 2));
    h.SignalAndJoin();
    EXPECT_THAT(h.journal.Entries(), ElementsAreArray(Lines({kHoldingL1,
                                                             {
                                                                 "log: LED controller lost",
                                                                 "stop services on L1",
                                                                 "release L1",
                                                                 "new 2",
                                                                 "start services on L2",
                                                                 "log: LED controller acquired",
                                                                 "log: LED daemon stopping",
                                                                 "stop services on L2",
                                                                 "shutdown L2",
                                                             },
                                                             kExitSteps})));
}

// The loss and the false report are both ready when the loop next waits: the
// attempt that acquires L1 is held up until both are in place. Several rounds,
// so that both orders are likely to be taken.
TEST(SupervisorTest, LossAndFalseReadyTogetherEndTheSameInEitherOrder) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Harness h;
        // No timer may fire in between, so the only open choice is the order.
        ASSERT_TRUE(h.StartWithFirstAttemptHeld());
        h.Leds(1)->Lose();
        ASSERT_TRUE(h.checker->Publish(false));
        h.gate.Fire();
        ASSERT_TRUE(h.journal.WaitFor("log: Original Velto behavior enabled"));
        h.SignalAndJoin();

        std::vector<std::string> entries = h.journal.Entries();
        const auto lost = std::ranges::find(entries, "log: LED controller lost");
        if (lost != entries.end()) {
            // Taken first: the loss is reported right after the acquisition.
            ASSERT_NE(lost, entries.begin());
            EXPECT_EQ(*std::prev(lost), "log: LED controller acquired");
            entries.erase(lost);
        }
        EXPECT_THAT(entries, ElementsAreArray(Lines({kHoldingL1,
                                                     {
                                                         "stop services on L1",
                                                         "release L1",
                                                         "log: Original Velto behavior enabled",
                                                         "log: LED daemon stopping",
                                                     },
                                                     kExitSteps})));
    }
}

TEST(SupervisorTest, SignalDuringAnAttemptIsActedOnAfterItAndShutsTheNewControllerDown) {
    Harness h;
    ASSERT_TRUE(h.StartWithFirstAttemptHeld());
    h.Signal();
    h.gate.Fire();
    h.Join();
    EXPECT_THAT(h.journal.Entries(), ElementsAreArray(Lines({kHoldingL1,
                                                             {
                                                                 "log: LED daemon stopping",
                                                                 "stop services on L1",
                                                                 "shutdown L1",
                                                             },
                                                             kExitSteps})));
}

// A signal and the watcher's report of the cancellation, both ready once the
// attempt has ended: either may be taken; only "LED daemon stopping" depends on
// which, and the exit steps are the same.
TEST(SupervisorTest, SignalAndWatcherReportReadyTogetherRunTheSameExitSteps) {
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Harness h;
        h.checker->returnAfterCancel.Fire();  // the watcher reports at once
        ASSERT_TRUE(h.StartWithFirstAttemptHeld());
        h.Signal();
        h.gate.Fire();
        h.Join();

        std::vector<std::string> entries = h.journal.Entries();
        std::erase(entries, "log: LED daemon stopping");
        EXPECT_THAT(entries, ElementsAreArray(Lines({kHoldingL1,
                                                     {
                                                         "stop services on L1",
                                                         "shutdown L1",
                                                     },
                                                     kExitSteps})));
    }
}

struct WatcherCase {
    const char* name;
    base::MaybeError result;
    const char* logged;  // or null
};

void PrintTo(const WatcherCase& c, std::ostream* os) {
    *os << c.name;
}

class SupervisorWatcherTest : public ::testing::TestWithParam<WatcherCase> {};

// The loop is left through the report queue: no "LED daemon stopping", the
// same exit steps.
TEST_P(SupervisorWatcherTest, WatcherEndLeavesTheLoopAndLogsOnlyFailures) {
    const WatcherCase& c = GetParam();
    Harness h;
    h.Start({kNever, kNever});
    h.checker->Return(c.result);
    h.Join();
    std::vector<std::string> expected = {"log: LED daemon started"};
    if (c.logged != nullptr) {
        expected.push_back(c.logged);
    }
    EXPECT_THAT(h.journal.Entries(), ElementsAreArray(Lines({expected, kExitSteps})));
}

INSTANTIATE_TEST_SUITE_P(
    Results, SupervisorWatcherTest,
    ::testing::Values(
        WatcherCase{"Null", std::nullopt, nullptr},
        WatcherCase{"Canceled", base::Canceled(), nullptr},
        WatcherCase{"WrappedCanceled", base::Wrap("watch LED service", base::Canceled()), nullptr},
        WatcherCase{"DeadlineExceeded", base::DeadlineExceeded(),
                    "log: availability watcher failed: context deadline exceeded"},
        WatcherCase{"SameTextAsCanceledButAnotherError", base::Error("context canceled"),
                    "log: availability watcher failed: context canceled"},
        WatcherCase{"Failure", base::Error("load toh-leds.service unit: no such unit"),
                    "log: availability watcher failed: load toh-leds.service unit: no such "
                    "unit"}),
    [](const ::testing::TestParamInfo<WatcherCase>& info) { return std::string(info.param.name); });

TEST(SupervisorTest, WatcherFailureWhileHoldingShutsTheControllerDown) {
    Harness h;
    ASSERT_TRUE(h.StartHolding({kNever, kNever}));
    h.checker->Return(base::Error("Symbiosis signal channel closed"));
    h.Join();
    EXPECT_THAT(h.journal.Entries(),
                ElementsAreArray(
                    Lines({kHoldingL1,
                           {
                               "log: availability watcher failed: Symbiosis signal channel closed",
                               "stop services on L1",
                               "shutdown L1",
                           },
                           kExitSteps})));
}

TEST(SupervisorTest, FailingStopAndShutdownStillLetTheExitStepsRun) {
    Harness h;
    h.stopError = base::Error("stop failed");
    h.Leds(1)->shutdownError = base::Join(
        {base::Error("switch LEDs off: broken pipe"), base::Error("give back: refused")});
    ASSERT_TRUE(h.StartHolding({kNever, kNever}));
    h.SignalAndJoin();
    EXPECT_THAT(h.journal.Entries(),
                ElementsAreArray(Lines(
                    {kHoldingL1,
                     {
                         "log: LED daemon stopping",
                         "stop services on L1",
                         "log: failed to stop services: stop failed",
                         "shutdown L1",
                         "log: failed to release LED controller: switch LEDs off: broken pipe\n"
                         "give back: refused",
                     },
                     kExitSteps})));
}

TEST(SupervisorTest, FailingStopAndReleaseInTheLoopForgetTheControllerAnyway) {
    Harness h;
    h.stopError = base::Error("stop failed");
    h.Leds(1)->releaseError = base::Error("give back: refused");
    ASSERT_TRUE(h.StartHolding({kNever, kNever}));
    ASSERT_TRUE(h.checker->Publish(false));
    ASSERT_TRUE(h.journal.WaitFor("log: Original Velto behavior enabled"));
    h.SignalAndJoin();
    // The failed release is not retried, and the exit steps have nothing to shut down.
    EXPECT_THAT(
        h.journal.Entries(),
        ElementsAreArray(Lines({kHoldingL1,
                                {
                                    "stop services on L1",
                                    "log: failed to stop services: stop failed",
                                    "release L1",
                                    "log: failed to release LED controller: give back: refused",
                                    "log: Original Velto behavior enabled",
                                    "log: LED daemon stopping",
                                },
                                kExitSteps})));
}

}  // namespace
}  // namespace supervisor
