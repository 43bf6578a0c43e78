#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "bus/value.h"

namespace dbus {

// Reads a call's status from the body of a statusChanged signal. Only the first
// value counts: an INT32 or UINT32 as it is, a STRING holding a signed decimal
// 64-bit integer (an optional sign and digits, nothing else). Any other type,
// a variant included, is refused rather than unwrapped.
base::Result<std::int64_t> parseCallStatus(const std::vector<bus::Value>& body);

}  // namespace dbus
