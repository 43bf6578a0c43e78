#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace sim {

// A private dbus-daemon for one test: it listens on a Unix socket in a fresh temporary
// directory, authenticates with EXTERNAL and lets everyone own, send, receive, eavesdrop
// and monitor. It never times out pending replies, so tests decide when a reply is late.
class TestBus {
  public:
    // The flavour only sets the daemon's <type>; both flavours are equally permissive.
    enum class Kind { Session, System };

    // Limits of the daemon's own that a test wants to run into; an absent one keeps the
    // daemon's default.
    struct Limits {
        std::optional<int> max_match_rules_per_connection;
    };

    // Starts the daemon and returns once it accepts connections. On failure returns
    // nullptr and stores a readable reason (including the daemon's stderr) in *error.
    static std::unique_ptr<TestBus> Start(Kind kind, std::string* error);
    static std::unique_ptr<TestBus> Start(Kind kind, const Limits& limits, std::string* error);

    // Stops the daemon if it still runs and removes the temporary directory.
    ~TestBus();

    TestBus(const TestBus&) = delete;
    TestBus& operator=(const TestBus&) = delete;

    Kind kind() const { return kind_; }
    // The address the daemon printed, "unix:path=...,guid=...".
    const std::string& address() const { return address_; }
    const std::string& socket_path() const { return socket_path_; }
    // The daemon's process id, or -1 once it has been killed.
    pid_t pid() const { return pid_; }

    // SIGKILLs the daemon and reaps it, so that live connections see the bus vanish and
    // new ones are refused. The socket file stays until the destructor.
    void Kill();

  private:
    TestBus(Kind kind, std::string dir);

    Kind kind_;
    std::string dir_;
    std::string socket_path_;
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace sim
