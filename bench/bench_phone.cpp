/*
 * Builds the simulated phone and gives access to it. The two private buses come first because
 * every later piece is started with one of their addresses. Then come the service manager, the
 * lending service and the voice-call service, and last a spare session-bus client. StartDaemon
 * launches a binary with an environment that points it at those buses. SessionNameOf uses the
 * spare client to map a process id to its unique name on the session bus.
 */
#include "bench/bench_phone.h"

#include <systemd/sd-bus.h>

#include "sim/i2c_shim_preload.h"

namespace bench {

// Each step fills one member of `phone`, and a later step may need an earlier one's address. On
// the first failure the function returns nullptr, which destroys `phone` and with it every piece
// already started.
std::unique_ptr<BenchPhone> BenchPhone::Start(std::string* error) {
    std::unique_ptr<BenchPhone> phone(new BenchPhone());
    // One `why` serves every step; only the failing step's reason is prefixed with its piece and
    // copied to *error.
    std::string why;
    if (!(phone->system_ = sim::TestBus::Start(sim::TestBus::Kind::System, &why))) {
        *error = "system bus: " + why;
        return nullptr;
    }
    if (!(phone->session_ = sim::TestBus::Start(sim::TestBus::Kind::Session, &why))) {
        *error = "session bus: " + why;
        return nullptr;
    }
    const std::string& session = phone->session_->address();
    if (!(phone->manager_ =
              sim::FakeServiceManager::Start(session, std::string("inactive"), &why))) {
        *error = "service manager: " + why;
        return nullptr;
    }
    // Only the lending service sits on the system bus; the manager, the voice-call service and the
    // spare client all join the session bus.
    if (!(phone->lending_ = sim::FakeLendingService::Start(phone->system_->address(), &why))) {
        *error = "lending service: " + why;
        return nullptr;
    }
    if (!(phone->voice_call_ = sim::FakeVoiceCallService::Start(session, &why))) {
        *error = "voice-call service: " + why;
        return nullptr;
    }
    if (!(phone->asker_ = sim::TestPeer::Start(session, &why))) {
        *error = "session bus client: " + why;
        return nullptr;
    }
    return phone;
}

std::unique_ptr<sim::DaemonProcess> BenchPhone::StartDaemon(const std::string& binary,
                                                            std::string* error) const {
    // The two standard bus-address variables steer sd-bus in the daemon to the private buses
    // instead of the host's, and LD_PRELOAD loads the I2C shim into it.
    const std::vector<std::string> environment = {
        "DBUS_SESSION_BUS_ADDRESS=" + session_->address(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + system_->address(),
        "LD_PRELOAD=" + sim::I2cShimPreload(),
    };
    return sim::DaemonProcess::Start(binary, environment, error);
}

std::optional<std::string> BenchPhone::SessionNameOf(pid_t pid) {
    // sd_bus_list_names returns a null-terminated array that the caller owns. The first loop skips
    // well-known names (those not starting with ':') and, once a match is found, every later name,
    // so if `pid` held several connections the first one listed wins. The second loop frees each
    // string, and then the array itself.
    return asker_->Run([pid](sd_bus* bus) -> std::optional<std::string> {
        char** names = nullptr;
        if (sd_bus_list_names(bus, &names, nullptr) < 0) {
            return std::nullopt;
        }
        std::optional<std::string> found;
        for (char** name = names; *name; ++name) {
            if (**name != ':' || found) {
                continue;
            }
            sd_bus_creds* creds = nullptr;
            pid_t owner = -1;
            if (sd_bus_get_name_creds(bus, *name, SD_BUS_CREDS_PID, &creds) >= 0 &&
                sd_bus_creds_get_pid(creds, &owner) >= 0 && owner == pid) {
                found = *name;
            }
            // When a lookup fails, `creds` may still be null, and unreferencing null is a no-op in
            // sd-bus, so every pass can unref unconditionally.
            sd_bus_creds_unref(creds);
        }
        for (char** name = names; *name; ++name) {
            free(*name);
        }
        free(names);
        return found;
    });
}

}  // namespace bench
