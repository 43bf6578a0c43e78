#pragma once

#include <chrono>
#include <string>

namespace base {

// The usual text form of a duration: "7.03125s", "200ms", "1m30s", "0s".
// Under one second it uses the largest of ns, µs and ms that keeps an integer
// part; from one minute on it counts hours, minutes and seconds ("1h2m3.5s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace base
