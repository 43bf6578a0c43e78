/*
 * Turns raw benchmark measurements into printed figures. SpreadOf sorts its own copy of the
 * samples and picks nearest-rank percentiles in microseconds. Left and Right pad text by counted
 * characters rather than bytes, and FormatUs and FormatKb pick a readable unit.
 */
#include "bench/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

Spread SpreadOf(std::vector<std::chrono::nanoseconds> samples) {
    if (samples.empty()) {
        return {};
    }
    std::sort(samples.begin(), samples.end());
    auto rank = [&](double q) {
        const auto n = static_cast<double>(samples.size());
        // The empty check above guarantees n ≥ 1, so the index never wraps. For 10 samples, q =
        // 0.5 gives ceil(5) − 1 = index 4, and q = 0.99 gives ceil(9.9) − 1 = index 9, the
        // largest.
        const auto index = static_cast<size_t>(std::ceil(q * n)) - 1;
        return std::chrono::duration<double, std::micro>(samples[index]).count();
    };
    return {rank(0.50), rank(0.99)};
}

namespace {

size_t Columns(const std::string& text) {
    size_t columns = 0;
    for (const char c : text) {
        // Every byte but a UTF-8 continuation byte starts a character.
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return columns;
}

std::string Spaces(const std::string& text, size_t width) {
    const size_t columns = Columns(text);
    // Text already at or past `width` gets no padding and is never cut. The comparison keeps the
    // unsigned subtraction from wrapping.
    return std::string(columns < width ? width - columns : 0, ' ');
}

}  // namespace

std::string Left(const std::string& text, size_t width) {
    return text + Spaces(text, width);
}

std::string Right(const std::string& text, size_t width) {
    return Spaces(text, width) + text;
}

const char* Verdict(bool met) {
    return met ? "met" : "not met";
}

std::string FormatUs(double us) {
    char text[32];
    // fabs lets negative values pick the same unit as positive ones. For example, 850 prints
    // "850.0 µs", 1500 prints "1.50 ms" and 2500000 prints "2.5 s".
    if (std::fabs(us) < 1000) {
        std::snprintf(text, sizeof text, "%.1f µs", us);
    } else if (std::fabs(us) < 1e6) {
        std::snprintf(text, sizeof text, "%.2f ms", us / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", us / 1e6);
    }
    return text;
}

std::string FormatKb(long kb) {
    char text[48];
    // For example, 2048 prints "2.0 MiB (2048 KiB)".
    std::snprintf(text, sizeof text, "%.1f MiB (%ld KiB)", static_cast<double>(kb) / 1024, kb);
    return text;
}

}  // namespace bench
