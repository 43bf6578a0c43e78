#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "process/daemon_fixture.h"
#include "sim/bus_monitor.h"
#include "sim/chip_emulator.h"
#include "sim/fake_lending_service.h"

// The daemon's own bound from a stop signal to its exit: the give-back's 3 s deadline
// plus room for the other exit steps. A behaviour of the daemon, not a speed figure.
inline constexpr std::chrono::milliseconds kExitDeadline = std::chrono::seconds(4);

// Moves the timing of a fault case: delays drawn from a seeded generator. The seed comes
// from TOH_FAULT_SEED when it is set (to replay a failure), otherwise from the test's full
// name, so that every case and repetition has timings of its own that stay the same from
// run to run. The seed is in the trace of every failure.
class FaultTiming {
  public:
    FaultTiming();

    std::uint64_t seed() const { return seed_; }
    // A delay in [low, high], uniformly drawn.
    std::chrono::microseconds Between(std::chrono::microseconds low,
                                      std::chrono::microseconds high);
    // A whole number in [low, high].
    int Pick(int low, int high);

  private:
    std::uint64_t seed_;
    std::mt19937_64 engine_;
};

// What the daemon process holds of the system: open descriptors and threads.
struct ProcessResources {
    size_t descriptors = 0;
    size_t threads = 0;
};

// Counted from /proc/PID/fd and /proc/PID/task; nullopt once the process has gone.
std::optional<ProcessResources> CountResources(pid_t pid);

// Waits until the process holds no more descriptors and threads than `limit`: signals
// that carry descriptors may still wait in the queue of a task that has not read them yet.
// The last count, whether or not it came down to `limit` by `timeout`.
std::optional<ProcessResources> WaitForResourcesWithin(pid_t pid, const ProcessResources& limit,
                                                       std::chrono::milliseconds timeout);

// Reads every loan the daemon got and every give-back it sent from the method calls and
// errors a bus monitor saw: empty when each loan (a borrow not answered with an error) was
// followed by exactly one give-back call before the next borrow, and none is left
// outstanding; otherwise one line per fault. Give-backs are counted as sent, also those that
// found no lending service.
std::string GiveBackProblems(const std::vector<sim::BusMessage>& messages);

// The simulated phone of DaemonFixture with a monitor of the calls on the system bus, timings drawn
// from a FaultTiming, and the checks that every fault case ends with.
class FaultFixture : public DaemonFixture {
  protected:
    void SetUp() override;

    FaultTiming& timing() { return timing_; }
    sim::BusMonitor& system_monitor() { return *system_monitor_; }

    // Sends `signal` and expects the daemon to end with status 0 within kExitDeadline.
    void ExpectOrderlyExitAfter(int signal);
    // The daemon's last word to `chip` switched the LEDs off, and it has closed it.
    void ExpectSwitchedOffAndClosed(const sim::ChipEmulator& chip);
    // Every loan the daemon got on the system bus was given back once, in order.
    void ExpectEveryLoanGivenBackOnce();
    // Waits until the daemon has sent the give-back of every loan it got (whether or not
    // anyone took the call): a lending service that starts later can't receive it then.
    void WaitUntilNoLoanOutstanding();
    // Every message the daemon logged matches `allowed` as a whole: which of them come may
    // depend on the moment, but nothing else may come.
    void ExpectOnlyMessages(const std::regex& allowed);

  private:
    FaultTiming timing_;
    std::unique_ptr<::testing::ScopedTrace> seed_trace_;
    std::unique_ptr<sim::BusMonitor> system_monitor_;
};
