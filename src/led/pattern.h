#pragma once

#include <chrono>
#include <cstdint>

namespace led {

// An animation that all three channels run. Each time is sent to the chip as a
// 4-bit code n standing for 31.25 ms × n², so 0 to 7.03125 s is valid.
struct Pattern {
    std::chrono::nanoseconds Rise{0};
    std::chrono::nanoseconds Hold{0};
    std::chrono::nanoseconds Decay{0};
    std::chrono::nanoseconds Off{0};
    std::chrono::nanoseconds Delay{0};
    std::uint8_t Repeat = 0;  // 0 to 15, written to the chip as it is
    std::uint8_t Brightness = 0;

    friend bool operator==(const Pattern&, const Pattern&) = default;
};

// The slow pattern: 1.125 s each for rise, hold, decay and off.
Pattern DefaultNotificationPattern();
// Quick flashes: 0.28 s on, 0.28 s off.
Pattern DefaultCallPattern();

}  // namespace led
