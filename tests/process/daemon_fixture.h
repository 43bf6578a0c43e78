#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip_emulator.h"
#include "sim/daemon_process.h"
#include "sim/fake_lending_service.h"
#include "sim/fake_service_manager.h"
#include "sim/fake_voice_call_service.h"
#include "support/bus_fixture.h"

// Hang guard for every wait: the daemon normally answers within milliseconds, and a retry
// comes 5 s after a loss; sanitizers on two shared cores make everything slower.
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::seconds(30);

// Register writes as the chip received them: (register, value).
using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// The chip writes that start the call pattern (0.28 s on, 0.28 s off) on all three channels.
Writes CallPatternWrites();

// The environment a user's session gives the daemon: the two bus addresses, and the I2C
// shim preloaded (behind the sanitizer runtime this build runs with). The time zone and
// the sanitizer settings of the runner are passed on; nothing else is.
std::vector<std::string> DaemonEnvironment(const std::string& session_address,
                                           const std::string& system_address);

// The stderr lines that neither carry the time stamp nor continue an error message (a
// joined error prints each member on a line of its own, and only the first is stamped).
std::vector<std::string> UnstampedLines(const std::vector<std::string>& lines);

// The daemon in a simulated phone: a private session bus with the service manager (the
// stock LED unit running) and the voice-call service, a private system bus with the
// lending service and its emulated chip. StartDaemon runs the built binary against them.
// At the end of each test, every line the daemon wrote to stderr must be a stamped log
// line and stdout must be empty.
class DaemonFixture : public BusFixture {
  protected:
    // The unit of the stock LED service.
    static constexpr char kRunning[] = "active";
    static constexpr char kStopped[] = "inactive";

    void SetUp() override;
    void TearDown() override;

    // Starts the daemon and waits for "LED daemon started" and for its verdict on the
    // running stock unit, "Original Velto behavior enabled".
    void StartDaemon();
    // Stops the stock unit, waits for "LED controller acquired" and for the switch-off
    // that starting the call-status service writes to the fresh chip; returns the chip.
    std::shared_ptr<sim::ChipEmulator> StopStockUnitAndAcquire();
    // Sends `signal` and waits for the process to end; its wait status, or ADD_FAILURE.
    std::optional<int> StopDaemon(int signal);
    // The log messages without a last "LED daemon stopping". A stop signal ends both the
    // loop's wait and the availability watcher, and the loop takes the two in either order;
    // when the watcher's end comes first, that line is not logged.
    std::vector<std::string> MessagesBesideStopping() const;

    // Kills the lending service (sim::FakeLendingService::Kill); lender() still gives its
    // records and chips.
    void KillLender();
    // Starts a fresh lending service in place of the current one, which is killed if it
    // still runs and stays readable through the reference a test took before.
    void StartNewLender();

    sim::DaemonProcess& daemon() { return *daemon_; }
    sim::FakeServiceManager& manager() { return *manager_; }
    sim::FakeVoiceCallService& calls() { return *calls_; }
    sim::FakeLendingService& lender() { return *lender_; }

  private:
    std::unique_ptr<sim::FakeServiceManager> manager_;
    std::unique_ptr<sim::FakeVoiceCallService> calls_;
    std::unique_ptr<sim::FakeLendingService> lender_;
    std::vector<std::unique_ptr<sim::FakeLendingService>> former_lenders_;
    // Last, so that the daemon is killed before the fakes and the buses go.
    std::unique_ptr<sim::DaemonProcess> daemon_;
};
