#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/timeline_svg.h"

namespace sim {

// What a played story left behind, as far as its summary and its checks need it.
struct StoryRecord {
    struct Ring {
        std::string path;
        std::chrono::steady_clock::time_point at;  // just before the signal went out
    };

    std::vector<TimelineLoan> loans;  // every loan the lending service made, oldest first
    size_t give_backs = 0;
    std::string loan_problems;  // FakeLendingService::LoanProblems()
    std::vector<Ring> rings;
    std::optional<int> exit_status;  // absent while the daemon runs, or if it was killed
};

struct StoryCheck {
    std::string what;
    bool held = false;
};

// The time from each ring to the write that started the animation on the chip, if any.
std::vector<std::optional<std::chrono::steady_clock::duration>> CallLatencies(
    const StoryRecord& record);

// What a story must show: the call pattern on the chip (when `expect_call`), the LEDs off at
// the end of every loan, every loan given back, and the daemon's exit status 0.
std::vector<StoryCheck> StoryChecks(const StoryRecord& record, bool expect_call);

// The summary printed at the end: loans taken and given back, register writes, the time
// from each incoming-call signal to the chip being programmed, and the checks.
std::string StorySummary(const StoryRecord& record, const std::vector<StoryCheck>& checks);

}  // namespace sim
