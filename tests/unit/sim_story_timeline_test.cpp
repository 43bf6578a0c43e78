// The timeline picture, the summary and the checks of a played story, on recordings made
// up here: the call pattern programmed as the daemon does it.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "sim/live_view.h"
#include "sim/story_summary.h"
#include "sim/timeline_svg.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A fixed origin well past the clock's epoch; every recorded time is an offset from it, which
// keeps the expected latencies exact.
const Clock::time_point kStart = Clock::time_point() + 1000s;

// The daemon's animation set-up for the call pattern, starting at `at`: 20 writes with the
// 200 ms pause before the last two. The animation starts with the last write.
std::vector<RegisterWrite> CallSetUp(Clock::time_point at) {
    std::vector<RegisterWrite> w = {{at, 0x30, 0x00}, {at, 0x01, 0x01}};
    // Channel i's timing registers are 0x37+3i to 0x39+3i and take code 3, 3 and 0: 280 ms on, 280
    // ms off, no decay. Its brightness register is 0x34+i, and 0x31+i gets 0x9F.
    for (uint8_t i = 0; i < 3; ++i) {
        w.push_back({at, static_cast<uint8_t>(0x37 + 3 * i), 0x03});
        w.push_back({at, static_cast<uint8_t>(0x38 + 3 * i), 0x03});
        w.push_back({at, static_cast<uint8_t>(0x39 + 3 * i), 0x00});
        w.push_back({at, static_cast<uint8_t>(0x34 + i), 0xFF});
        w.push_back({at, static_cast<uint8_t>(0x31 + i), 0x9F});
    }
    w.push_back({at, 0x01, 0x00});
    // Only the last two writes come 200 ms later, so the animation starts at at + 200 ms.
    w.push_back({at + 200ms, 0x01, 0x01});
    w.push_back({at + 200ms, 0x30, 0x07});
    return w;
}

// A story with one loan from 1 s to 6 s: a ring at 2 s, the chip programmed, the LEDs off
// at 4 s, given back at 6 s.
StoryRecord OneCall() {
    StoryRecord r;
    // The loan opens with a single all-off write at 1 s, before the ring.
    TimelineLoan loan{.from = kStart + 1s, .until = kStart + 6s, .writes = {}};
    loan.writes.push_back({kStart + 1s, 0x30, 0x00});
    // The set-up begins 5 ms after the ring at 2 s and ends at 2.205 s. The chip counts as
    // programmed at that last write, which gives the 205 ms latency expected below.
    for (const RegisterWrite& w : CallSetUp(kStart + 2s + 5ms)) {
        loan.writes.push_back(w);
    }
    // The closing all-off write at 4 s; LedsLeftOn removes it and OffTooSoon moves it.
    loan.writes.push_back({kStart + 4s, 0x30, 0x00});
    r.loans.push_back(loan);
    // One give-back for one loan, no loan problems and exit status 0, so every check holds.
    r.give_backs = 1;
    r.rings.push_back({"/call/1", kStart + 2s});
    r.exit_status = 0;
    return r;
}

// Returns whether the first check whose description contains what held; a missing check fails the
// test instead of passing silently.
bool Held(const std::vector<StoryCheck>& checks, const std::string& what) {
    for (const StoryCheck& c : checks) {
        if (c.what.find(what) != std::string::npos) {
            return c.held;
        }
    }
    ADD_FAILURE() << "no check about " << what;
    return false;
}

TEST(StoryChecksTest, AGoodStoryPassesEveryCheck) {
    const std::vector<StoryCheck> checks = StoryChecks(OneCall(), true);
    // Four checks when a call is expected: the call pattern, the LEDs off, every loan given back,
    // and exit status 0.
    ASSERT_EQ(checks.size(), 4u);
    for (const StoryCheck& c : checks) {
        EXPECT_TRUE(c.held) << c.what;
    }
}

// A story damaged by spoil, and the text of the one check that must then fail.
struct BrokenStory {
    std::string name;
    void (*spoil)(StoryRecord&);
    std::string failed_check;
};

void PrintTo(const BrokenStory& c, std::ostream* os) {
    *os << c.name;
}

class StoryChecksFailTest : public testing::TestWithParam<BrokenStory> {};

TEST_P(StoryChecksFailTest, NamesTheCheckThatFailed) {
    StoryRecord r = OneCall();
    GetParam().spoil(r);
    const std::vector<StoryCheck> checks = StoryChecks(r, true);
    EXPECT_FALSE(Held(checks, GetParam().failed_check));
    const std::string summary = StorySummary(r, checks);
    EXPECT_NE(summary.find("[FAILED] " + GetParam().failed_check), std::string::npos) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoryChecksFailTest,
    testing::Values(
        // Switched off again before the first off half: no pattern was shown.
        BrokenStory{"OffTooSoon",
                    [](StoryRecord& r) {
                        // Moves the off write from 4 s to 2.2 s, before the animation starts at
                        // 2.205 s.
                        r.loans[0].writes.back().at = r.loans[0].writes.back().at - 1800ms;
                    },
                    "the call pattern"},
        // The notification pattern instead of the call pattern.
        BrokenStory{"WrongPattern",
                    [](StoryRecord& r) {
                        for (RegisterWrite& w : r.loans[0].writes) {
                            // 0x37..0x3F are the nine timing registers; 0x66 is the notification
                            // set-up's value, put in place of the call's 0x03.
                            if (w.reg >= 0x37 && w.reg <= 0x3F && w.value == 0x03) {
                                w.value = 0x66;
                            }
                        }
                    },
                    "the call pattern"},
        BrokenStory{"NeverProgrammed", [](StoryRecord& r) { r.loans[0].writes.resize(1); },
                    "the call pattern"},
        BrokenStory{"LedsLeftOn", [](StoryRecord& r) { r.loans[0].writes.pop_back(); },
                    "the LEDs were off"},
        BrokenStory{"LoanKept",
                    [](StoryRecord& r) { r.loan_problems = "loan 1 was never given back\n"; },
                    "every loan was given back"},
        BrokenStory{"ExitStatus1", [](StoryRecord& r) { r.exit_status = 1; },
                    "the daemon exited with status 0"},
        BrokenStory{"StillRunning", [](StoryRecord& r) { r.exit_status.reset(); },
                    "the daemon exited with status 0"}),
    [](const testing::TestParamInfo<BrokenStory>& info) { return info.param.name; });

// With false for the call expectation, a loan holding only the first off write and no rings passes
// every check.
TEST(StoryChecksTest, WithoutACallThePatternIsNotAsked) {
    StoryRecord r = OneCall();
    r.loans[0].writes.resize(1);
    r.rings.clear();
    for (const StoryCheck& c : StoryChecks(r, false)) {
        EXPECT_TRUE(c.held) << c.what;
    }
}

TEST(StorySummaryTest, CountsAndTimesTheCall) {
    StoryRecord r = OneCall();
    r.rings.push_back({"/call/2", kStart + 5s});
    // The first call runs from its ring at 2 s to the last set-up write at 2.205 s. The second
    // ring, at 5 s, has no set-up after it, so it gets nullopt.
    EXPECT_EQ(CallLatencies(r), (std::vector<std::optional<Clock::duration>>{205ms, std::nullopt}));
    const std::string summary = StorySummary(r, StoryChecks(r, true));
    EXPECT_NE(summary.find("loans taken:      1\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("loans given back: 1\n"), std::string::npos) << summary;
    // 22 writes: the first off write, the 20-write set-up and the closing off write.
    EXPECT_NE(summary.find("register writes:  22\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("call /call/1: chip programmed 205.0 ms after the incoming-call signal"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("call /call/2: the chip was not programmed"), std::string::npos)
        << summary;
}

TEST(TimelineSvgTest, DrawsTheLanesTheLoanAndTheMarks) {
    const StoryRecord r = OneCall();
    // The timeline spans 7 s from kStart; the mark's text holds <, > and & to test escaping.
    const Timeline t{.start = kStart,
                     .end = kStart + 7s,
                     .loans = r.loans,
                     .marks = {{kStart + 2s, "call <1> rings & more"}}};
    const std::string svg = TimelineSvg(t);
    // rfind from position 0 tests only whether the text starts with the svg element.
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_NE(svg.find(">call &lt;1&gt; rings &amp; more</text>"), std::string::npos);
    EXPECT_EQ(svg.find("<1>"), std::string::npos);
    for (const char* lane : {">LED 0<", ">LED 1<", ">LED 2<"}) {
        EXPECT_NE(svg.find(lane), std::string::npos) << lane;
    }
    // One shaded loan, one line per channel and loan, an axis tick per second.
    auto count = [&svg](const std::string& what) {
        size_t n = 0;
        for (size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("<title>LEDs lent to the daemon</title>"), 1u);
    // Three paths: one line for each channel, for the single loan.
    EXPECT_EQ(count("<path d="), 3u);
    // Eight tick labels, for 0 s to 7 s inclusive.
    EXPECT_EQ(count(" s</text>"), 8u);
}

TEST(TimelineSvgTest, AChannelLineRisesAndFallsWithThePattern) {
    const StoryRecord r = OneCall();
    const Timeline t{.start = kStart, .end = kStart + 7s, .loans = r.loans, .marks = {}};
    const std::string svg = TimelineSvg(t);
    // Lane 0 spans y 76..146: full brightness is drawn at its top, darkness at its bottom.
    const size_t path = svg.find("<path d=\"");
    ASSERT_NE(path, std::string::npos);
    // Takes the d attribute from the start of the path element up to the quote that closes d; the
    // search begins 9 characters in, just past the opening quote.
    const std::string d = svg.substr(path, svg.find('"', path + 9) - path);
    EXPECT_NE(d.find(",76.0"), std::string::npos) << d;
    EXPECT_NE(d.find(",146.0"), std::string::npos) << d;
    // From 2.205 s to 4 s the pattern starts four on halves, each a rise and a fall.
    size_t tops = 0;
    // With a 560 ms period, the on halves start at 2.205, 2.765, 3.325 and 3.885 s, all before the
    // off write at 4 s. Each half draws two points at y 76.0, so the count is eight.
    for (size_t at = d.find(",76.0"); at != std::string::npos; at = d.find(",76.0", at + 1)) {
        ++tops;
    }
    EXPECT_EQ(tops, 8u) << d;
}

TEST(LiveViewTest, RendersBarsOnATerminalAndNumbersElsewhere) {
    // Without a terminal, each channel prints as its index followed by its value, right-aligned in
    // three characters.
    EXPECT_EQ(LiveView::Render({255, 0, 128}, false), "  LEDs  0 255  1   0  2 128");
    const std::string bars = LiveView::Render({255, 0, 128}, true);
    // With bars, the value 255 draws twelve full-block characters between the index and the
    // number.
    EXPECT_NE(
        bars.find("0 \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588 255"),
        std::string::npos)
        << bars;
}

}  // namespace
}  // namespace sim
