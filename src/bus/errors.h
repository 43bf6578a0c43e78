#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace bus {

inline constexpr const char* kClosedByUser = "dbus: connection closed by user";
inline constexpr const char* kConnectionLost = "dbus: connection lost";

// The two ways a connection ends, as process-wide errors: every call failed by
// a connection's end fails with one of them, so Is() recognises it after any
// Wrap.
const base::Error& ClosedByUser();    // kClosedByUser
const base::Error& ConnectionLost();  // kConnectionLost

// The D-Bus error name of the error reply that err is or wraps, such as
// "org.freedesktop.DBus.Error.ServiceUnknown"; nullopt for any other error.
std::optional<std::string> ErrorName(const base::Error& err);

}  // namespace bus
