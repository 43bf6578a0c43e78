#pragma once

#include "base/event.h"
#include "base/timer_service.h"

namespace base::test {

// Holds the timer thread from its construction until Open() or its
// destruction, so that a test can set up timers and deadlines, and cancel some,
// before any of them gets to run, however slow the machine.
class TimerGate {
  public:
    TimerGate()
        : entry_(TimerService::Instance().Schedule(TimerService::Clock::now(),
                                                   [open = open_] { open.Wait(); })) {}
    ~TimerGate() { Open(); }

    TimerGate(const TimerGate&) = delete;
    TimerGate& operator=(const TimerGate&) = delete;

    void Open() const { open_.Fire(); }

  private:
    const Event open_;
    TimerService::Handle entry_;
};

}  // namespace base::test
