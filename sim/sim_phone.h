#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/daemon_process.h"
#include "sim/fake_lending_service.h"
#include "sim/fake_service_manager.h"
#include "sim/fake_voice_call_service.h"
#include "sim/story_command.h"
#include "sim/story_summary.h"
#include "sim/test_bus.h"
#include "sim/timeline_svg.h"

namespace sim {

// The simulated phone of toh-sim: a private system bus and session bus, the service
// manager with the stock LED unit running, the lending service with its emulated chip, the
// voice-call service, and the daemon started against them with the I2C shim preloaded.
// The daemon's log lines go to the console as they come.
class SimPhone {
  public:
    // How long a wait for the daemon or the chip lasts before the story fails.
    static constexpr std::chrono::seconds kPatience{10};

    // nullptr and the reason in *error on failure.
    static std::unique_ptr<SimPhone> Start(const std::string& daemon_binary, Console& console,
                                           std::string* error);

    // Stops the daemon if it still runs (SIGKILL), then everything else.
    ~SimPhone();

    SimPhone(const SimPhone&) = delete;
    SimPhone& operator=(const SimPhone&) = delete;

    // Plays one step. A step that acts is marked on the timeline. False and the reason in
    // *error when a wait ran out or an action failed.
    bool Play(const StoryCommand& command, std::string* error);

    // What the LEDs show now, or nullopt while they are off or not lent; for the live view.
    std::optional<std::array<uint8_t, 3>> LedsNow() const;

    // Stops the daemon with SIGTERM if it still runs and waits for it, then gathers what
    // the story left behind.
    StoryRecord Finish();
    Timeline TimelineOf(const StoryRecord& record) const;

  private:
    explicit SimPhone(Console& console) : console_(console) {}
    bool WaitForLeds(bool on, std::string* error);
    bool StopDaemon(std::string* error);

    Console& console_;
    std::chrono::steady_clock::time_point started_;
    std::vector<TimelineMark> marks_;
    std::vector<StoryRecord::Ring> rings_;
    size_t log_cursor_ = 0;
    std::chrono::steady_clock::time_point finished_;

    // In the order they start; they stop in reverse, the daemon first.
    std::unique_ptr<TestBus> system_bus_;
    std::unique_ptr<TestBus> session_bus_;
    std::unique_ptr<FakeServiceManager> service_manager_;
    std::unique_ptr<FakeLendingService> lending_;
    std::unique_ptr<FakeVoiceCallService> voice_call_;
    std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace sim
