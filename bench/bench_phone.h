#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/daemon_process.h"
#include "sim/fake_lending_service.h"
#include "sim/fake_service_manager.h"
#include "sim/fake_voice_call_service.h"
#include "sim/test_bus.h"
#include "sim/test_peer.h"

namespace bench {

// The simulated phone the benchmark runs the daemon in: a private system bus with the
// lending service and its emulated chip, a private session bus with the service manager
// (the stock LED unit stopped, so that the daemon borrows the LEDs at once) and the
// voice-call service. The same pieces as toh-sim's phone, without its story and console.
class BenchPhone {
  public:
    // nullptr and the reason in *error on failure.
    static std::unique_ptr<BenchPhone> Start(std::string* error);

    // Runs the daemon binary against the phone as a user's session would: the two bus
    // addresses and the I2C shim preloaded. nullptr and the reason in *error on failure.
    std::unique_ptr<sim::DaemonProcess> StartDaemon(const std::string& binary,
                                                    std::string* error) const;

    // The unique name on the session bus of the connection that process `pid` holds there;
    // nullopt if it holds none.
    std::optional<std::string> SessionNameOf(pid_t pid);

    const std::string& session_address() const { return session_->address(); }
    sim::FakeLendingService& lending() { return *lending_; }
    sim::FakeVoiceCallService& voice_call() { return *voice_call_; }

  private:
    BenchPhone() = default;

    std::unique_ptr<sim::TestBus> system_;
    std::unique_ptr<sim::TestBus> session_;
    std::unique_ptr<sim::FakeServiceManager> manager_;
    std::unique_ptr<sim::FakeLendingService> lending_;
    std::unique_ptr<sim::FakeVoiceCallService> voice_call_;
    // A client of the session bus of our own, for asking the bus daemon who is who.
    std::unique_ptr<sim::TestPeer> asker_;
};

}  // namespace bench
