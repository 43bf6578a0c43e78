/*
 * Finds bus addresses. A non-empty environment variable always wins; otherwise the session bus
 * needs an existing socket in a runtime directory, while the system bus falls back to a fixed path
 * without checking it.
 */
#include "bus/address.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace bus {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool IsSocket(const std::string& path) {
    struct stat st {};
    // A failed stat, such as a missing path, means no socket; a regular file at the path is
    // rejected too.
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

base::Result<std::string> SessionBusAddress() {
    if (std::string address = Env("DBUS_SESSION_BUS_ADDRESS"); !address.empty()) {
        return address;
    }
    std::vector<std::string> runtime_dirs;
    if (std::string dir = Env("XDG_RUNTIME_DIR"); !dir.empty()) {
        runtime_dirs.push_back(dir);
    }
    // Tried last: with uid 1000 and no usable $XDG_RUNTIME_DIR, this checks /run/user/1000/bus.
    runtime_dirs.push_back("/run/user/" + std::to_string(::getuid()));
    for (const std::string& dir : runtime_dirs) {
        if (IsSocket(dir + "/bus")) {
            return "unix:path=" + dir + "/bus";
        }
    }
    return std::unexpected(base::Error("dbus: couldn't determine address of session bus"));
}

std::string SystemBusAddress() {
    if (std::string address = Env("DBUS_SYSTEM_BUS_ADDRESS"); !address.empty()) {
        return address;
    }
    return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace bus
