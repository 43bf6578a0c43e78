// What an idle connection costs: wake-ups of the process's threads while
// nothing happens on the bus, and the resident memory with two connections
// open (session and system, as the daemon holds them). Prints figures only.

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bus/connection.h"
#include "sim/test_bus.h"

namespace {

constexpr auto kIdle = std::chrono::seconds(3);

// Context switches of every thread but the calling one, from /proc.
long OtherThreadsSwitches() {
    const std::string self = std::to_string(gettid());
    long total = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = readdir(dir)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self) {
            continue;
        }
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.find("ctxt_switches:") != std::string::npos) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return total;
}

std::string StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) {
            return line.substr(line.find(':') + 1);
        }
    }
    return "?";
}

}  // namespace

int main() {
    std::string error;
    auto session = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
    auto system = session ? sim::TestBus::Start(sim::TestBus::Kind::System, &error) : nullptr;
    if (!system) {
        std::fprintf(stderr, "idle_bench: %s\n", error.c_str());
        return 1;
    }
    std::printf("before connecting: VmRSS%s\n", StatusField("VmRSS").c_str());
    auto a = bus::Connection::Open(session->address());
    auto b = bus::Connection::Open(system->address());
    if (!a || !b) {
        std::fprintf(stderr, "idle_bench: %s\n", (a ? b.error() : a.error()).Text().c_str());
        return 1;
    }
    // As the daemon will hold them: a match rule and a sink on each.
    const bus::SignalSink sink_a(bus::kSignalSinkCapacity);
    const bus::SignalSink sink_b(bus::kSignalSinkCapacity);
    (*a)->RegisterSink(sink_a);
    (*b)->RegisterSink(sink_b);
    (*a)->AddMatch({{"interface", "org.example.Idle"}});
    (*b)->AddMatch({{"interface", "org.example.Idle"}});

    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the set-up settle
    const long before = OtherThreadsSwitches();
    std::this_thread::sleep_for(kIdle);
    const long after = OtherThreadsSwitches();
    std::printf("two idle connections: %ld wake-ups in %llds (I/O threads)\n", after - before,
                static_cast<long long>(kIdle.count()));
    std::printf("with two connections: VmRSS%s\n", StatusField("VmRSS").c_str());
    return 0;
}
