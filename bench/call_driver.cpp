/*
 * Plays calls and foreign signals against the two benchmark subjects and records how fast each
 * reacts. A daemon call emits status 5 and then 7 on its own call path with no destination. It
 * waits for the chip emulator to hold the expected number of writes, then checks the last set-up
 * write and the switch-off, and stores three latencies. A floor call sends the same two statuses
 * addressed to the floor's unique name and waits for the floor's reports instead. chip_writes_ and
 * floor_reports_ mark how many entries earlier calls consumed, so each call only examines entries
 * past them. foreign_sent_ numbers the foreign signals across calls. Sleeps of kGap separate the
 * steps so every turn meets idle processes.
 */
#include "bench/call_driver.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <thread>
#include <utility>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The daemon and the floor each get their own call path, so the two subjects' calls are different
// calls on the voice-call service.
constexpr char kDaemonCallPath[] = "/org/nemomobile/voicecall/call/bench";
constexpr char kFloorCallPath[] = "/org/nemomobile/voicecall/call/floor";
constexpr char kForeignPath[] = "/org/example/Neighbour";
constexpr char kForeignInterface[] = "org.example.Neighbour";
constexpr char kForeignMember[] = "Chatter";

// What the daemon writes to a chip whose LEDs are off when a call comes in: channels off,
// the chip on, five registers for each of three channels, the chip's restart held, a fixed
// pause, then the restart and the channels on (the last write, 0x30 = 0x07). The call's end
// is one write, 0x30 = 0.
constexpr size_t kCallSetUpWrites = CallDriver::kWritesPerCall - 1;
// Subtracted from the last-write latency, so that figure measures the daemon's own delay and not
// the pause it is made to take.
constexpr std::chrono::milliseconds kSetUpPause{200};
// The value the last set-up write must put into sim::kChipChannelEnable; the switch-off must write
// 0 there.
constexpr uint8_t kChannelsOn = 0x07;

// Long enough for every thread that took part in a turn to be asleep again.
constexpr auto kGap = std::chrono::milliseconds(2);
// A hang guard only: the daemon takes the pause and a few hundred microseconds.
constexpr auto kPatience = std::chrono::seconds(30);

// The time stored through `sent_at` is the start of every latency measured here. A negative return
// is a negated errno, turned into text for *error.
bool Emit(BenchPhone& phone, const char* path, int32_t status, const std::string& destination,
          Clock::time_point* sent_at, std::string* error) {
    const int r = phone.voice_call().EmitStatusStamped(path, status, destination, sent_at);
    if (r < 0) {
        *error = std::string("statusChanged: ") + std::strerror(-r);
        return false;
    }
    return true;
}

// Compares only register and value; the write's time stamp is not part of the check.
bool IsWrite(const sim::RegisterWrite& w, uint8_t reg, uint8_t value) {
    return w.reg == reg && w.value == value;
}

}  // namespace

std::unique_ptr<CallDriver> CallDriver::Start(BenchPhone& phone,
                                              std::shared_ptr<sim::ChipEmulator> chip,
                                              FloorProcess& floor, std::string daemon_name,
                                              std::string* error) {
    // The neighbour is its own session-bus connection, so the foreign signals come from a sender
    // other than the voice-call service.
    std::unique_ptr<sim::TestPeer> neighbour = sim::TestPeer::Start(phone.session_address(), error);
    if (!neighbour) {
        return nullptr;
    }
    return std::unique_ptr<CallDriver>(new CallDriver(
        phone, std::move(chip), floor, std::move(daemon_name), std::move(neighbour)));
}

CallDriver::CallDriver(BenchPhone& phone, std::shared_ptr<sim::ChipEmulator> chip,
                       FloorProcess& floor, std::string daemon_name,
                       std::unique_ptr<sim::TestPeer> neighbour)
    : phone_(phone),
      chip_(std::move(chip)),
      floor_(floor),
      daemon_name_(std::move(daemon_name)),
      neighbour_(std::move(neighbour)),
      chip_writes_(chip_->Writes().size()) {}

bool CallDriver::PlayPair(std::string* error) {
    // Neither always follows the other's wake-up, nor always the gap.
    if (calls() % 2 == 0) {
        return DaemonCall(error) && FloorCall(error);
    }
    return FloorCall(error) && DaemonCall(error);
}

bool CallDriver::DaemonCall(std::string* error) {
    // Worked example: with one earlier write (base 1), the set-up wait is for 21 writes. The last
    // set-up write is writes[20] and the switch-off writes[21]; on success chip_writes_ becomes
    // 22.
    const size_t base = chip_writes_;
    Clock::time_point rang;
    Clock::time_point ended;
    if (!Emit(phone_, kDaemonCallPath, sim::FakeVoiceCallService::kIncoming, "", &rang, error)) {
        return false;
    }
    // Only the number of writes is awaited here; their contents are checked once the switch-off
    // has arrived too.
    if (!chip_->WaitForWrites(base + kCallSetUpWrites, kPatience)) {
        *error = "the call pattern was not set up on the chip (call " +
                 std::to_string(calls() + 1) + ")";
        return false;
    }
    // As for the floor: the call ends to an idle daemon, not one still returning from the set-up.
    std::this_thread::sleep_for(kGap);
    if (!Emit(phone_, kDaemonCallPath, sim::FakeVoiceCallService::kDisconnected, "", &ended,
              error)) {
        return false;
    }
    if (!chip_->WaitForWrites(base + kCallSetUpWrites + 1, kPatience)) {
        *error = "the LEDs were not switched off after the call";
        return false;
    }
    // Read after both waits, so the entries at base+19 and base+20 are the ones those waits
    // counted.
    const std::vector<sim::RegisterWrite> writes = chip_->Writes();
    const sim::RegisterWrite& last = writes[base + kCallSetUpWrites - 1];
    const sim::RegisterWrite& off = writes[base + kCallSetUpWrites];
    if (!IsWrite(last, sim::kChipChannelEnable, kChannelsOn) ||
        !IsWrite(off, sim::kChipChannelEnable, 0)) {
        *error = "the chip's writes for a call are not the expected set-up and switch-off";
        return false;
    }
    // Advanced only after the checks pass, so the next call indexes past exactly this call's 21
    // writes.
    chip_writes_ = base + kCallSetUpWrites + 1;
    // The first two latencies run from the status 5 emission; the switch-off latency runs from the
    // status 7 emission.
    samples_.first_write.push_back(writes[base].at - rang);
    samples_.last_write.push_back(last.at - rang - kSetUpPause);
    samples_.switch_off.push_back(off.at - ended);
    // A trailing gap, so the next turn, whichever subject it goes to, starts on an idle phone.
    std::this_thread::sleep_for(kGap);
    return true;
}

bool CallDriver::FloorCall(std::string* error) {
    // Report `base` is expected to answer status 5 and report base+1 status 7; floor_reports_
    // moves past both only when they match.
    const size_t base = floor_reports_;
    Clock::time_point rang;
    Clock::time_point ended;
    const std::string& floor = floor_.unique_name();
    if (!Emit(phone_, kFloorCallPath, sim::FakeVoiceCallService::kIncoming, floor, &rang, error)) {
        return false;
    }
    if (!floor_.WaitForReports(base + 1, kPatience)) {
        *error = "the floor did not report status 5";
        return false;
    }
    std::this_thread::sleep_for(kGap);
    if (!Emit(phone_, kFloorCallPath, sim::FakeVoiceCallService::kDisconnected, floor, &ended,
              error)) {
        return false;
    }
    if (!floor_.WaitForReports(base + 2, kPatience)) {
        *error = "the floor did not report status 7";
        return false;
    }
    // The statuses are compared so that a reply to the wrong signal, or replies out of order, fail
    // the run instead of yielding a sample.
    const FloorProcess::Report incoming = floor_.report(base);
    const FloorProcess::Report over = floor_.report(base + 1);
    if (incoming.status != sim::FakeVoiceCallService::kIncoming ||
        over.status != sim::FakeVoiceCallService::kDisconnected) {
        *error = "the floor reported other statuses than it was sent";
        return false;
    }
    floor_reports_ = base + 2;
    samples_.floor_incoming.push_back(incoming.at - rang);
    samples_.floor_ended.push_back(over.at - ended);
    std::this_thread::sleep_for(kGap);
    return true;
}

bool CallDriver::SendForeign(size_t count, std::string* error) {
    // For each signal number, one message goes to the daemon and then one to the floor, so each
    // receives `count`.
    return Chatter(count, {&daemon_name_, &floor_.unique_name()}, error);
}

bool CallDriver::BroadcastForeign(size_t count, std::string* error) {
    // An empty destination leaves the message unaddressed, so Chatter sends it as a broadcast.
    const std::string everyone;
    return Chatter(count, {&everyone}, error);
}

bool CallDriver::Chatter(size_t count, const std::vector<const std::string*>& destinations,
                         std::string* error) {
    // Numbering continues from earlier calls, so each signal's integer argument is new. After
    // SendForeign(100), the next batch starts at 100.
    const uint32_t first = static_cast<uint32_t>(foreign_sent_);
    const int r = neighbour_->Run([&](sd_bus* bus) {
        for (uint32_t i = first; i < first + count; ++i) {
            for (const std::string* destination : destinations) {
                sd_bus_message* m = nullptr;
                // Each message is unreferenced whether or not a step failed. The first error stops
                // both loops and becomes the lambda's result, which skips the flush.
                int e = sd_bus_message_new_signal(bus, &m, kForeignPath, kForeignInterface,
                                                  kForeignMember);
                if (e >= 0) {
                    e = sd_bus_message_append(m, "su", "chatter", i);
                }
                if (e >= 0 && !destination->empty()) {
                    e = sd_bus_message_set_destination(m, destination->c_str());
                }
                if (e >= 0) {
                    e = sd_bus_send(bus, m, nullptr);
                }
                sd_bus_message_unref(m);
                if (e < 0) {
                    return e;
                }
            }
        }
        // What did not fit into the socket at once is queued; out with it before we go on.
        return sd_bus_flush(bus);
    });
    if (r < 0) {
        *error = std::string("foreign signals: ") + std::strerror(-r);
        return false;
    }
    // Counted per destination, not per message: SendForeign(100) sends 200 messages but advances
    // the numbering by 100.
    foreign_sent_ += count;
    return true;
}

}  // namespace bench
