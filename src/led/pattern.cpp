/*
 * Provides the default patterns, the range check a pattern must pass, and the conversion of each
 * time into the chip's 4-bit code. validatePattern is meant to run before encodeDuration.
 */
#include "led/pattern.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/duration.h"
#include "led/constants.h"
#include "led/format.h"
#include "led/pattern_rules.h"

namespace led {

using namespace std::chrono_literals;

Pattern DefaultNotificationPattern() {
    return Pattern{
        .Rise = 1125ms,
        .Hold = 1125ms,
        .Decay = 1125ms,
        .Off = 1125ms,
        .Delay = 0ns,
        .Repeat = 0,
        .Brightness = 255,
    };
}

Pattern DefaultCallPattern() {
    return Pattern{
        .Rise = 0ns,
        .Hold = 280ms,
        .Decay = 0ns,
        .Off = 280ms,
        .Delay = 0ns,
        .Repeat = 0,
        .Brightness = 255,
    };
}

base::MaybeError validatePattern(const Pattern& p) {
    if (p.Repeat > kMaxRepeat) {
        return base::Error(kRepeatRangeText);
    }
    // The names go into the error text, so the first time out of range, in rise, hold, decay, off,
    // delay order, is the one reported.
    const struct {
        const char* name;
        std::chrono::nanoseconds value;
    } durations[] = {
        {"rise", p.Rise}, {"hold", p.Hold}, {"decay", p.Decay}, {"off", p.Off}, {"delay", p.Delay},
    };
    for (const auto& d : durations) {
        if (d.value < 0ns || d.value > kMaxDuration) {
            return base::Error(
                format(kDurationRangeFormat, d.name, base::FormatDuration(kMaxDuration).c_str()));
        }
    }
    return std::nullopt;
}

std::uint8_t encodeDuration(std::chrono::nanoseconds d) {
    // In double precision and in this order, so that the halves of the table
    // (7.8125 ms, 70.3125 ms, ...) land exactly on .5 and round up.
    const std::int64_t whole_seconds = d.count() / 1'000'000'000;
    const std::int64_t rest_ns = d.count() % 1'000'000'000;
    const double seconds = static_cast<double>(whole_seconds) + static_cast<double>(rest_ns) / 1e9;
    const double units = seconds * 1000 / 31.25;
    // For example, 1125 ms gives 36 units and code 6; 280 ms gives 8.96 units, a square root of
    // about 2.99, and code 3, which stands for 281.25 ms.
    double code = std::round(std::sqrt(units));  // halves away from zero
    // Longer inputs clamp to 15, the 7.03125 s code.
    if (code > 15) {
        code = 15;
    }
    if (!(code >= 0)) {  // also a negative input's NaN
        code = 0;
    }
    return static_cast<std::uint8_t>(code);
}

}  // namespace led
