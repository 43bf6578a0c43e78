#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/event.h"

namespace base::test {

// The scheduler state of one thread of this process ('R' running, 'S' asleep,
// 'D' in uninterruptible sleep...), or '\0' once the thread is gone.
inline char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream text;
    text << stat.rdbuf();
    const std::string line = text.str();
    // The name field may hold spaces and parentheses; the state follows its last ')'.
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) {
        return '\0';
    }
    return line[paren + 2];
}

// Returns once thread `tid` is asleep in the kernel (blocked on a lock, a
// condition variable or a join), or `past` has fired because the thread got
// past the point where it should block, or after a generous hang guard. Lets a
// test act on a thread that is known to be blocked instead of guessing with a
// sleep. A thread that sleeps for another reason only makes the test weaker,
// never wrong.
inline void WaitUntilAsleep(pid_t tid, const Event& past) {
    using namespace std::chrono_literals;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!past.Fired() && std::chrono::steady_clock::now() < give_up) {
        const char state = ThreadState(tid);
        if (state == 'S' || state == 'D' || state == '\0') {
            return;
        }
        std::this_thread::sleep_for(100us);
    }
}

}  // namespace base::test
