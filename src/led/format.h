#pragma once

#include <string>

namespace led {

// printf-style formatting for the error texts, which carry their placeholders.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace led
