#pragma once

#include "bus/signal.h"

// The watcher's reading of a received signal, apart from the bus and the
// probe, so that it can be checked on any signal.
namespace availability {

// What a received signal asks of the watcher. Only the name and the body values
// named here count: the sender and the object path are never looked at, since
// every signal of a shared connection reaches every sink, whatever rule brought it.
enum class Action { kDrop, kRefresh, kPublishFalse };

// A signal from the session bus: the stock unit's properties may have changed.
Action OnSessionSignal(const bus::Signal& s);
// A signal from the system bus: the lending service's name or its TOH object.
Action OnSystemSignal(const bus::Signal& s);

}  // namespace availability
