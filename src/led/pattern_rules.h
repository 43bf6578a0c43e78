#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"
#include "led/pattern.h"

namespace led {

// The time of the largest code: 31.25 ms × 15².
inline constexpr std::chrono::nanoseconds kMaxDuration{7'031'250'000};
inline constexpr std::uint8_t kMaxRepeat = 15;

// Null if the chip can take the pattern; else which bound it breaks. The
// repeat count is tested before the times.
base::MaybeError validatePattern(const Pattern& p);

// The 4-bit time code n whose 31.25 ms × n² is nearest to d in the square-root
// domain. Meant for durations that passed validatePattern.
std::uint8_t encodeDuration(std::chrono::nanoseconds d);

}  // namespace led
