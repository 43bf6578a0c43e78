#pragma once

#include <chrono>

#include "base/event.h"
#include "base/timer_service.h"

namespace base {

// A one-shot timer: its event fires once the duration has passed. Destroying
// or replacing the timer cancels it; since a waiter only ever waits on the
// event of the timer it holds, a replaced timer can never fire into it.
class Timer {
  public:
    static Timer After(std::chrono::nanoseconds duration);

    const Event& Done() const { return fired_; }

  private:
    Timer() = default;
    Event fired_;
    TimerService::Handle entry_;
};

}  // namespace base
