#pragma once

// Tools shared by the bus integration tests: a service peer, fixtures,
// descriptor and thread counters, and readable printing of values.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/select.h"
#include "base/timer.h"
#include "bus/connection.h"
#include "bus/decode.h"
#include "bus/match_rule.h"
#include "bus/signal.h"
#include "bus/unix_fd.h"
#include "bus/value.h"
#include "sim/bus_monitor.h"
#include "sim/test_bus.h"
#include "sim/test_peer.h"
#include "support/bus_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/value_printer.h"

extern char** environ;

namespace bus {

namespace test {

using namespace std::chrono_literals;
using sim::BusMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Hang guards only: everything here happens within milliseconds.
inline constexpr auto kHangGuard = 10s;
inline constexpr std::uint64_t kHangGuardUsec = 10'000'000;

inline constexpr char kServiceName[] = "org.example.Service";
inline constexpr char kServicePath[] = "/org/example/Service";
inline constexpr char kServiceInterface[] = "org.example.Service";
inline constexpr char kLampInterface[] = "org.example.Lamp";
inline constexpr char kSignalPath[] = "/org/example/Signals";
inline constexpr char kSignalInterface[] = "org.example.Signals";
inline constexpr char kNoSessionBus[] = "dbus: couldn't determine address of session bus";

// ---- small tools ----

inline std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}
inline std::size_t OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}
inline std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// The threads listed now that were not listed in `before`.
inline std::set<std::string> ThreadsSince(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (const std::string& id : ThreadIds()) {
        if (!before.contains(id)) {
            added.insert(id);
        }
    }
    return added;
}

// Waits until no thread that was not listed in `before` is left. The kernel
// wakes pthread_join a moment before it drops the exited thread from /proc,
// so a look right after a join may still find it.
inline ::testing::AssertionResult NoThreadSince(const std::set<std::string>& before) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    std::set<std::string> added = ThreadsSince(before);
    while (!added.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
        added = ThreadsSince(before);
    }
    if (!added.empty()) {
        return ::testing::AssertionFailure() << added.size() << " new thread(s) left running";
    }
    return ::testing::AssertionSuccess();
}

// Starts the helper threads that come with a process's first thread or first
// deadline (the sanitizers' background thread, the timer thread), so that
// counting threads around a connection counts only its own.
inline void StartProcessHelperThreads() {
    std::thread([] {}).join();
    auto warm = base::WithTimeout(base::Context::Background(), 1h);
}

inline bool CloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A pipe whose read end holds `text`; the write end is closed.
inline std::shared_ptr<const UnixFd> PipeHolding(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fds[1]);
    if (!ok) {
        ::close(fds[0]);
        return nullptr;
    }
    return std::make_shared<const UnixFd>(fds[0]);
}

inline std::string ReadAll(int fd) {
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The id the bus gives itself (GetId), asked through a client of its own.
inline std::string BusIdOf(const sim::TestBus& bus) {
    std::string error;
    auto peer = sim::TestPeer::Start(bus.address(), &error);
    EXPECT_NE(peer, nullptr) << error;
    if (!peer) {
        return "";
    }
    return peer->Run([](sd_bus* b) {
        sd_bus_message* reply = nullptr;
        const char* id = "";
        sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetId", nullptr, &reply, "");
        if (reply) {
            sd_bus_message_read(reply, "s", &id);
        }
        std::string out = id;
        sd_bus_message_unref(reply);
        return out;
    });
}

// A dbus-daemon with an authentication or connection policy of the test's own,
// for refusals that the permissive TestBus never stages.
class StrictDaemon {
  public:
    StrictDaemon(const std::string& auth, const std::string& policy) {
        if (dir_.path().empty()) {
            error_ = "mkdtemp failed";
            return;
        }
        const std::string config = dir_.path() + "/bus.conf";
        std::ofstream(config)
            << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
            << dir_.path() << "/bus</listen>\n  " << auth << R"(
  <policy context="default">
    )" << policy
            << R"(
    <allow own="*"/>
    <allow send_destination="*"/>
  </policy>
</busconfig>
)";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            error_ = "pipe2 failed";
            return;
        }
        const std::string config_arg = "--config-file=" + config;
        const char* argv[] = {
            "/usr/bin/dbus-daemon", "--nofork",          "--nopidfile", "--nosyslog",
            config_arg.c_str(),     "--print-address=1", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int r =
            posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (r != 0) {
            pid_ = -1;
            error_ = std::string("posix_spawn: ") + std::strerror(r);
        } else {
            address_ = ReadLine(out[0]);
            if (address_.empty()) {
                error_ = "dbus-daemon printed no address";
            }
        }
        ::close(out[0]);
    }

    ~StrictDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

  private:
    static std::string ReadLine(int fd) {
        std::string line;
        while (line.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) {
                return "";
            }
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                return "";
            }
            line.append(buf, static_cast<std::size_t>(n));
        }
        return line.substr(0, line.find('\n'));
    }

    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

// ---- the service peer ----

// A peer that owns kServiceName and, at kServicePath, answers the members of
// kServiceInterface (Echo returns its arguments as they came; the Fail* members
// send error replies of different shapes; Hold never answers until told) and
// exports the kLampInterface properties.
class Service {
  public:
    static std::unique_ptr<Service> Start(const sim::TestBus& bus) {
        std::unique_ptr<Service> self(new Service());
        std::string error;
        self->peer_ = sim::TestPeer::Start(bus.address(), &error);
        EXPECT_NE(self->peer_, nullptr) << error;
        if (!self->peer_) {
            return nullptr;
        }
        const int r = self->peer_->Run([&](sd_bus* b) {
            int q = sd_bus_request_name(b, kServiceName, 0);
            if (q >= 0) {
                q = sd_bus_add_object(b, nullptr, kServicePath, &Service::OnCall, self.get());
            }
            if (q >= 0) {
                q = sd_bus_add_object_vtable(b, nullptr, kServicePath, kLampInterface, kLampVtable,
                                             self.get());
            }
            return q;
        });
        EXPECT_GE(r, 0) << std::strerror(-r);
        return r >= 0 ? std::move(self) : nullptr;
    }

    // Held calls keep the peer's connection alive: they go on its thread first.
    ~Service() {
        peer_->Run([&](sd_bus*) {
            std::lock_guard lock(mu_);
            for (sd_bus_message* m : held_) {
                sd_bus_message_unref(m);
            }
            held_.clear();
        });
    }

    sim::TestPeer& peer() { return *peer_; }
    const std::string& unique_name() const { return peer_->unique_name(); }

    // True once `n` calls of Hold have arrived.
    bool WaitHeld(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kHangGuard, [&] { return held_.size() >= n; });
    }

    // Answers the i-th held call with a string, late.
    int AnswerHeld(std::size_t i, const std::string& text) {
        return peer_->Run([&](sd_bus*) {
            std::lock_guard lock(mu_);
            return sd_bus_reply_method_return(held_.at(i), "s", text.c_str());
        });
    }

    // Emits signals of kSignalInterface from kSignalPath on the peer's thread.
    int Emit(const char* member, const char* types, auto... args) {
        return peer_->Run([&](sd_bus* b) {
            return sd_bus_emit_signal(b, kSignalPath, kSignalInterface, member, types, args...);
        });
    }

  private:
    Service() = default;

    static int SendError(sd_bus_message* call, const char* name, const char* message, bool number) {
        const sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, message);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_error(call, &reply, &e);
        if (r >= 0 && number) {
            r = sd_bus_message_append(reply, "i", 42);
        }
        if (r >= 0) {
            r = sd_bus_send(nullptr, reply, nullptr);
        }
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }

    static int OnCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Service*>(userdata);
        if (sd_bus_message_is_method_call(call, kServiceInterface, nullptr) <= 0) {
            return 0;
        }
        const std::string member = sd_bus_message_get_member(call);
        if (member == "Echo") {
            sd_bus_message* reply = nullptr;
            int r = sd_bus_message_new_method_return(call, &reply);
            if (r >= 0) {
                r = sd_bus_message_copy(reply, call, 1);
            }
            if (r >= 0) {
                r = sd_bus_send(nullptr, reply, nullptr);
            }
            sd_bus_message_unref(reply);
            return r < 0 ? r : 1;
        }
        if (member == "FailWithText") {
            return SendError(call, "org.example.Error.Failed", "the lamp is broken", false);
        }
        if (member == "FailWithEmptyText") {
            return SendError(call, "org.example.Error.Empty", "", false);
        }
        if (member == "FailBare") {
            return SendError(call, "org.example.Error.Bare", nullptr, false);
        }
        if (member == "FailWithNumber") {
            return SendError(call, "org.example.Error.Numbered", nullptr, true);
        }
        if (member == "Hold") {
            {
                std::lock_guard lock(self->mu_);
                self->held_.push_back(sd_bus_message_ref(call));
            }
            self->cv_.notify_all();
            return 1;
        }
        return 0;
    }

    static int GetBrightness(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 42u);
    }
    static int GetOwner(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "o", "/org/example/Owner");
    }
    static int GetLabel(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "s", "back cover");
    }
    static int GetBroken(sd_bus*, const char*, const char*, const char*, sd_bus_message*, void*,
                         sd_bus_error* error) {
        return sd_bus_error_set(error, "org.example.Error.Broken", "sensor unplugged");
    }

    static constexpr sd_bus_vtable kLampVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Brightness", "u", GetBrightness, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Owner", "o", GetOwner, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Label", "s", GetLabel, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Broken", "s", GetBroken, 0, 0),
        SD_BUS_VTABLE_END,
    };

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<sd_bus_message*> held_;  // guarded by mu_
    // Last, so that it goes first: its thread runs OnCall with `this`.
    std::unique_ptr<sim::TestPeer> peer_;
};

// For calls that a broken connection could leave waiting for ever: the test
// then fails with "context deadline exceeded" instead of hanging.
inline base::Context HangGuardContext() {
    return base::WithTimeout(base::Context::Background(), kHangGuard).first;
}

inline MethodCall ServiceCall(const std::string& member, std::vector<Value> args = {}) {
    return {kServiceName, kServicePath, kServiceInterface, member, std::move(args)};
}

inline MethodCall BusCall(const std::string& member, std::vector<Value> args = {}) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
            std::move(args)};
}

inline MethodCall PingCall(const std::string& destination) {
    return {destination, "/", "org.freedesktop.DBus.Peer", "Ping", {}};
}

template <class T>
inline std::string ErrorText(const base::Result<T>& r) {
    return r ? "<no error>" : r.error().Text();
}
inline std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}

inline sim::BusMonitor::Predicate CallFrom(const std::string& sender, const std::string& member) {
    return [=](const BusMessage& m) {
        return m.type == BusMessage::Type::MethodCall && m.sender == sender && m.member == member;
    };
}

// Every signal in the sink now, without waiting.
inline std::vector<Signal> Drain(const SignalSink& sink) {
    std::vector<Signal> out;
    std::optional<Signal> s;
    while (sink.TryReceive(s) && s) {
        out.push_back(std::move(*s));
        s.reset();
    }
    return out;
}

// The next signal; nullopt once the sink is closed and drained, or past the hang guard.
inline std::optional<Signal> Next(const SignalSink& sink) {
    std::optional<Signal> out;
    const base::Timer guard = base::Timer::After(kHangGuard);
    base::Select(base::OnReceive(sink, [&](std::optional<Signal> s) { out = std::move(s); }),
                 base::OnEvent(guard.Done(), [] {}));
    return out;
}

class BusConnectionTest : public BusFixture {
  protected:
    // A connection to `bus`, or nullptr (with a failure recorded). The bus
    // greets every new client with NameAcquired; one round trip lets that pass
    // before a test registers its sinks.
    std::shared_ptr<Connection> Open(const sim::TestBus& bus) {
        auto conn = Connection::Open(bus.address());
        EXPECT_TRUE(conn) << conn.error().Text();
        if (!conn) {
            return nullptr;
        }
        const auto id = (*conn)->Call(BusCall("GetId"));
        EXPECT_TRUE(id) << ErrorText(id);
        return *conn;
    }

    static std::unique_ptr<sim::BusMonitor> Monitor(const sim::TestBus& bus) {
        std::string error;
        auto monitor = sim::BusMonitor::Start(bus.address(), &error);
        EXPECT_NE(monitor, nullptr) << error;
        return monitor;
    }

    // Returns once every message the peer sent before now has been handled by
    // conn: the peer's answer queues behind them.
    static ::testing::AssertionResult RoundTrip(Connection& conn, const std::string& peer) {
        const auto [guard, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
        const auto r = conn.Call(guard, PingCall(peer));
        if (!r) {
            return ::testing::AssertionFailure() << "ping: " << r.error().Text();
        }
        return ::testing::AssertionSuccess();
    }
};

class BusCallTest : public BusConnectionTest {
  protected:
    void SetUp() override {
        BusConnectionTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        monitor_ = Monitor(session());
        service_ = Service::Start(session());
        conn_ = Open(session());
        ASSERT_TRUE(monitor_ && service_ && conn_);
    }

    // Everything conn_ sent to the service before a marker call sent now. The
    // marker carries a name of its own, so no earlier call can pass for it.
    std::vector<BusMessage> SentToServiceBeforeMarker() {
        const std::string marker = "org.example.Marker" + std::to_string(++markers_);
        EXPECT_TRUE(conn_->Call(BusCall("NameHasOwner", {Value::String(marker)})));
        const auto before = monitor_->MessagesBefore(
            [&](const BusMessage& m) {
                return CallFrom(conn_->UniqueName(), "NameHasOwner")(m) && m.arg0 == marker;
            },
            kHangGuard);
        EXPECT_TRUE(before) << "marker not seen";
        std::vector<BusMessage> out;
        for (const BusMessage& m : before.value_or(std::vector<BusMessage>{})) {
            if (m.sender == conn_->UniqueName() && m.destination == kServiceName) {
                out.push_back(m);
            }
        }
        return out;
    }

    // The monitor and the service live in this process and free what they
    // received, descriptors included, on their own threads. Returns once both
    // have handled everything routed before now: each handles its messages in
    // order, and a marker sent by the service now comes after them all.
    ::testing::AssertionResult Settle() {
        const std::string marker = "org.example.Settled" + std::to_string(++markers_);
        service_->peer().Run([&](sd_bus* b) {
            sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, nullptr, "s",
                               marker.c_str());
        });
        if (!monitor_->WaitFor([&](const BusMessage& m) { return m.arg0 == marker; }, kHangGuard)) {
            return ::testing::AssertionFailure() << "the monitor never saw " << marker;
        }
        return ::testing::AssertionSuccess();
    }

    int markers_ = 0;
    std::unique_ptr<sim::BusMonitor> monitor_;
    std::unique_ptr<Service> service_;
    std::shared_ptr<Connection> conn_;
};

class BusSignalTest : public BusCallTest {
  protected:
    void SetUp() override {
        BusCallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(conn_->AddMatch({{"interface", kSignalInterface}}), std::nullopt);
    }

    // Returns once conn_ has handled every signal the service emitted so far.
    ::testing::AssertionResult Delivered() { return RoundTrip(*conn_, service_->unique_name()); }
};

}  // namespace test
}  // namespace bus
