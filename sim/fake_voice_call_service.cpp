/*
 * Sends the fake voice-call service's signals over its own TestPeer connection. The EmitStatus
 * overloads and EmitStatusChanged only wrap their arguments into a body and pass it down to
 * EmitSignal, which builds and sends the message inside peer_->Run. EmitStatusStamped builds its
 * own message there, stamping the send time and optionally setting a destination.
 */
#include "sim/fake_voice_call_service.h"

#include <systemd/sd-bus.h>

// The bus layer's own encoder, run here on the peer's thread, which owns the message.
#include "bus/message_codec.h"

namespace sim {

std::unique_ptr<FakeVoiceCallService> FakeVoiceCallService::Start(const std::string& address,
                                                                  std::string* error) {
    // *error is handed to TestPeer::Start unchanged, so the reason reported on failure is the
    // peer's own.
    auto peer = TestPeer::Start(address, error);
    if (!peer) {
        return nullptr;
    }
    return std::unique_ptr<FakeVoiceCallService>(new FakeVoiceCallService(std::move(peer)));
}

int FakeVoiceCallService::EmitStatus(const std::string& call_path, std::int32_t status) {
    // The real service's shape: for example EmitStatus(path, kIncoming) sends a body of the single
    // INT32 5.
    return EmitStatusChanged(call_path, {bus::Value::Int32(status)});
}

int FakeVoiceCallService::EmitStatus(const std::string& call_path, const bus::Value& first) {
    return EmitStatusChanged(call_path, {first});
}

int FakeVoiceCallService::EmitStatusChanged(const std::string& call_path,
                                            const std::vector<bus::Value>& body) {
    return EmitSignal(call_path, kInterface, kStatusChanged, body);
}

int FakeVoiceCallService::EmitStatusStamped(const std::string& call_path, std::int32_t status,
                                            const std::string& destination,
                                            std::chrono::steady_clock::time_point* sent_at) {
    return peer_->Run([&](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, call_path.c_str(), kInterface, kStatusChanged);
        if (r >= 0) {
            r = sd_bus_message_append(m, "i", status);
        }
        // An empty destination leaves the signal a broadcast, delivered by match rules like every
        // other Emit.
        if (r >= 0 && !destination.empty()) {
            r = sd_bus_message_set_destination(m, destination.c_str());
        }
        if (r >= 0) {
            // On an idle connection sd_bus_send writes the message out before it returns.
            *sent_at = std::chrono::steady_clock::now();
            r = sd_bus_send(bus, m, nullptr);
        }
        // Reached whichever step failed, so a created message is released on every path.
        sd_bus_message_unref(m);
        // Any non-negative result becomes 0, so the caller sees exactly 0 or the first negative
        // errno.
        return r < 0 ? r : 0;
    });
}

int FakeVoiceCallService::EmitSignal(const std::string& path, const std::string& interface,
                                     const std::string& member,
                                     const std::vector<bus::Value>& body) {
    return peer_->Run([&](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member.c_str());
        if (r >= 0) {
            // The body goes through the bus layer's encoder, so any bus::Value type can be sent,
            // including ones a listener does not expect.
            r = bus::AppendValues(m, body);
        }
        if (r >= 0) {
            r = sd_bus_send(bus, m, nullptr);
        }
        sd_bus_message_unref(m);
        return r < 0 ? r : 0;
    });
}

}  // namespace sim
