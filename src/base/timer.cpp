/*
 * Schedules a function on the shared timer thread that fires the new timer's event once the
 * duration passes.
 */
#include "base/timer.h"

namespace base {

Timer Timer::After(std::chrono::nanoseconds duration) {
    Timer timer;
    timer.entry_ = TimerService::Instance().Schedule(TimerService::DeadlineAfter(duration),
                                                     [fired = timer.fired_] { fired.Fire(); });
    return timer;
}

}  // namespace base
