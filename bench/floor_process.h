#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The floor listener (floor_listener) as a child process on a session bus, and the end of its
// report socket: a thread of ours blocked in recv stamps each byte the moment it arrives, as
// the chip emulator stamps each register write, so that both subjects end in the same kind of
// wake-up on the same clock.
class FloorProcess {
  public:
    using Clock = std::chrono::steady_clock;

    struct Report {
        Clock::time_point at;
        int status;
    };

    // Starts `binary` on the bus at `session_address` and waits until its match rule is in
    // place. nullptr and the reason in *error on failure.
    static std::unique_ptr<FloorProcess> Start(const std::string& binary,
                                               const std::string& session_address,
                                               std::string* error);

    // Kills the listener, reaps it and joins the receiving thread.
    ~FloorProcess();

    FloorProcess(const FloorProcess&) = delete;
    FloorProcess& operator=(const FloorProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Where the signals for the floor are sent.
    const std::string& unique_name() const { return unique_name_; }

    // Waits until `n` reports have arrived in all; false after `timeout` or once the listener
    // has gone without them.
    bool WaitForReports(size_t n, std::chrono::nanoseconds timeout) const;
    // Report n (0-based); only once WaitForReports has seen it.
    Report report(size_t n) const;

  private:
    FloorProcess(pid_t pid, int fd, std::string unique_name);
    void ReceiveMain();

    const pid_t pid_;
    const int fd_;
    const std::string unique_name_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Report> reports_;  // guarded by mu_
    bool closed_ = false;          // guarded by mu_: the listener's end has gone
    std::thread receiver_;
};

}  // namespace bench
