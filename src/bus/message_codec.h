#pragma once

// Conversion between sd-bus messages and Values. Internal to the bus layer and
// the simulated services, and only for the thread that owns the message's bus:
// the connection's I/O thread here, a peer's own thread in the simulation.

#include <systemd/sd-bus.h>

#include <vector>

#include "bus/value.h"

namespace bus {

// Reads the rest of the message body into values. Descriptors are duplicated
// (close-on-exec), since those of the message go with it. Returns 0 or a
// negative errno.
int ReadBody(sd_bus_message* m, std::vector<Value>& out);

// Appends the values to the message body. Returns 0 or a negative errno.
int AppendValues(sd_bus_message* m, const std::vector<Value>& values);

}  // namespace bus
