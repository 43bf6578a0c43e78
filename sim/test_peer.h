#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/bus_thread.h"

namespace sim {

// A scriptable bus client for tests: its own connection (Unix fds negotiated) driven by
// its own thread. Tests act through raw sd-bus calls inside Run: request names, export
// objects, emit signals with any body, answer calls late or never.
//
// Lifetimes: pass nullptr as the slot argument of sd_bus_add_match, sd_bus_add_object,
// sd_bus_add_object_vtable and the like to make the slot floating; it then lives exactly as
// long as the peer's connection and is freed on the peer's thread. Whatever `userdata`
// such a callback uses must outlive the peer (declare it before the peer). A message kept
// with sd_bus_message_ref to answer later must be unreferenced in a later Run before the
// peer goes, or it keeps the connection alive and leaks it.
class TestPeer {
  public:
    // Connects to `address`; nullptr and the reason in *error on failure.
    static std::unique_ptr<TestPeer> Start(const std::string& address, std::string* error);

    // Runs `fn(bus)` on the peer's thread, returns when it is done and passes on its
    // result. Callbacks registered inside it run later on that same thread. Must not be
    // called from inside such a callback or another Run.
    template <typename Fn>
    std::invoke_result_t<Fn&, sd_bus*> Run(Fn&& fn) {
        using Result = std::invoke_result_t<Fn&, sd_bus*>;
        if constexpr (std::is_void_v<Result>) {
            thread_->Run([&](sd_bus* bus) { fn(bus); });
        } else {
            std::optional<Result> result;
            thread_->Run([&](sd_bus* bus) { result.emplace(fn(bus)); });
            return std::move(*result);
        }
    }

    const std::string& unique_name() const { return thread_->unique_name(); }

  private:
    explicit TestPeer(std::unique_ptr<BusThread> thread) : thread_(std::move(thread)) {}

    std::unique_ptr<BusThread> thread_;
};

}  // namespace sim
