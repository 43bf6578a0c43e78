#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// The median and the 99th percentile of a set of samples, in microseconds.
struct Spread {
    double p50_us = 0;
    double p99_us = 0;
};

// Nearest rank: the smallest sample with at least the fraction q of the samples at or below
// it. Zeros for an empty set.
Spread SpreadOf(std::vector<std::chrono::nanoseconds> samples);

// `text` padded with spaces to `width` columns, on the right (Left) or on the left (Right).
// Counts characters, not bytes, so that "→" and "µ" take one column as they show.
std::string Left(const std::string& text, size_t width);
std::string Right(const std::string& text, size_t width);

// "met" or "not met", for the target column.
const char* Verdict(bool met);

// A duration in the unit that keeps it readable: "85.3 µs", "1.42 ms", "12.1 s".
std::string FormatUs(double us);
// Kibibytes as "5.2 MiB (5324 KiB)".
std::string FormatKb(long kb);

}  // namespace bench
