#pragma once

#include <string>

#include "base/error.h"

namespace bus {

// DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in the user's runtime
// directory ($XDG_RUNTIME_DIR, then /run/user/<uid>) if it exists; otherwise
// "dbus: couldn't determine address of session bus".
base::Result<std::string> SessionBusAddress();

// DBUS_SYSTEM_BUS_ADDRESS, else the well-known system bus socket.
std::string SystemBusAddress();

}  // namespace bus
