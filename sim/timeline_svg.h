#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim/chip_model.h"

namespace sim {

// One loan of the accessory as the chip saw it: every register write on the lent
// descriptor, and when the loan began and ended.
struct TimelineLoan {
    std::chrono::steady_clock::time_point from;
    std::chrono::steady_clock::time_point until;
    std::vector<RegisterWrite> writes;
};

// A step of the story, drawn as a labelled line across the channels.
struct TimelineMark {
    std::chrono::steady_clock::time_point at;
    std::string label;
};

struct Timeline {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    std::vector<TimelineLoan> loans;
    std::vector<TimelineMark> marks;
};

// A self-contained SVG picture of the three channels' brightness from `start` to `end`:
// one lane per channel, the loans shaded, the marks labelled, a time axis in seconds.
// Outside a loan the daemon drives nothing, so the lanes stay at zero there.
std::string TimelineSvg(const Timeline& timeline);

}  // namespace sim
