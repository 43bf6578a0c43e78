#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

// One sd-bus connection and the one thread that creates, drives and frees it. sd-bus
// objects are not thread-safe, so every other thread reaches the connection through Run.
// The thread sleeps in poll on the bus (the events and timeout sd-bus asks for) and on an
// eventfd that Run and the destructor use to wake it; it never polls on a fixed period.
// The shared engine of TestPeer and BusMonitor.
class BusThread {
  public:
    enum class Role { Client, Monitor };

    // Connects to `address` with Unix fd passing negotiated and returns once Hello has
    // been answered. On failure returns nullptr and stores the reason in *error.
    static std::unique_ptr<BusThread> Start(const std::string& address, Role role,
                                            std::string* error);

    // Flushes and frees the connection, with everything still attached to it, on its
    // thread, then joins that thread.
    ~BusThread();

    BusThread(const BusThread&) = delete;
    BusThread& operator=(const BusThread&) = delete;

    // Runs `fn` on the connection's thread and returns once it has finished. Once the bus
    // has gone, `fn` still runs and sees a closed connection. Not for use from inside `fn`.
    void Run(const std::function<void(sd_bus*)>& fn);

    const std::string& unique_name() const { return unique_name_; }

  private:
    struct Task {
        const std::function<void(sd_bus*)>* fn;
        bool done = false;
    };

    BusThread();
    void Main(const std::string& address, Role role, std::string* error);
    void Loop(sd_bus* bus);
    // Runs the queued tasks; returns true once the destructor asked the thread to stop.
    bool RunTasks(sd_bus* bus);
    void Wake();

    int wake_fd_;
    std::string unique_name_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;  // guarded by mu_: Main has connected, or given up
    std::deque<Task*> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim
