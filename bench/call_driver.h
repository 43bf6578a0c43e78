#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_phone.h"
#include "bench/floor_process.h"
#include "sim/chip_emulator.h"
#include "sim/test_peer.h"

namespace bench {

// Latencies of the calls played so far, one entry per call.
struct CallSamples {
    // Daemon: from the emission of status 5 to the chip's first register write, and to its
    // last write of the set-up less the set-up's fixed pause; from status 7 to the switch-off.
    std::vector<std::chrono::nanoseconds> first_write;
    std::vector<std::chrono::nanoseconds> last_write;
    std::vector<std::chrono::nanoseconds> switch_off;
    // Floor: from the emission of status 5, and of status 7, to its byte.
    std::vector<std::chrono::nanoseconds> floor_incoming;
    std::vector<std::chrono::nanoseconds> floor_ended;
};

// Plays calls to the daemon and to the floor, taking turns, and sends foreign signals to both.
// A daemon call is status 5 (incoming) and then, once the call pattern is set up, status 7
// (not incoming) from the same call, broadcast by the voice-call service as it does on a phone;
// each ends when the chip has the writes it must bring. A floor call is the same two signals
// addressed to the floor, each ending when the floor has reported it. Nothing is measured while
// the other subject is busy, and each turn starts after a short gap that lets every thread go
// back to sleep: a call comes to an idle phone.
class CallDriver {
  public:
    // The chip writes of one daemon call: the call pattern's set-up and the switch-off.
    static constexpr size_t kWritesPerCall = 21;

    // `chip` is the daemon's current loan, already switched off.
    static std::unique_ptr<CallDriver> Start(BenchPhone& phone,
                                             std::shared_ptr<sim::ChipEmulator> chip,
                                             FloorProcess& floor, std::string daemon_name,
                                             std::string* error);

    // One daemon call and one floor call, in an order that alternates from pair to pair.
    bool PlayPair(std::string* error);

    // `count` foreign signals to the daemon and as many to the floor, alternately, back to
    // back: a neighbour's unicast chatter, which the bus delivers to each whatever its match
    // rules, and which neither has any use for.
    bool SendForeign(size_t count, std::string* error);
    // `count` of the same signals broadcast, to whom it may concern: no rule of either
    // subject matches them, so the bus hands them to neither.
    bool BroadcastForeign(size_t count, std::string* error);

    const CallSamples& samples() const { return samples_; }
    size_t calls() const { return samples_.first_write.size(); }
    // The number of writes the chip has had from the daemon.
    size_t chip_writes() const { return chip_writes_; }

  private:
    CallDriver(BenchPhone& phone, std::shared_ptr<sim::ChipEmulator> chip, FloorProcess& floor,
               std::string daemon_name, std::unique_ptr<sim::TestPeer> neighbour);
    bool DaemonCall(std::string* error);
    bool FloorCall(std::string* error);
    // Sends `count` foreign signals to each of `destinations` in turn ("" broadcasts).
    bool Chatter(size_t count, const std::vector<const std::string*>& destinations,
                 std::string* error);

    BenchPhone& phone_;
    const std::shared_ptr<sim::ChipEmulator> chip_;
    FloorProcess& floor_;
    const std::string daemon_name_;
    const std::unique_ptr<sim::TestPeer> neighbour_;
    size_t chip_writes_ = 0;
    size_t floor_reports_ = 0;
    size_t foreign_sent_ = 0;
    CallSamples samples_;
};

}  // namespace bench
