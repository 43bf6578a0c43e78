// floor_listener FD: the least a process can do to react to a call-status signal, as the
// reference the daemon is measured against. One thread, one sd-bus connection to the session
// bus of DBUS_SESSION_BUS_ADDRESS, one match rule, and for each statusChanged it receives one
// byte (the status) written to the socket FD. Its first message on FD is its unique name, sent
// once the rule is in place.
//
// The rule is the daemon's own (interface and member) narrowed to signals addressed to this
// connection: the benchmark sends the floor its signals directly, so that a broadcast meant for
// the daemon does not wake the floor as well, and the other way round.

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kInterface[] = "org.nemomobile.voicecall.VoiceCall";
constexpr char kMember[] = "statusChanged";

int report_fd = -1;

int Fail(const char* what, int r) {
    std::fprintf(stderr, "floor_listener: %s: %s\n", what, std::strerror(-r));
    return 1;
}

int OnStatus(sd_bus_message* m, void*, sd_bus_error*) {
    std::int32_t status = 0;
    if (sd_bus_message_read(m, "i", &status) <= 0) {
        return 0;
    }
    const auto byte = static_cast<unsigned char>(status);
    // The benchmark reads until it has what it waits for; it never lets the socket fill.
    if (send(report_fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        std::exit(errno == EPIPE ? 0 : 1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor_listener FD\n");
        return 2;
    }
    report_fd = std::atoi(argv[1]);

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        return Fail("connect to the session bus", r);
    }
    const char* unique = nullptr;
    if ((r = sd_bus_get_unique_name(bus, &unique)) < 0) {
        return Fail("unique name", r);
    }
    const std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" +
                             kMember + "',destination='" + unique + "'";
    if ((r = sd_bus_add_match(bus, nullptr, rule.c_str(), OnStatus, nullptr)) < 0) {
        return Fail("add match", r);
    }
    if (send(report_fd, unique, std::strlen(unique), MSG_NOSIGNAL) < 0) {
        return Fail("report the unique name", -errno);
    }
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            break;  // the bus went away: the run is over
        }
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
