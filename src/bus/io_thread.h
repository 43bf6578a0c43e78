#pragma once

// The thread that owns one sd-bus connection. Internal to the bus layer.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "bus/connection.h"

namespace bus {

// Runs the sd-bus loop: polls the bus fd (with the events and timeout that
// sd-bus asks for) and an eventfd through which other threads hand it
// requests. It sleeps in poll() otherwise: an idle connection costs no wake-ups.
class Connection::IoThread {
  public:
    // Connects on the new thread and returns once the bus is ready (Hello
    // answered) or the connection has failed. The thread holds a reference
    // of its own until it ends, so that a callback that drops the last other
    // one on the thread frees nothing the thread still uses.
    static base::Result<std::shared_ptr<IoThread>> Start(const std::string& address);

    // Off the thread: closes and joins it. On it (the thread's own reference
    // going last): lets the thread, which is about to return, go unjoined.
    ~IoThread();

    const base::Context& context() const { return ctx_; }
    bool SupportsUnixFds() const { return supports_fds_; }
    const std::string& UniqueName() const { return unique_name_; }

    base::Result<std::vector<Value>> Call(const base::Context& ctx, const MethodCall& call);
    void RegisterSink(const SignalSink& sink);
    void UnregisterSink(const SignalSink& sink);
    std::size_t InFlightCalls();
    void Close();

  private:
    struct CallState {
        base::Event done;
        std::optional<base::Result<std::vector<Value>>> result;  // set before done fires

        void Complete(base::Result<std::vector<Value>> r) {
            result = std::move(r);
            done.Fire();
        }
    };

    // A call sent and not yet answered, or one whose send found the transport
    // gone (no slot), which the connection's end fails; owned by pending_, on
    // the I/O thread.
    struct Pending {
        IoThread* self;
        std::uint64_t id;
        sd_bus_slot* slot = nullptr;
        std::shared_ptr<CallState> state;
        ~Pending() { sd_bus_slot_unref(slot); }
    };

    IoThread(std::string address, std::pair<base::Context, base::CancelFunc> ctx);

    // The thread body and its steps; all run on the I/O thread.
    void Run();
    base::MaybeError Connect();
    void Loop();
    bool Poll();
    void RunRequests();
    void StartCall(std::uint64_t id, const MethodCall& call, std::shared_ptr<CallState> state);
    void DropCall(std::uint64_t id);
    void End(const base::Error& reason);
    void Deliver(sd_bus_message* m);
    static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error* error);
    static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* error);

    // Queues fn for the I/O thread; false once the connection has ended.
    bool Submit(std::function<void()> fn);
    void Wake();
    bool OnIoThread() const { return std::this_thread::get_id() == io_id_.load(); }
    base::Error EndError();
    void ReportConnect(base::MaybeError result);

    const std::string address_;
    base::Context ctx_;
    base::CancelFunc cancel_;
    int wake_fd_ = -1;
    std::atomic<std::uint64_t> next_call_id_{1};

    // Written by the I/O thread before Start() returns, read-only afterwards.
    bool supports_fds_ = false;
    std::string unique_name_;

    // connect_error_ is written before connected_ fires, and read after.
    base::Event connected_;
    base::MaybeError connect_error_;

    std::mutex mutex_;  // guards the members up to the next blank line
    std::deque<std::function<void()>> requests_;
    bool close_requested_ = false;
    bool ended_ = false;
    base::MaybeError end_error_;

    std::mutex sinks_mutex_;  // guards sinks_ and sinks_closed_
    std::vector<SignalSink> sinks_;
    bool sinks_closed_ = false;

    // I/O thread only.
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    bool ending_ = false;
    std::unordered_map<std::uint64_t, std::unique_ptr<Pending>> pending_;

    // Stored by the thread itself first thing, so that it always finds itself.
    std::atomic<std::thread::id> io_id_;
    std::mutex join_mutex_;  // guards thread_ after Start
    std::thread thread_;
};

}  // namespace bus
