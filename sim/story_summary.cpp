/*
 * Turns a StoryRecord into per-call latencies, pass/fail checks and the printed summary. All
 * timing comes from each loan's recorded register writes: the channel-enable write marks an
 * animation start, and the brightness helpers replay the writes to tell what a channel showed at a
 * given instant. StorySummary recomputes the latencies itself but prints checks it is handed, so
 * StoryChecks runs before it.
 */
#include "sim/story_summary.h"

#include <cstdio>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The value the chip's channel-enable register gets when an animation starts.
constexpr uint8_t kAllChannels = 0x07;

// Every such write counts as a start, so one loan can hold several starts.
bool StartsAnimation(const RegisterWrite& w) {
    return w.reg == kChipChannelEnable && w.value == kAllChannels;
}

// The call pattern is 281.25 ms on, 281.25 ms off: in the middle of the first on half,
// of the first off half and of the second on half every channel must show full, nothing
// and full again.
bool ShowsCallPattern(const TimelineLoan& loan, Clock::time_point start) {
    // The samples at 140, 420 and 700 ms fall near the middles of the spans 0–281.25, 281.25–562.5
    // and 562.5–843.75 ms, which leaves margin for timing jitter.
    for (int ch = 0; ch < 3; ++ch) {
        if (ChannelBrightnessAfter(loan.writes, ch, start + 140ms) != 0xFF ||
            ChannelBrightnessAfter(loan.writes, ch, start + 420ms) != 0 ||
            ChannelBrightnessAfter(loan.writes, ch, start + 700ms) != 0xFF) {
            return false;
        }
    }
    return true;
}

// One start followed by the pattern in any loan suffices; starts that do not match do not fail the
// check.
bool CallPatternShown(const StoryRecord& record) {
    for (const TimelineLoan& loan : record.loans) {
        for (const RegisterWrite& w : loan.writes) {
            if (StartsAnimation(w) && ShowsCallPattern(loan, w.at)) {
                return true;
            }
        }
    }
    return false;
}

// The chip is replayed up to each loan's end, which is its give-back or the finish time. A record
// with no loans passes.
bool LedsOffAtEveryLoanEnd(const StoryRecord& record) {
    for (const TimelineLoan& loan : record.loans) {
        if (ChipLitAfter(loan.writes, loan.until)) {
            return false;
        }
    }
    return true;
}

// A duration of 12.34 ms prints as "12.3 ms".
std::string Millis(Clock::duration d) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f ms",
                  std::chrono::duration<double, std::milli>(d).count());
    return buffer;
}

}  // namespace

// Each ring owns the span from its own time up to the next ring, and the last span is open-ended.
// The earliest animation start in any loan inside that span gives the latency. Rings at 2 s and 6
// s with starts at 2.05 s and 6.1 s give 50 ms and 100 ms. A ring with no start in its span gets
// nullopt.
std::vector<std::optional<Clock::duration>> CallLatencies(const StoryRecord& record) {
    std::vector<std::optional<Clock::duration>> latencies;
    for (size_t i = 0; i < record.rings.size(); ++i) {
        const Clock::time_point from = record.rings[i].at;
        const Clock::time_point until =
            i + 1 < record.rings.size() ? record.rings[i + 1].at : Clock::time_point::max();
        std::optional<Clock::time_point> programmed;
        for (const TimelineLoan& loan : record.loans) {
            for (const RegisterWrite& w : loan.writes) {
                if (StartsAnimation(w) && w.at >= from && w.at < until &&
                    (!programmed || w.at < *programmed)) {
                    programmed = w.at;
                }
            }
        }
        latencies.push_back(programmed ? std::optional(*programmed - from) : std::nullopt);
    }
    return latencies;
}

// The call check is added only when expect_call; the order here is the printed order.
std::vector<StoryCheck> StoryChecks(const StoryRecord& record, bool expect_call) {
    std::vector<StoryCheck> checks;
    if (expect_call) {
        checks.push_back(
            {"the call pattern showed on the emulated chip", CallPatternShown(record)});
    }
    checks.push_back(
        {"the LEDs were off whenever the daemon gave them back", LedsOffAtEveryLoanEnd(record)});
    // Holds only when the lending service reported no loan problems at all.
    checks.push_back({"every loan was given back, after its descriptor was closed",
                      record.loan_problems.empty()});
    // An absent status never equals 0, so a daemon that was killed or still runs fails this check.
    checks.push_back({"the daemon exited with status 0", record.exit_status == 0});
    return checks;
}

std::string StorySummary(const StoryRecord& record, const std::vector<StoryCheck>& checks) {
    size_t writes = 0;
    for (const TimelineLoan& loan : record.loans) {
        writes += loan.writes.size();
    }
    std::string out = "Summary\n";
    out += "  loans taken:      " + std::to_string(record.loans.size()) + "\n";
    out += "  loans given back: " + std::to_string(record.give_backs) + "\n";
    out += "  register writes:  " + std::to_string(writes) + "\n";
    // One entry per ring, so indexing record.rings with the same i is in range.
    const auto latencies = CallLatencies(record);
    for (size_t i = 0; i < latencies.size(); ++i) {
        out += "  call " + record.rings[i].path + ": ";
        out += latencies[i] ? "chip programmed " + Millis(*latencies[i]) +
                                  " after the incoming-call signal\n"
                            : "the chip was not programmed\n";
    }
    out += "  daemon exit status: ";
    out += record.exit_status ? std::to_string(*record.exit_status) : std::string("none");
    out += "\n";
    if (!record.loan_problems.empty()) {
        out += "  loan problems:\n" + record.loan_problems;
        // loan_problems may lack a final newline; adding one keeps "Checks" on its own line.
        if (out.back() != '\n') {
            out += '\n';
        }
    }
    out += "Checks\n";
    for (const StoryCheck& check : checks) {
        out += std::string(check.held ? "  [ok]     " : "  [FAILED] ") + check.what + "\n";
    }
    return out;
}

}  // namespace sim
