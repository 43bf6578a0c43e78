#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/value.h"
#include "sim/test_peer.h"

namespace sim {

// Stands in for the phone's voice-call service: a client of its own on a bus that
// announces status changes of calls with the statusChanged signal of the call
// interface, sent from each call's object path. The real service sends the status
// as one INT32; tests may send any first value, of any type, or none at all.
class FakeVoiceCallService {
  public:
    static constexpr char kInterface[] = "org.nemomobile.voicecall.VoiceCall";
    static constexpr char kStatusChanged[] = "statusChanged";

    // Call statuses. Only kIncoming (ringing) means anything to the daemon.
    static constexpr std::int32_t kActive = 1;
    static constexpr std::int32_t kIncoming = 5;
    static constexpr std::int32_t kDisconnected = 7;

    // Connects to `address`; nullptr and the reason in *error on failure.
    static std::unique_ptr<FakeVoiceCallService> Start(const std::string& address,
                                                       std::string* error);

    // statusChanged from `call_path` with one INT32 status, as the real service sends it.
    // Each Emit returns 0 once the signal is on its way, or a negative errno.
    int EmitStatus(const std::string& call_path, std::int32_t status);
    // statusChanged from `call_path` with `first` as its only body value, whatever its type.
    int EmitStatus(const std::string& call_path, const bus::Value& first);
    // statusChanged from `call_path` with exactly `body`, an empty one included.
    int EmitStatusChanged(const std::string& call_path, const std::vector<bus::Value>& body);
    // statusChanged from `call_path` with one INT32 status, for latency measurements:
    // *sent_at is read on the service's own thread just before the signal is written out.
    // With a `destination`, the signal is addressed to that client alone; the bus hands it
    // to that client whatever its match rules, and to no one else.
    int EmitStatusStamped(const std::string& call_path, std::int32_t status,
                          const std::string& destination,
                          std::chrono::steady_clock::time_point* sent_at);
    // Any other signal, for those a listener must ignore.
    int EmitSignal(const std::string& path, const std::string& interface, const std::string& member,
                   const std::vector<bus::Value>& body);

    const std::string& unique_name() const { return peer_->unique_name(); }

  private:
    explicit FakeVoiceCallService(std::unique_ptr<TestPeer> peer) : peer_(std::move(peer)) {}

    std::unique_ptr<TestPeer> peer_;
};

}  // namespace sim
