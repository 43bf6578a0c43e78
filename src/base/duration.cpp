#include "base/duration.h"

#include <cstdint>

namespace base {
namespace {

// Appends "." and the `digits` decimals of the fraction v / 10^digits, without
// trailing zeros (nothing at all for a zero fraction), and returns v's integer part.
std::uint64_t AppendFraction(std::string& out, std::uint64_t v, int digits) {
    std::string fraction;
    bool significant = false;
    for (int i = 0; i < digits; ++i) {
        const char digit = static_cast<char>('0' + v % 10);
        v /= 10;
        significant = significant || digit != '0';
        if (significant) {
            fraction.insert(fraction.begin(), digit);
        }
    }
    if (!fraction.empty()) {
        out += '.';
        out += fraction;
    }
    return v;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    if (count == 0) {
        return "0s";
    }
    // Unsigned, so that the most negative duration keeps its magnitude.
    const std::uint64_t magnitude =
        count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
    const std::string sign = count < 0 ? "-" : "";

    if (magnitude < 1'000'000'000) {
        const char* unit = "ns";
        int digits = 0;
        if (magnitude >= 1'000'000) {
            unit = "ms";
            digits = 6;
        } else if (magnitude >= 1'000) {
            unit = "\u00b5s";
            digits = 3;
        }
        std::string fraction;
        const std::uint64_t whole = AppendFraction(fraction, magnitude, digits);
        return sign + std::to_string(whole) + fraction + unit;
    }

    std::string fraction;
    std::uint64_t seconds = AppendFraction(fraction, magnitude, 9);
    std::string text = std::to_string(seconds % 60) + fraction + "s";
    const std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
        text = std::to_string(minutes % 60) + "m" + text;
        const std::uint64_t hours = minutes / 60;
        if (hours > 0) {
            text = std::to_string(hours) + "h" + text;
        }
    }
    return sign + text;
}

}  // namespace base
