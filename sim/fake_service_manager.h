#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/test_peer.h"

namespace sim {

// A stand-in for the user's service manager on a test session bus. It owns
// "org.freedesktop.systemd1", loads one unit, "toh-leds.service", and serves that
// unit's "ActiveState", announcing every change with PropertiesChanged from the
// unit's path, as the real manager does. Tests and the demo script it: change the
// state, make LoadUnit fail, hold reads of the state, and count the calls.
class FakeServiceManager {
  public:
    static constexpr char kName[] = "org.freedesktop.systemd1";
    static constexpr char kPath[] = "/org/freedesktop/systemd1";
    static constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
    static constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
    static constexpr char kUnitName[] = "toh-leds.service";
    // Where the real manager puts this unit: its name with '-' and '.' escaped.
    static constexpr char kUnitPath[] = "/org/freedesktop/systemd1/unit/toh_2dleds_2eservice";
    static constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";

    // A text, as the real manager sends; a number only to test a reader against a wrong type.
    using ActiveState = std::variant<std::string, std::int32_t>;

    // Connects to `address` and takes the name, with the unit in `initial_state`.
    // nullptr and the reason in *error on failure.
    static std::unique_ptr<FakeServiceManager> Start(const std::string& address,
                                                     const ActiveState& initial_state,
                                                     std::string* error);

    // Answers the reads still held, then disconnects.
    ~FakeServiceManager();

    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // Emits PropertiesChanged, with the new state, when the state differs from the old one.
    void SetActiveState(const ActiveState& state);
    // Emits PropertiesChanged with the current state even if nothing changed, as the real
    // manager does when other properties of the unit change.
    void EmitPropertiesChanged();

    // From now on LoadUnit answers with this error, until AnswerLoadUnit().
    void FailLoadUnit(const std::string& error_name, const std::string& message);
    void AnswerLoadUnit();

    // From now on reads of ActiveState answer with this error, until AnswerActiveStateReads().
    void FailActiveStateReads(const std::string& error_name, const std::string& message);
    void AnswerActiveStateReads();

    // While held, reads of ActiveState get no answer; releasing answers them all with the
    // state current then.
    void HoldActiveStateReads();
    void ReleaseActiveStateReads();

    // Calls received so far: LoadUnit (any unit), and reads of the unit's ActiveState.
    int load_unit_calls() const;
    int active_state_reads() const;
    // Wait until at least n of them have arrived; false after `timeout`.
    bool WaitForLoadUnitCalls(int n, std::chrono::milliseconds timeout) const;
    bool WaitForActiveStateReads(int n, std::chrono::milliseconds timeout) const;

    const std::string& unique_name() const { return peer_->unique_name(); }

  private:
    explicit FakeServiceManager(ActiveState state) : state_(std::move(state)) {}

    static int OnManagerCall(sd_bus_message* call, void* userdata, sd_bus_error* error);
    static int OnUnitCall(sd_bus_message* call, void* userdata, sd_bus_error* error);
    // On the peer's thread.
    int Emit(sd_bus* bus);
    int AnswerRead(sd_bus_message* call);
    bool WaitForCount(const int& count, int n, std::chrono::milliseconds timeout) const;

    // Touched on the peer's thread and, through Run, from the test's; the counts also
    // from waiting threads: all guarded by mu_.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    ActiveState state_;
    std::optional<std::pair<std::string, std::string>> load_error_;
    std::optional<std::pair<std::string, std::string>> read_error_;
    bool hold_reads_ = false;
    std::vector<sd_bus_message*> held_reads_;
    int load_unit_calls_ = 0;
    int active_state_reads_ = 0;
    // Last, so that it goes first: its thread runs the callbacks with `this`.
    std::unique_ptr<TestPeer> peer_;
};

}  // namespace sim
