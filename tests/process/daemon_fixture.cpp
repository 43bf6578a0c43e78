/*
 * Provides the shared pieces of the daemon process tests: the chip writes of the call pattern, the
 * environment the daemon binary runs with, a filter for stderr lines that are not log lines, and
 * DaemonFixture. SetUp brings up the buses from BusFixture and then the three fake services. A
 * test calls StartDaemon, and only then the methods that use daemon_. TearDown checks the daemon's
 * output only when a daemon was started. Replaced lending services are kept alive in
 * former_lenders_, so chips and records a test took from them stay reachable.
 */
#include "process/daemon_fixture.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "sim/i2c_shim_preload.h"

// Builds 20 writes: 2 at the start, 5 for each of the three channels, and 3 at the end. For
// channel i = 1, the registers are 0x3A, 0x3B, 0x3C, 0x35 and 0x32.
Writes CallPatternWrites() {
    Writes writes = {{0x30, 0x00}, {0x01, 0x01}};
    for (uint8_t i = 0; i < 3; ++i) {
        // The casts are needed because 0x37 + 3 * i is an int, and narrowing it inside braces
        // would not compile.
        writes.insert(writes.end(), {{uint8_t(0x37 + 3 * i), 0x03},
                                     {uint8_t(0x38 + 3 * i), 0x03},
                                     {uint8_t(0x39 + 3 * i), 0x00},
                                     {uint8_t(0x34 + i), 0xFF},
                                     {uint8_t(0x31 + i), 0x9F}});
    }
    writes.insert(writes.end(), {{0x01, 0x00}, {0x01, 0x01}, {0x30, 0x07}});
    return writes;
}

std::vector<std::string> DaemonEnvironment(const std::string& session_address,
                                           const std::string& system_address) {
    // Built from scratch, so none of the runner's other variables reach the daemon.
    std::vector<std::string> environment = {
        "DBUS_SESSION_BUS_ADDRESS=" + session_address,
        "DBUS_SYSTEM_BUS_ADDRESS=" + system_address,
        "LD_PRELOAD=" + sim::I2cShimPreload(),
    };
    // Each of these is passed on only when the runner has it set.
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    // ThreadSanitizer would hold the daemon a second at its exit while its timer thread
    // lives, as it does for the test binaries (see sanitizer_options.cpp): a delay of the
    // runtime's, not the daemon's, that would eat into the exit deadline. The runner's own
    // options come after and win. Other builds ignore the variable.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    // With TSAN_OPTIONS=halt_on_error=1 in the runner, this gives
    // "TSAN_OPTIONS=atexit_sleep_ms=0:halt_on_error=1"; when it is unset, only the first setting
    // is passed.
    environment.push_back(std::string("TSAN_OPTIONS=atexit_sleep_ms=0") +
                          (tsan != nullptr ? std::string(":") + tsan : std::string()));
    return environment;
}

std::vector<std::string> UnstampedLines(const std::vector<std::string>& lines) {
    std::vector<std::string> unstamped;
    bool in_error = false;  // the lines so far belong to a message that carries an error
    for (const std::string& line : lines) {
        // A stamped line is never kept itself. It only decides whether the unstamped lines that
        // follow it are dropped, and each new stamped line decides this again.
        if (std::optional<std::string> message = sim::StampedMessage(line)) {
            in_error = message->starts_with("failed to ") ||
                       message->starts_with("availability watcher failed: ");
        } else if (!in_error) {
            unstamped.push_back(line);
        }
    }
    return unstamped;
}

void DaemonFixture::SetUp() {
    BusFixture::SetUp();
    // Stops if the buses could not be set up, since the services below need their addresses.
    if (HasFatalFailure()) {
        return;
    }
    std::string error;
    // The stock unit starts out running.
    manager_ = sim::FakeServiceManager::Start(session().address(), std::string(kRunning), &error);
    ASSERT_NE(manager_, nullptr) << "service manager: " << error;
    calls_ = sim::FakeVoiceCallService::Start(session().address(), &error);
    ASSERT_NE(calls_, nullptr) << "voice-call service: " << error;
    // Only the lending service sits on the system bus.
    lender_ = sim::FakeLendingService::Start(system().address(), &error);
    ASSERT_NE(lender_, nullptr) << "lending service: " << error;
}

void DaemonFixture::TearDown() {
    // Tests that never started the daemon skip the output checks.
    if (daemon_ == nullptr) {
        return;
    }
    // Comparing with an empty vector makes a failure print the stray lines.
    EXPECT_EQ(UnstampedLines(daemon_->Lines()), std::vector<std::string>())
        << "every line on stderr is a log line";
    EXPECT_EQ(daemon_->Stdout(), "") << "the daemon prints nothing but its log lines";
}

void DaemonFixture::StartDaemon() {
    std::string error;
    daemon_ = sim::DaemonProcess::Start(
        TOH_DAEMON_BINARY, DaemonEnvironment(session().address(), system().address()), &error);
    ASSERT_NE(daemon_, nullptr) << error;
    // Waiting for the verdict as well means the daemon has seen the running unit before the test
    // changes anything.
    ASSERT_TRUE(daemon_->WaitForMessage("LED daemon started", kHangGuard));
    ASSERT_TRUE(daemon_->WaitForMessage("Original Velto behavior enabled", kHangGuard));
}

void DaemonFixture::KillLender() {
    lender_->Kill();
}

void DaemonFixture::StartNewLender() {
    // Called even when the lender was already killed through KillLender.
    lender_->Kill();
    // The old lender is kept alive, so references and chips a test took from it stay valid.
    former_lenders_.push_back(std::move(lender_));
    std::string error;
    lender_ = sim::FakeLendingService::Start(system().address(), &error);
    ASSERT_NE(lender_, nullptr) << "lending service: " << error;
}

std::shared_ptr<sim::ChipEmulator> DaemonFixture::StopStockUnitAndAcquire() {
    // Only messages after this count, so an "LED controller acquired" from an earlier loan cannot
    // satisfy the wait.
    const size_t acquired_before = daemon_->Messages().size();
    manager_->SetActiveState(std::string(kStopped));
    if (!daemon_->WaitForMessage("LED controller acquired", kHangGuard, acquired_before)) {
        ADD_FAILURE() << "no acquisition after the stock unit stopped";
        return nullptr;
    }
    std::shared_ptr<sim::ChipEmulator> chip = lender_->chip();
    // One write is the switch-off that follows the acquisition.
    if (chip == nullptr || !chip->WaitForWrites(1, kHangGuard)) {
        ADD_FAILURE() << "the acquired chip got no switch-off";
        return nullptr;
    }
    return chip;
}

std::optional<int> DaemonFixture::StopDaemon(int signal) {
    if (!daemon_->Signal(signal)) {
        ADD_FAILURE() << "could not send signal " << signal;
        return std::nullopt;
    }
    // The result is the raw wait status, bounded by kHangGuard.
    std::optional<int> status = daemon_->WaitExit(kHangGuard);
    if (!status) {
        ADD_FAILURE() << "the daemon did not end after signal " << signal;
    }
    return status;
}

std::vector<std::string> DaemonFixture::MessagesBesideStopping() const {
    std::vector<std::string> messages = daemon_->Messages();
    // Removes only the last message, and only when it matches exactly; any earlier copy of the
    // line is kept.
    if (!messages.empty() && messages.back() == "LED daemon stopping") {
        messages.pop_back();
    }
    return messages;
}
