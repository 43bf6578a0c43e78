/*
 * Integration tests of a bus Connection against private test buses, together with the tools they
 * share. A Service peer owns a well-known name and, on its own thread, answers Echo, the Fail
 * members, Hold and property reads. A BusMonitor records what crosses the bus, and the fixtures
 * start the monitor, the service and the connection under test, in that order. Tests drive the
 * connection through calls, match rules, signal sinks and its end, then check the results, the
 * monitor's record and /proc counts. RoundTrip, SentToServiceBeforeMarker, Settle and Delivered
 * make each check wait for the messages it depends on instead of sleeping.
 */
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

// Declared for posix_spawn, which StrictDaemon calls so the daemon starts with this process's
// environment.
extern char** environ;

namespace bus {

// Readable failure messages: `string "x"`, `array (as) [string "a", string "b"]`.
// Defined the same way wherever Values are printed.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << v.TypeName();
    // A string, an object path and a signature all print as quoted text and differ only in the
    // type name before it. The other kinds are tried in turn, and a value that matches none prints
    // its type name alone.
    const std::string* text = v.string()        ? v.string()
                              : v.object_path() ? v.object_path()
                                                : v.signature_text();
    if (text) {
        *os << " \"" << *text << '"';
    } else if (v.boolean()) {
        *os << ' ' << (*v.boolean() ? "true" : "false");
    } else if (v.byte()) {
        *os << ' ' << static_cast<int>(*v.byte());
    } else if (v.int16()) {
        *os << ' ' << *v.int16();
    } else if (v.uint16()) {
        *os << ' ' << *v.uint16();
    } else if (v.int32()) {
        *os << ' ' << *v.int32();
    } else if (v.uint32()) {
        *os << ' ' << *v.uint32();
    } else if (v.int64()) {
        *os << ' ' << *v.int64();
    } else if (v.uint64()) {
        *os << ' ' << *v.uint64();
    } else if (v.double_value()) {
        *os << ' ' << *v.double_value();
    } else if (v.fd()) {
        *os << ' ' << v.fd()->Get();
    } else if (v.variant()) {
        *os << " <";
        // Variants print their inner value in angle brackets, recursively, so a variant of a
        // variant shows two pairs.
        PrintTo(*v.variant(), os);
        *os << '>';
    } else if (v.children()) {
        *os << " [";
        // Values with children print them comma-separated inside brackets; an empty one prints as
        // " []".
        for (std::size_t i = 0; i < v.children()->size(); ++i) {
            *os << (i ? ", " : "");
            PrintTo((*v.children())[i], os);
        }
        *os << ']';
    }
}

namespace {

using namespace std::chrono_literals;
using sim::BusMessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Hang guards only: everything here happens within milliseconds.
constexpr auto kHangGuard = 10s;
// The same 10 s guard in microseconds (10 × 1,000,000), for sd_bus_set_method_call_timeout, which
// takes microseconds.
constexpr std::uint64_t kHangGuardUsec = 10'000'000;

constexpr char kServiceName[] = "org.example.Service";
constexpr char kServicePath[] = "/org/example/Service";
constexpr char kServiceInterface[] = "org.example.Service";
constexpr char kLampInterface[] = "org.example.Lamp";
constexpr char kSignalPath[] = "/org/example/Signals";
constexpr char kSignalInterface[] = "org.example.Signals";
// The exact text OpenSession must fail with when neither variable nor runtime directory gives a
// session bus.
constexpr char kNoSessionBus[] = "dbus: couldn't determine address of session bus";

// ---- small tools ----

std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}
std::size_t OpenDescriptors() {
    // Every entry of /proc/self/fd is an open descriptor, counting the one the listing itself
    // holds while it runs. That one is present at every count, so only differences between counts
    // mean anything.
    return CountEntries("/proc/self/fd");
}
std::set<std::string> ThreadIds() {
    std::set<std::string> ids;
    // Each entry of /proc/self/task is named by the id of one thread of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// The threads listed now that were not listed in `before`.
std::set<std::string> ThreadsSince(const std::set<std::string>& before) {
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
::testing::AssertionResult NoThreadSince(const std::set<std::string>& before) {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    std::set<std::string> added = ThreadsSince(before);
    // Polls every millisecond up to the hang guard. A thread still listed then fails the check,
    // with the number left.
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
void StartProcessHelperThreads() {
    // The thread only has to run once, and the 1 h timeout only has to exist, not fire; `warm`
    // lives until the function returns.
    std::thread([] {}).join();
    auto warm = base::WithTimeout(base::Context::Background(), 1h);
}

bool CloseOnExec(int fd) {
    // F_GETFD returns -1 for a descriptor that isn't open, which counts as false here.
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A pipe whose read end holds `text`; the write end is closed.
std::shared_ptr<const UnixFd> PipeHolding(const std::string& text) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any child spawned in the meantime, such as StrictDaemon's
    // dbus-daemon.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    // The write happens before any reader exists, so the text has to fit in the pipe's buffer.
    // Closing the write end lets a reader see end of file right after the text.
    const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fds[1]);
    if (!ok) {
        ::close(fds[0]);
        return nullptr;
    }
    return std::make_shared<const UnixFd>(fds[0]);
}

std::string ReadAll(int fd) {
    std::string text;
    char buf[64];
    ssize_t n;
    // Reads until read returns 0 at end of file or -1 on an error, and returns what came before
    // either. On a pipe whose write end is closed, that is all of its text.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// The id the bus gives itself (GetId), asked through a client of its own.
std::string BusIdOf(const sim::TestBus& bus) {
    std::string error;
    // A separate TestPeer asks, so the expected id doesn't depend on the Connection under test.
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
            // The string read points into the reply, so it is copied into out before the reply is
            // unreffed. If the call failed, reply stays null and the result is empty.
            sd_bus_message_read(reply, "s", &id);
        }
        std::string out = id;
        sd_bus_message_unref(reply);
        return out;
    });
}

// Sets or unsets variables for one test and puts back what was there before.
class ScopedEnv {
  public:
    ~ScopedEnv() {
        // Puts back each touched variable, once: the old value if it had one, else it unsets it.
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        ::unsetenv(name.c_str());
    }

  private:
    // Only the first change of a name is saved, so setting a variable twice still restores the
    // value from before the test.
    void Save(const std::string& name) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
    }
    // Name to value as it was before the first change; nullopt marks a variable that was unset
    // then.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place with a unique suffix and creates the directory with
        // mode 0700. On failure path_ stays empty, which callers check.
        std::string pattern = (std::filesystem::temp_directory_path() / "toh-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        // With an error_code, remove_all reports failure instead of throwing, so an empty or
        // already removed path is just ignored.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A dbus-daemon with an authentication or connection policy of the test's own,
// for refusals that the permissive TestBus never stages.
class StrictDaemon {
  public:
    // The steps run in order and stop at the first failure, which leaves error_ set and address_
    // empty. The order is directory, pipe, spawn, and then the first line the daemon prints.
    StrictDaemon(const std::string& auth, const std::string& policy) {
        if (dir_.path().empty()) {
            error_ = "mkdtemp failed";
            return;
        }
        const std::string config = dir_.path() + "/bus.conf";
        // The config sets up a session-type bus that listens on a socket named bus in the
        // temporary directory. It holds the test's auth element and policy rule, followed by
        // permissions to own any name and to send anywhere.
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
        // --print-address=1 makes the daemon write its address to descriptor 1, which the file
        // actions below point at the pipe.
        const char* argv[] = {
            "/usr/bin/dbus-daemon", "--nofork",          "--nopidfile", "--nosyslog",
            config_arg.c_str(),     "--print-address=1", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copy, so the write end survives the exec as stdout
        // while the O_CLOEXEC original does not.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int r =
            posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is already closed above. If the daemon exits without printing,
        // the read therefore sees end of file instead of waiting.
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
        // SIGKILL, then waitpid to reap the child, retried while a signal interrupts it. dir_ is
        // destroyed after this body runs, so the directory holding the socket goes only once the
        // daemon is dead.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

  private:
    // Reads until a newline arrives, waiting at most 10,000 ms for each chunk; a timeout, end of
    // file or read error gives an empty string. Only the text before the first newline is
    // returned, and anything read after it is dropped.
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
    // Stays -1 unless the spawn succeeds, so the destructor kills only a real child.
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
    // Builds the service on the peer's thread in three steps: it requests the well-known name,
    // registers OnCall for calls to kServicePath, then adds the lamp property table there. The
    // first negative sd-bus result ends the chain and makes Start return nullptr.
    static std::unique_ptr<Service> Start(const sim::TestBus& bus) {
        // Made with new because the constructor is private, and make_unique couldn't reach it.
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
                // self.get() becomes the userdata that OnCall receives.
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
        // Runs on the peer's thread, the same one on which OnCall adds to held_.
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
        // Waits up to the hang guard. OnCall notifies cv_ after each held call, and the predicate
        // rechecks the count on every wake-up.
        return cv_.wait_for(lock, kHangGuard, [&] { return held_.size() >= n; });
    }

    // Answers the i-th held call with a string, late.
    int AnswerHeld(std::size_t i, const std::string& text) {
        return peer_->Run([&](sd_bus*) {
            std::lock_guard lock(mu_);
            // held_.at throws for an index at or past the number held, so i must name a call that
            // WaitHeld has already seen. Returns sd-bus's result, which is negative on failure.
            return sd_bus_reply_method_return(held_.at(i), "s", text.c_str());
        });
    }

    // Emits signals of kSignalInterface from kSignalPath on the peer's thread.
    int Emit(const char* member, const char* types, auto... args) {
        return peer_->Run([&](sd_bus* b) {
            // types is the signal's signature, and args must match it in order and in size because
            // they pass through C varargs.
            return sd_bus_emit_signal(b, kSignalPath, kSignalInterface, member, types, args...);
        });
    }

  private:
    Service() = default;

    // Sends an error reply named name, with message as its text or no text when message is null;
    // number appends an int32 42 to the body. Returns 1 once the reply is sent, else sd-bus's
    // negative result.
    static int SendError(sd_bus_message* call, const char* name, const char* message, bool number) {
        // The error only points at name and message, which outlive the reply built from it.
        const sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(name, message);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_error(call, &reply, &e);
        if (r >= 0 && number) {
            r = sd_bus_message_append(reply, "i", 42);
        }
        if (r >= 0) {
            // A null bus sends on the bus the reply belongs to.
            r = sd_bus_send(nullptr, reply, nullptr);
        }
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }

    static int OnCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Service*>(userdata);
        // Calls to any other interface return 0 and are left to sd-bus, so Properties.Get reaches
        // the lamp vtable.
        if (sd_bus_message_is_method_call(call, kServiceInterface, nullptr) <= 0) {
            return 0;
        }
        const std::string member = sd_bus_message_get_member(call);
        if (member == "Echo") {
            sd_bus_message* reply = nullptr;
            int r = sd_bus_message_new_method_return(call, &reply);
            if (r >= 0) {
                // The 1 copies the call's whole body into the reply, so the arguments go back with
                // their types.
                r = sd_bus_message_copy(reply, call, 1);
            }
            if (r >= 0) {
                r = sd_bus_send(nullptr, reply, nullptr);
            }
            sd_bus_message_unref(reply);
            // Returning 1 tells sd-bus the call is handled, so it adds no answer of its own.
            return r < 0 ? r : 1;
        }
        if (member == "FailWithText") {
            return SendError(call, "org.example.Error.Failed", "the lamp is broken", false);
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
                // The call is referenced, not answered: it waits until AnswerHeld replies or the
                // destructor drops it. cv_ is notified after the lock is released.
                self->held_.push_back(sd_bus_message_ref(call));
            }
            self->cv_.notify_all();
            return 1;
        }
        return 0;
    }

    static int GetBrightness(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void*, sd_bus_error*) {
        // Each getter appends its value in the type declared in the table; sd-bus wraps it in the
        // variant of the Get reply.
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
        // Sets an error instead of a value; the GetProperty test expects its message back
        // unchanged as the error text.
        return sd_bus_error_set(error, "org.example.Error.Broken", "sensor unplugged");
    }

    // Brightness, Owner and Label are constant; Broken's getter always fails, so reading it always
    // gives an error.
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
base::Context HangGuardContext() {
    return base::WithTimeout(base::Context::Background(), kHangGuard).first;
}

MethodCall ServiceCall(const std::string& member, std::vector<Value> args = {}) {
    // Fields in order: destination, path, interface, member, arguments.
    return {kServiceName, kServicePath, kServiceInterface, member, std::move(args)};
}

MethodCall BusCall(const std::string& member, std::vector<Value> args = {}) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
            std::move(args)};
}

MethodCall PingCall(const std::string& destination) {
    // Ping of the standard Peer interface at "/"; the OtherPeers test shows a Ping is answered at
    // a path with no object.
    return {destination, "/", "org.freedesktop.DBus.Peer", "Ping", {}};
}

template <class T>
std::string ErrorText(const base::Result<T>& r) {
    // A success becomes "<no error>", so comparing with an expected error text fails with a
    // readable message instead of reading error() of a success.
    return r ? "<no error>" : r.error().Text();
}
std::string ErrorText(const base::MaybeError& e) {
    return e ? e->Text() : "<no error>";
}

sim::BusMonitor::Predicate CallFrom(const std::string& sender, const std::string& member) {
    return [=](const BusMessage& m) {
        // Method calls only, so a signal from the same sender with the same member doesn't count.
        return m.type == BusMessage::Type::MethodCall && m.sender == sender && m.member == member;
    };
}

// Every signal in the sink now, without waiting.
std::vector<Signal> Drain(const SignalSink& sink) {
    std::vector<Signal> out;
    std::optional<Signal> s;
    // Stops once TryReceive reports failure or hands back an empty optional. s is reset each pass,
    // so the check on s reflects only this attempt.
    while (sink.TryReceive(s) && s) {
        out.push_back(std::move(*s));
        s.reset();
    }
    return out;
}

// The next signal; nullopt once the sink is closed and drained, or past the hang guard.
std::optional<Signal> Next(const SignalSink& sink) {
    std::optional<Signal> out;
    const base::Timer guard = base::Timer::After(kHangGuard);
    // Whichever fires first wins; the timer firing leaves out as nullopt, the same as a closed
    // sink.
    base::Select(base::OnReceive(sink, [&](std::optional<Signal> s) { out = std::move(s); }),
                 base::OnEvent(guard.Done(), [] {}));
    return out;
}

// Adds helpers on top of BusFixture's test buses: opening a connection, starting a monitor, and
// waiting until a peer's earlier messages are handled.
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
        // A failed GetId is recorded as a failure, but the connection is still returned.
        const auto id = (*conn)->Call(BusCall("GetId"));
        EXPECT_TRUE(id) << ErrorText(id);
        return *conn;
    }

    static std::unique_ptr<sim::BusMonitor> Monitor(const sim::TestBus& bus) {
        std::string error;
        auto monitor = sim::BusMonitor::Start(bus.address(), &error);
        // nullptr, with a failure recorded, when the monitor can't start.
        EXPECT_NE(monitor, nullptr) << error;
        return monitor;
    }

    // Returns once every message the peer sent before now has been handled by
    // conn: the peer's answer queues behind them.
    static ::testing::AssertionResult RoundTrip(Connection& conn, const std::string& peer) {
        const auto [guard, cancel] = base::WithTimeout(base::Context::Background(), kHangGuard);
        // The guard turns a connection that never answers into a failure after 10 s instead of a
        // hang.
        const auto r = conn.Call(guard, PingCall(peer));
        if (!r) {
            return ::testing::AssertionFailure() << "ping: " << r.error().Text();
        }
        return ::testing::AssertionSuccess();
    }
};

// ---- connecting ----

using BusConnectTest = BusConnectionTest;

TEST_F(BusConnectTest, ReachesAPrivateBusWithANameAndFdPassing) {
    for (sim::TestBus* bus : {&session(), &system()}) {
        SCOPED_TRACE(bus->address());
        // Each test bus must give a unique name starting with ':' and descriptor passing. The bus
        // id must match an independent client's, and the bus must name this connection as the
        // owner of its own unique name.
        auto conn = Connection::Open(bus->address());
        ASSERT_TRUE(conn) << conn.error().Text();
        EXPECT_THAT((*conn)->UniqueName(), StartsWith(":"));
        EXPECT_TRUE((*conn)->SupportsUnixFds());
        EXPECT_FALSE((*conn)->context().Err());

        std::string id;
        const auto reply = (*conn)->Call(BusCall("GetId"));
        ASSERT_TRUE(reply) << reply.error().Text();
        ASSERT_EQ(Decode(*reply, id), std::nullopt);
        EXPECT_EQ(id, BusIdOf(*bus));

        std::string owner;
        const auto owner_reply =
            (*conn)->Call(BusCall("GetNameOwner", {Value::String((*conn)->UniqueName())}));
        ASSERT_TRUE(owner_reply) << owner_reply.error().Text();
        ASSERT_EQ(Decode(*owner_reply, owner), std::nullopt);
        EXPECT_EQ(owner, (*conn)->UniqueName());
    }
}

TEST_F(BusConnectTest, FailuresNameTheCauseAndLeaveNothingBehind) {
    const TempDir dir;
    const std::string missing = dir.path() + "/missing/bus";
    // Taken before Kill, so this address names a socket file with nobody accepting on it.
    const std::string dead = session().address();
    session().Kill();  // its socket file stays, with nobody listening
    struct Case {
        const char* name;
        std::string address;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"missing socket", "unix:path=" + missing, {missing, "No such file or directory"}},
        {"nobody listening", dead, {session().socket_path(), "Connection refused"}},
        {"not an address", "nonsense", {"dbus: ", "nonsense"}},
    };
    StartProcessHelperThreads();
    // Descriptors and threads are counted afresh per case; each failure must name its cause and
    // change neither count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t fds = OpenDescriptors();
        const std::set<std::string> threads = ThreadIds();
        const auto conn = Connection::Open(c.address);
        ASSERT_FALSE(conn) << "connected to " << c.address;
        for (const std::string& part : c.parts) {
            EXPECT_THAT(conn.error().Text(), HasSubstr(part));
        }
        EXPECT_EQ(OpenDescriptors(), fds);
        EXPECT_TRUE(NoThreadSince(threads));
    }
}

TEST_F(BusConnectTest, OpenSessionAndOpenSystemFollowTheEnvironment) {
    const TempDir empty_runtime_dir;
    const std::string session_dir =
        std::filesystem::path(session().socket_path()).parent_path().string();
    // The runtime-dir case depends on the session socket being called "bus", so that
    // XDG_RUNTIME_DIR set to its directory finds it.
    ASSERT_EQ(std::filesystem::path(session().socket_path()).filename(), "bus");
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        bool system;
        std::string bus_id;  // of the bus reached, or empty for a failure
        std::vector<std::string> error_parts;
    };
    const std::vector<Case> cases = {
        {"session from its variable",
         {{"DBUS_SESSION_BUS_ADDRESS", session().address()},
          {"XDG_RUNTIME_DIR", empty_runtime_dir.path()}},
         false,
         BusIdOf(session()),
         {}},
        {"session from the runtime dir",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", session_dir}},
         false,
         BusIdOf(session()),
         {}},
        {"no session bus to be found",
         {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"XDG_RUNTIME_DIR", empty_runtime_dir.path()}},
         false,
         "",
         {kNoSessionBus}},
        {"system from its variable",
         {{"DBUS_SYSTEM_BUS_ADDRESS", system().address()}},
         true,
         BusIdOf(system()),
         {}},
        {"system at the well-known socket",
         {{"DBUS_SYSTEM_BUS_ADDRESS", std::nullopt}},
         true,
         "",
         {"/var/run/dbus/system_bus_socket", "No such file or directory"}},
    };
    // For uid 1000 this is /run/user/1000/bus.
    const std::string user_bus = "/run/user/" + std::to_string(::getuid()) + "/bus";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the machine has the real thing, a failure can't be staged.
        if (c.bus_id.empty() &&
            std::filesystem::exists(c.system ? "/var/run/dbus/system_bus_socket" : user_bus)) {
            continue;
        }
        // Destroyed at the end of every pass, continue included, so each case starts from the
        // environment of the one before it.
        ScopedEnv env;
        for (const auto& [name, value] : c.env) {
            if (value) {
                env.Set(name, *value);
            } else {
                env.Unset(name);
            }
        }
        const auto conn = c.system ? Connection::OpenSystem() : Connection::OpenSession();
        if (c.bus_id.empty()) {
            ASSERT_FALSE(conn) << "connected";
            // With one part the whole text must equal it; with more, each only has to appear in
            // the text.
            if (c.error_parts.size() == 1) {
                EXPECT_EQ(conn.error().Text(), c.error_parts[0]);
            }
            for (const std::string& part : c.error_parts) {
                EXPECT_THAT(conn.error().Text(), HasSubstr(part));
            }
            continue;
        }
        ASSERT_TRUE(conn) << conn.error().Text();
        std::string id;
        const auto reply = (*conn)->Call(BusCall("GetId"));
        ASSERT_TRUE(reply) << reply.error().Text();
        ASSERT_EQ(Decode(*reply, id), std::nullopt);
        EXPECT_EQ(id, c.bus_id);
    }
}

// sd-bus shows both refusals as a hang-up during authentication: EPERM when
// the bus offers no mechanism it speaks (REJECTED), ECONNRESET when the bus
// authenticates the uid and then drops it for its policy.
TEST(BusAuthTest, ARefusingBusFailsTheConnectWithAuthenticationFailed) {
    struct Case {
        const char* name;
        const char* auth;
        const char* policy;
    };
    // Each case starts its own daemon. One denies every user after EXTERNAL authentication, the
    // other offers only ANONYMOUS; both must report the same error and leave no thread.
    for (const Case& c :
         {Case{"user denied by policy", "<auth>EXTERNAL</auth>", "<deny user=\"*\"/>"},
          Case{"only ANONYMOUS offered", "<auth>ANONYMOUS</auth>", "<allow user=\"*\"/>"}}) {
        SCOPED_TRACE(c.name);
        const StrictDaemon daemon(c.auth, c.policy);
        ASSERT_FALSE(daemon.address().empty()) << daemon.error();
        StartProcessHelperThreads();
        const std::set<std::string> threads = ThreadIds();
        const auto conn = Connection::Open(daemon.address());
        ASSERT_FALSE(conn) << "connected";
        EXPECT_EQ(conn.error().Text(), "dbus: authentication failed");
        EXPECT_TRUE(NoThreadSince(threads));
    }
}

// ---- method calls ----

class BusCallTest : public BusConnectionTest {
  protected:
    void SetUp() override {
        // Stops at once if the base SetUp already failed fatally.
        BusConnectionTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The monitor starts first, so it records the service taking its name and everything conn_
        // sends. The service starts before conn_, so its name is owned before any test calls it.
        monitor_ = Monitor(session());
        service_ = Service::Start(session());
        conn_ = Open(session());
        // A fatal failure in SetUp skips the test body.
        ASSERT_TRUE(monitor_ && service_ && conn_);
    }

    // Everything conn_ sent to the service before a marker call sent now. The
    // marker carries a name of its own, so no earlier call can pass for it.
    std::vector<BusMessage> SentToServiceBeforeMarker() {
        const std::string marker = "org.example.Marker" + std::to_string(++markers_);
        EXPECT_TRUE(conn_->Call(BusCall("NameHasOwner", {Value::String(marker)})));
        // MessagesBefore gives what the monitor saw ahead of the marker call.
        const auto before = monitor_->MessagesBefore(
            [&](const BusMessage& m) {
                return CallFrom(conn_->UniqueName(), "NameHasOwner")(m) && m.arg0 == marker;
            },
            kHangGuard);
        EXPECT_TRUE(before) << "marker not seen";
        std::vector<BusMessage> out;
        for (const BusMessage& m : before.value_or(std::vector<BusMessage>{})) {
            // Filters on the well-known name, so RoundTrip's pings, which go to the service's
            // unique name, aren't counted.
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
        // A blocking call from the service's own thread, whose reply and error are ignored; only
        // its passage over the bus matters.
        service_->peer().Run([&](sd_bus* b) {
            sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, nullptr, "s",
                               marker.c_str());
        });
        // Matches on the first argument alone, since the marker name is unique to this call.
        if (!monitor_->WaitFor([&](const BusMessage& m) { return m.arg0 == marker; }, kHangGuard)) {
            return ::testing::AssertionFailure() << "the monitor never saw " << marker;
        }
        return ::testing::AssertionSuccess();
    }

    // Shared by both marker helpers, so every marker name within a test is distinct:
    // org.example.Marker1, then org.example.Settled2, and so on.
    int markers_ = 0;
    std::unique_ptr<sim::BusMonitor> monitor_;
    std::unique_ptr<Service> service_;
    std::shared_ptr<Connection> conn_;
};

TEST_F(BusCallTest, AReplyBodyDecodesIntoTargets) {
    const auto reply =
        conn_->Call(ServiceCall("Echo", {Value::ObjectPath("/org/x"), Value::String("active"),
                                         Value::Variant(Value::Uint32(7))}));
    ASSERT_TRUE(reply) << reply.error().Text();
    ObjectPath path;
    std::string text;
    Variant variant;
    // Targets are filled in argument order; nullopt means every argument decoded.
    ASSERT_EQ(Decode(*reply, path, text, variant), std::nullopt);
    EXPECT_EQ(path.value, "/org/x");
    EXPECT_EQ(text, "active");
    EXPECT_EQ(variant.value, Value::Uint32(7));
}

// The service hands back exactly what it received, so a type lost or changed
// on the way out or back shows as a difference; the monitor shows what
// travelled on the wire.
TEST_F(BusCallTest, ArgumentsOfEveryTypeRoundTripWithTheirTypes) {
    struct Case {
        const char* name;
        std::vector<Value> args;
        std::string wire_signature;
    };
    // An a{sv} dictionary reused by later cases and nested in the managed-objects one.
    const Value props = Value::Array(
        "{sv}",
        {Value::DictEntry(Value::String("Count"), Value::Variant(Value::Uint32(2))),
         Value::DictEntry(Value::String("Where"), Value::Variant(Value::ObjectPath("/w")))});
    // The wire signature is what the monitor must record. The empty case expects "", and "sog"
    // keeps the string "/same" apart from the path "/same".
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"string and path apart",
         {Value::String("/same"), Value::ObjectPath("/same"), Value::Signature("a{sv}")},
         "sog"},
        {"integers at their limits",
         {Value::Byte(255), Value::Int16(std::numeric_limits<std::int16_t>::min()),
          Value::Uint16(65535), Value::Int32(std::numeric_limits<std::int32_t>::min()),
          Value::Uint32(std::numeric_limits<std::uint32_t>::max()),
          Value::Int64(std::numeric_limits<std::int64_t>::min()),
          Value::Uint64(std::numeric_limits<std::uint64_t>::max())},
         "ynqiuxt"},
        {"booleans and doubles",
         {Value::Boolean(true), Value::Boolean(false), Value::Double(-0.5), Value::Double(1e300)},
         "bbdd"},
        {"variants",
         {Value::Variant(Value::String("/v")), Value::Variant(Value::ObjectPath("/v")),
          Value::Variant(Value::Variant(Value::Int32(1))), Value::Variant(props)},
         "vvvv"},
        {"arrays, empty ones too",
         {Value::Array("s", {Value::String("a"), Value::String("b")}), Value::Array("o", {}),
          Value::Array("ay", {Value::Array("y", {Value::Byte(1)}), Value::Array("y", {})})},
         "asaoaay"},
        {"dictionaries", {props, Value::Array("{ou}", {})}, "a{sv}a{ou}"},
        {"structs",
         {Value::Struct(
              {Value::String("x"), Value::ObjectPath("/y"), Value::Array("i", {Value::Int32(1)})}),
          Value::Struct({Value::Struct({Value::Boolean(true)})})},
         "(soai)((b))"},
        {"managed objects",
         {Value::Array(
             "{oa{sa{sv}}}",
             {Value::DictEntry(
                 Value::ObjectPath("/o"),
                 Value::Array("{sa{sv}}", {Value::DictEntry(Value::String("org.x.I"), props)}))})},
         "a{oa{sa{sv}}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = conn_->Call(ServiceCall("Echo", c.args));
        ASSERT_TRUE(reply) << reply.error().Text();
        EXPECT_EQ(*reply, c.args);
        // Looks up this call by sender, member and signature, so a type changed on the way out
        // fails here even if the echo hid it.
        const auto seen = monitor_->WaitFor(
            [&](const BusMessage& m) {
                return m.sender == conn_->UniqueName() && m.member == "Echo" &&
                       m.signature == c.wire_signature;
            },
            kHangGuard);
        EXPECT_TRUE(seen) << "no Echo with signature \"" << c.wire_signature << "\" on the bus";
    }

    // The reply of the last case reads as the daemon would read it.
    const auto reply = conn_->Call(ServiceCall("Echo", cases.back().args));
    ASSERT_TRUE(reply);
    ManagedObjects objects;
    // Decodes the map path → interface → property; the ObjectPath("/w") comes out of its variant.
    ASSERT_EQ(Decode(*reply, objects), std::nullopt);
    EXPECT_EQ(objects["/o"]["org.x.I"]["Where"], Value::ObjectPath("/w"));
}

TEST_F(BusCallTest, AUnixFdTravelsBothWaysAndTheCallerKeepsItsOwn) {
    const auto sent = PipeHolding("through the bus");
    ASSERT_NE(sent, nullptr);
    const auto reply = conn_->Call(ServiceCall("Echo", {Value::Fd(sent)}));
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_EQ(reply->size(), 1u);
    const UnixFd* got = (*reply)[0].fd();
    ASSERT_NE(got, nullptr);
    ASSERT_TRUE(got->Valid());
    // The received descriptor must have a new number, be close-on-exec and read back the text.
    // fcntl succeeding on the sent one shows the caller's copy stayed open.
    EXPECT_NE(got->Get(), sent->Get());
    EXPECT_TRUE(CloseOnExec(got->Get()));
    EXPECT_EQ(ReadAll(got->Get()), "through the bus");
    EXPECT_GE(::fcntl(sent->Get(), F_GETFD), 0) << "the caller's descriptor was taken";
}

// FailWithText's message is the expected text. FailBare has none, and FailWithNumber carries a
// number instead of a text, so both fall back to the error name.
TEST_F(BusCallTest, AnErrorReplyGivesItsTextElseItsName) {
    struct Case {
        const char* member;
        std::string error;
    };
    for (const Case& c :
         {Case{"FailWithText", "the lamp is broken"}, Case{"FailBare", "org.example.Error.Bare"},
          Case{"FailWithNumber", "org.example.Error.Numbered"}}) {
        SCOPED_TRACE(c.member);
        const auto reply = conn_->Call(ServiceCall(c.member));
        EXPECT_EQ(ErrorText(reply), c.error);
    }

    // Errors made by the bus itself pass through the same way.
    MethodCall nobody = ServiceCall("Echo");
    // No one owns this name, so the bus itself answers, and its text names the destination.
    nobody.destination = "org.example.Nobody";
    EXPECT_THAT(ErrorText(conn_->Call(nobody)), HasSubstr("org.example.Nobody"));
}

// Calls that can't be built fail on our side, reach nobody, and leave the
// connection working: one bad argument must not cost the daemon its bus.
TEST_F(BusCallTest, MalformedCallsFailWithoutBeingSent) {
    struct Case {
        const char* name;
        MethodCall call;
    };
    MethodCall bad_path = ServiceCall("Echo");
    bad_path.path = "not/a/path";
    Value deep = Value::Int32(1);
    // Each pass wraps the value in an array of the previous signature; 40 passes give 40 'a's
    // followed by 'i'.
    for (int i = 0; i < 40; ++i) {
        deep = Value::Array(deep.signature(), {deep});
    }
    const std::vector<Case> cases = {
        {"invalid path", bad_path},
        {"invalid member", ServiceCall("no such.member")},
        {"an empty value", ServiceCall("Echo", {Value::String("ok"), Value()})},
        {"an invalid object path", ServiceCall("Echo", {Value::ObjectPath("no path")})},
        {"an invalid signature value", ServiceCall("Echo", {Value::Signature("a{")})},
        {"a string that is not UTF-8", ServiceCall("Echo", {Value::String("\xff\xfe")})},
        {"array elements of another type",
         ServiceCall("Echo", {Value::Array("s", {Value::Int32(1)})})},
        {"a dict entry outside an array",
         ServiceCall("Echo", {Value::DictEntry(Value::String("k"), Value::Int32(1))})},
        {"a variant of nothing", ServiceCall("Echo", {Value::Variant(Value())})},
        {"a dict entry with a container key", ServiceCall("Echo", {Value::Array("{asi}", {})})},
        {"arrays nested too deep", ServiceCall("Echo", {deep})},
        {"a missing descriptor", ServiceCall("Echo", {Value::Fd(nullptr)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = conn_->Call(c.call);
        // The "dbus: send " prefix marks a failure while building or sending, before any reply.
        // RoundTrip then shows the bus kept the connection.
        EXPECT_THAT(ErrorText(reply), StartsWith("dbus: send ")) << "sent";
        ASSERT_TRUE(RoundTrip(*conn_, service_->unique_name())) << "the connection is gone";
    }
    const auto echo = conn_->Call(ServiceCall("Echo", {Value::String("still here")}));
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_THAT(*echo, ElementsAre(Value::String("still here")));
    // Only the final echo may have reached the well-known name; RoundTrip's pings went to the
    // unique name and are filtered out.
    const auto sent = SentToServiceBeforeMarker();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signature, "s");
}

// sd-bus opens a struct container with empty contents without complaint and
// sends the signature "()", which D-Bus forbids; the bus daemon answers that by
// dropping the whole connection, every sink and pending call with it. The bus
// layer must refuse such a value before it goes out.
TEST_F(BusCallTest, AStructWithoutFieldsFailsWithoutCostingTheConnection) {
    const auto reply = conn_->Call(ServiceCall("Echo", {Value::Struct({})}));
    EXPECT_THAT(ErrorText(reply), StartsWith("dbus: send "));
    EXPECT_TRUE(RoundTrip(*conn_, service_->unique_name())) << "the connection is gone";
}

// A caller that gives up must get its answer at once; the reply that comes
// after must not reach the next caller.
TEST_F(BusCallTest, AContextEndingMidCallFailsItAndTheLateReplyIsDropped) {
    struct Case {
        const char* name;
        bool timeout;  // else cancelled by hand
        const char* error;
    };
    // Runs across both cases, so WaitHeld waits for 1 and then 2; held - 1 indexes the call just
    // held.
    std::size_t held = 0;
    for (const Case& c : {Case{"cancelled", false, "context canceled"},
                          Case{"deadline", true, "context deadline exceeded"}}) {
        SCOPED_TRACE(c.name);
        // The deadline case ends after 50 ms by itself; the cancelled case ends when cancel()
        // runs, after the service holds the call.
        auto [ctx, cancel] = c.timeout ? base::WithTimeout(base::Context::Background(), 50ms)
                                       : base::WithCancel(base::Context::Background());
        // On its own thread, since the call blocks until its context ends; ctx is copied into the
        // task.
        auto call = std::async(std::launch::async,
                               [&, ctx = ctx] { return conn_->Call(ctx, ServiceCall("Hold")); });
        ASSERT_TRUE(service_->WaitHeld(++held));
        if (!c.timeout) {
            cancel();
        }
        ASSERT_EQ(call.wait_for(kHangGuard), std::future_status::ready);
        EXPECT_EQ(ErrorText(call.get()), c.error);

        // The reply to the abandoned call arrives only now. The next Echo must get its own "next"
        // and not this "late".
        ASSERT_GE(service_->AnswerHeld(held - 1, "late"), 0);
        const auto next = conn_->Call(ServiceCall("Echo", {Value::String("next")}));
        ASSERT_TRUE(next) << next.error().Text();
        EXPECT_THAT(*next, ElementsAre(Value::String("next")));
    }
    // Both late replies did reach our connection, and did no harm there.
    const auto late = monitor_->WaitFor(
        [&](const BusMessage& m) {
            // A method return to conn_ with "late" as its first argument, which only AnswerHeld
            // sends.
            return m.type == BusMessage::Type::MethodReturn &&
                   m.destination == conn_->UniqueName() && m.arg0 == "late";
        },
        kHangGuard);
    EXPECT_TRUE(late);
    EXPECT_FALSE(conn_->context().Err());
}

TEST_F(BusCallTest, AnEndedContextSendsNothing) {
    auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // A deadline one second in the past, so the context has expired before the call starts.
    auto [expired, unused] =
        base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() - 1s);
    EXPECT_EQ(ErrorText(conn_->Call(cancelled, ServiceCall("Echo"))), "context canceled");
    EXPECT_EQ(ErrorText(conn_->Call(expired, ServiceCall("Echo"))), "context deadline exceeded");
    // Nothing to the service may come before the marker, so neither call was sent.
    EXPECT_THAT(SentToServiceBeforeMarker(), IsEmpty());
}

TEST_F(BusCallTest, GetPropertyUnwrapsTheVariantAndPassesErrorsOn) {
    struct Case {
        const char* property;
        std::optional<Value> value;
        std::string error_part;
    };
    // The last three fail in three ways: a getter that sets an error, a property the table lacks,
    // and an interface the service doesn't export.
    const std::vector<Case> cases = {
        {"org.example.Lamp.Brightness", Value::Uint32(42), ""},
        {"org.example.Lamp.Owner", Value::ObjectPath("/org/example/Owner"), ""},
        {"org.example.Lamp.Label", Value::String("back cover"), ""},
        {"org.example.Lamp.Broken", std::nullopt, "sensor unplugged"},
        {"org.example.Lamp.Missing", std::nullopt, "Missing"},
        {"org.example.Other.Brightness", std::nullopt, "org.example.Other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        const auto got = conn_->GetProperty(kServiceName, kServicePath, c.property);
        if (c.value) {
            ASSERT_TRUE(got) << got.error().Text();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got) << "got a value";
            // The getter's message must come back exactly; for the other failures, only the named
            // part must appear.
            if (c.error_part == "sensor unplugged") {
                EXPECT_EQ(got.error().Text(), c.error_part);
            }
            EXPECT_THAT(got.error().Text(), HasSubstr(c.error_part));
        }
    }
    // What went on the wire: interface and property split at the last dot.
    const auto get = monitor_->WaitFor(CallFrom(conn_->UniqueName(), "Get"), kHangGuard);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->interface, "org.freedesktop.DBus.Properties");
    EXPECT_EQ(get->signature, "ss");
    EXPECT_EQ(get->arg0, "org.example.Lamp");
}

// ---- match rules ----

using BusMatchTest = BusCallTest;

TEST_F(BusMatchTest, TheBusGetsTheExactRuleTextToAddAndRemove) {
    // An empty option list, a rule with sender, path, interface, member and a first-argument
    // match, and two shorter ones.
    const std::vector<std::vector<MatchOption>> rules = {
        {},
        {{"sender", "org.freedesktop.DBus"},
         {"path", "/org/freedesktop/DBus"},
         {"interface", "org.freedesktop.DBus"},
         {"member", "NameOwnerChanged"},
         MatchArg(0, "org.sailfishos.tohd1")},
        {{"path", "/org/sailfishos/tohd1"},
         {"interface", "org.freedesktop.DBus.ObjectManager"},
         {"member", "InterfacesAdded"}},
        {{"interface", "org.nemomobile.voicecall.VoiceCall"}, {"member", "statusChanged"}},
    };
    for (const auto& options : rules) {
        // The text the bus must receive, byte for byte, for both AddMatch and RemoveMatch.
        const std::string rule = MatchRule(options);
        SCOPED_TRACE(rule);
        for (const char* member : {"AddMatch", "RemoveMatch"}) {
            const base::MaybeError err = std::string(member) == "AddMatch"
                                             ? conn_->AddMatch(options)
                                             : conn_->RemoveMatch(options);
            ASSERT_EQ(err, std::nullopt) << member << ": " << err->Text();
            const auto seen = monitor_->WaitFor(
                [&](const BusMessage& m) {
                    // The call must go from conn_ with the rule text as its first argument,
                    // addressed to the bus's own object and interface with a single string.
                    return CallFrom(conn_->UniqueName(), member)(m) && m.arg0 == rule;
                },
                kHangGuard);
            ASSERT_TRUE(seen) << member << " with the rule not seen";
            EXPECT_EQ(seen->destination, "org.freedesktop.DBus");
            EXPECT_EQ(seen->path, "/org/freedesktop/DBus");
            EXPECT_EQ(seen->interface, "org.freedesktop.DBus");
            EXPECT_EQ(seen->signature, "s");
        }
    }
}

TEST_F(BusMatchTest, TheBusRefusingARuleIsAnError) {
    // The bus must refuse both the rule with an apostrophe and the removal of a rule that was
    // never added. Both must come back as errors with text, and a good rule afterwards must still
    // be accepted.
    const base::MaybeError malformed = conn_->AddMatch({{"member", "it's"}});
    ASSERT_NE(malformed, std::nullopt);
    EXPECT_THAT(malformed->Text(), Not(IsEmpty()));
    const base::MaybeError unknown = conn_->RemoveMatch({{"member", "NeverAdded"}});
    ASSERT_NE(unknown, std::nullopt);
    EXPECT_THAT(unknown->Text(), Not(IsEmpty()));
    EXPECT_EQ(conn_->AddMatch({{"member", "Fine"}}), std::nullopt);
}

// ---- sd-bus's own answers ----

TEST_F(BusCallTest, OtherPeersGetTheStandardAnswersAndSinksSeeNoCalls) {
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    struct Case {
        const char* interface;
        const char* member;
        bool ok;
    };
    for (const Case& c : {Case{"org.freedesktop.DBus.Peer", "Ping", true},
                          Case{"org.example.Nothing", "Do", false}}) {
        SCOPED_TRACE(c.member);
        std::string error_name;
        const int r = service_->peer().Run([&](sd_bus* b) {
            // Bounds the call to the hang guard in microseconds instead of sd-bus's default
            // timeout.
            sd_bus_set_method_call_timeout(b, kHangGuardUsec);
            sd_bus_error error = SD_BUS_ERROR_NULL;
            // Calls conn_ at a path it has no object for. Ping must still succeed, and an unknown
            // interface must draw a standard org.freedesktop.DBus.Error.Unknown… error.
            const int q = sd_bus_call_method(b, conn_->UniqueName().c_str(), "/org/example/Any",
                                             c.interface, c.member, &error, nullptr, "");
            error_name = error.name ? error.name : "";
            sd_bus_error_free(&error);
            return q;
        });
        if (c.ok) {
            EXPECT_GE(r, 0) << error_name;
        } else {
            EXPECT_LT(r, 0);
            EXPECT_THAT(error_name, StartsWith("org.freedesktop.DBus.Error.Unknown"));
        }
    }
    // After a round trip, the sink must be empty: incoming method calls never reach sinks, and the
    // connection must still be live.
    ASSERT_TRUE(RoundTrip(*conn_, service_->unique_name()));
    EXPECT_THAT(Drain(sink), IsEmpty());
    EXPECT_FALSE(conn_->context().Err());
}

// ---- signals ----

class BusSignalTest : public BusCallTest {
  protected:
    void SetUp() override {
        BusCallTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Subscribes conn_ to every signal of the service's signal interface before each test.
        ASSERT_EQ(conn_->AddMatch({{"interface", kSignalInterface}}), std::nullopt);
    }

    // Returns once conn_ has handled every signal the service emitted so far.
    ::testing::AssertionResult Delivered() { return RoundTrip(*conn_, service_->unique_name()); }
};

TEST_F(BusSignalTest, EverySinkGetsEverySignalFilledIn) {
    std::vector<SignalSink> distinct;
    for (int i = 0; i < 3; ++i) {
        // Three sinks registered one after another must each get all five signals, in the order
        // they were emitted.
        distinct.emplace_back(kSignalSinkCapacity);
        conn_->RegisterSink(distinct.back());
    }
    for (int i = 0; i < 5; ++i) {
        const std::string text = "/item/" + std::to_string(i);
        // The same text as a string and as a path, then the index as a uint32.
        ASSERT_GE(service_->Emit("Changed", "sou", text.c_str(), text.c_str(), i), 0);
    }
    ASSERT_TRUE(Delivered());
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        SCOPED_TRACE("sink " + std::to_string(k));
        const std::vector<Signal> got = Drain(distinct[k]);
        ASSERT_EQ(got.size(), 5u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string text = "/item/" + std::to_string(i);
            EXPECT_EQ(got[i].sender, service_->unique_name());
            EXPECT_EQ(got[i].path, kSignalPath);
            EXPECT_EQ(got[i].name, "org.example.Signals.Changed");
            EXPECT_THAT(got[i].body, ElementsAre(Value::String(text), Value::ObjectPath(text),
                                                 Value::Uint32(static_cast<std::uint32_t>(i))));
        }
    }
}

// The daemon's sinks hold 16 and its reader may be busy for a while; nothing
// may be lost or reordered meanwhile, and the connection must not stall.
TEST_F(BusSignalTest, ABurstIntoASlowReaderArrivesCompleteAndInOrder) {
    constexpr std::uint32_t kBurst = 10000;
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    // All 10000 signals go out from the peer's thread in one Run before anyone reads the sink. The
    // first failing emit stops the loop, and its negative result fails the assert.
    ASSERT_GE(service_->peer().Run([&](sd_bus* b) {
        for (std::uint32_t i = 0; i < kBurst; ++i) {
            const int r = sd_bus_emit_signal(b, kSignalPath, kSignalInterface, "Tick", "u", i);
            if (r < 0) {
                return r;
            }
        }
        return 0;
    }),
              0);
    // Nobody has read yet: every signal waits in the sink, far past its capacity,
    // and calls still get through.
    if (::testing::AssertionResult delivered = Delivered(); !delivered) {
        // Frees an I/O thread stuck on the full sink, so the teardown can join it.
        sink.Close();
        FAIL() << delivered.message();
    }
    std::uint32_t expected = 0;
    // Each Tick must carry the next index, so a lost or swapped signal shows at its position.
    for (const Signal& s : Drain(sink)) {
        ASSERT_EQ(s.name, "org.example.Signals.Tick");
        ASSERT_THAT(s.body, ElementsAre(Value::Uint32(expected))) << "lost or reordered";
        ++expected;
    }
    EXPECT_EQ(expected, kBurst);
}

TEST_F(BusSignalTest, AnUnregisteredSinkGetsNothingMoreAndStaysOpen) {
    const SignalSink leaving(kSignalSinkCapacity);
    const SignalSink staying(kSignalSinkCapacity);
    conn_->RegisterSink(leaving);
    conn_->RegisterSink(staying);
    // Before reaches both sinks; After is emitted only once leaving has been unregistered.
    ASSERT_GE(service_->Emit("Before", ""), 0);
    ASSERT_TRUE(Delivered());
    conn_->UnregisterSink(leaving);
    ASSERT_GE(service_->Emit("After", ""), 0);
    ASSERT_TRUE(Delivered());

    const std::vector<Signal> left = Drain(leaving);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "org.example.Signals.Before");
    // Unregistering detaches the sink without closing it; what it got before stays readable.
    EXPECT_FALSE(leaving.Closed());
    const std::vector<Signal> stayed = Drain(staying);
    ASSERT_EQ(stayed.size(), 2u);
    EXPECT_EQ(stayed[1].name, "org.example.Signals.After");

    // Unregistering one that was never registered changes nothing.
    conn_->UnregisterSink(SignalSink(1));
    // A sink that was never registered was just unregistered. Again must still reach staying, and
    // leaving must stay empty.
    ASSERT_GE(service_->Emit("Again", ""), 0);
    ASSERT_TRUE(Delivered());
    EXPECT_EQ(Drain(staying).size(), 1u);
    EXPECT_THAT(Drain(leaving), IsEmpty());
}

TEST_F(BusSignalTest, AUnixFdInASignalIsOwnedByItsValue) {
    // The monitor lives in this process and gets a copy of the descriptor too,
    // which it frees on its own thread whenever it likes.
    monitor_.reset();
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    // Counted after the sink exists and before any pipe is open.
    const std::size_t before = OpenDescriptors();
    {
        const auto pipe = PipeHolding("handed over");
        ASSERT_NE(pipe, nullptr);
        // The pipe's read end closes when `pipe` leaves the block, so afterwards only the copy
        // conn_ received remains.
        ASSERT_GE(service_->Emit("Handed", "h", pipe->Get()), 0);
    }
    ASSERT_TRUE(Delivered());  // sd-bus has freed the message and its own copy by now
    {
        std::vector<Signal> got = Drain(sink);
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].body.size(), 1u);
        const UnixFd* fd = got[0].body[0].fd();
        ASSERT_NE(fd, nullptr);
        ASSERT_TRUE(fd->Valid());
        EXPECT_TRUE(CloseOnExec(fd->Get()));
        // Exactly one more than before: the descriptor held by the received value.
        EXPECT_EQ(OpenDescriptors(), before + 1);
        EXPECT_EQ(ReadAll(fd->Get()), "handed over");
    }
    // Dropping the signals closed that descriptor.
    EXPECT_EQ(OpenDescriptors(), before);
}

// Signals of any shape, expected or not, and those sent to us alone, arrive as
// they were sent and leave the connection working.
TEST_F(BusSignalTest, SignalsOfAnyShapeArriveIntact) {
    const SignalSink sink(kSignalSinkCapacity);
    conn_->RegisterSink(sink);
    ASSERT_GE(service_->peer().Run([&](sd_bus* b) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(b, &m, kSignalPath, kSignalInterface, "Odd");
        if (r >= 0) {
            // The arguments follow the signature in order: y 1, n -2, t 3, q 4, x -5, d 6.5, g,
            // then v as "o" "/v". a{ya(sv)} holds one entry with key 7 and one struct ("k", v "b"
            // true), and aa{sv} has 0 elements. The 64-bit values are cast because varargs are
            // read at the size of their type.
            r = sd_bus_message_append(
                m, "yntqxdgva{ya(sv)}aa{sv}", 1, -2, static_cast<std::uint64_t>(3), 4,
                static_cast<std::int64_t>(-5), 6.5, "a{sv}", "o", "/v", 1, 7, 1, "k", "b", 1, 0);
        }
        if (r >= 0) {
            r = sd_bus_send(b, m, nullptr);
        }
        sd_bus_message_unref(m);
        if (r >= 0) {
            // Addressed to us only: no match rule is needed for it.
            m = nullptr;
            r = sd_bus_message_new_signal(b, &m, "/direct", "org.example.Direct", "Poke");
            if (r >= 0) {
                // A destination makes this signal reach conn_ alone.
                r = sd_bus_message_set_destination(m, conn_->UniqueName().c_str());
            }
            if (r >= 0) {
                r = sd_bus_send(b, m, nullptr);
            }
            sd_bus_message_unref(m);
        }
        return r;
    }),
              0);
    ASSERT_TRUE(Delivered());
    const std::vector<Signal> got = Drain(sink);
    // Odd comes first and Poke second, in the order they were sent.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "org.example.Signals.Odd");
    EXPECT_THAT(
        got[0].body,
        ElementsAre(
            Value::Byte(1), Value::Int16(-2), Value::Uint64(3), Value::Uint16(4), Value::Int64(-5),
            Value::Double(6.5), Value::Signature("a{sv}"), Value::Variant(Value::ObjectPath("/v")),
            Value::Array("{ya(sv)}",
                         {Value::DictEntry(
                             Value::Byte(7),
                             Value::Array("(sv)", {Value::Struct(
                                                      {Value::String("k"),
                                                       Value::Variant(Value::Boolean(true))})}))}),
            Value::Array("a{sv}", {})));
    EXPECT_EQ(got[1].name, "org.example.Direct.Poke");
    EXPECT_EQ(got[1].path, "/direct");
    EXPECT_THAT(got[1].body, IsEmpty());
    EXPECT_FALSE(conn_->context().Err());
}

// ---- the end of a connection ----

struct EndCase {
    const char* name;
    bool kill_bus;  // else Close()
    const char* error;
};

// End() either kills the session bus or calls Close, and each instance expects the matching error
// text.
class BusEndTest : public BusSignalTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void End() {
        if (GetParam().kill_bus) {
            session().Kill();
        } else {
            conn_->Close();
        }
    }
};

TEST_P(BusEndTest, PendingAndLaterCallsFailSinksCloseAndTheContextEnds) {
    const char* const error = GetParam().error;
    const SignalSink first(kSignalSinkCapacity);
    const SignalSink second(kSignalSinkCapacity);
    conn_->RegisterSink(first);
    conn_->RegisterSink(second);
    ASSERT_GE(service_->Emit("Queued", "u", 1u), 0);
    ASSERT_GE(service_->Emit("Queued", "u", 2u), 0);
    ASSERT_TRUE(Delivered());
    // Copied before the end; it must fire even though it was taken from the live connection.
    const base::Context ctx = conn_->context();
    // A Hold call that is still pending when the connection ends.
    auto pending = std::async(std::launch::async,
                              [&] { return conn_->Call(HangGuardContext(), ServiceCall("Hold")); });
    ASSERT_TRUE(service_->WaitHeld(1));

    End();

    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ErrorText(pending.get()), error);
    // The context copied earlier must end, and so must the connection's current one.
    ASSERT_TRUE(ctx.Done().WaitFor(kHangGuard));
    EXPECT_TRUE(conn_->context().Done().Fired());
    for (const SignalSink* sink : {&first, &second}) {
        EXPECT_TRUE(sink->Closed());
        // What was delivered before the end is still there to read.
        for (std::uint32_t i : {1u, 2u}) {
            const std::optional<Signal> s = Next(*sink);
            ASSERT_TRUE(s);
            EXPECT_THAT(s->body, ElementsAre(Value::Uint32(i)));
        }
        // Closed and drained, so Next returns nullopt at once.
        EXPECT_EQ(Next(*sink), std::nullopt);
    }

    // Later calls fail at once, whatever their kind.
    EXPECT_EQ(ErrorText(conn_->Call(ServiceCall("Echo"))), error);
    EXPECT_EQ(ErrorText(conn_->GetProperty(kServiceName, kServicePath, "org.example.Lamp.Label")),
              error);
    EXPECT_EQ(ErrorText(conn_->AddMatch({})), error);
    EXPECT_EQ(ErrorText(conn_->RemoveMatch({})), error);
    const SignalSink late(kSignalSinkCapacity);
    // A sink registered after the end is closed at once.
    conn_->RegisterSink(late);
    EXPECT_TRUE(late.Closed());
    // A later Close must not replace the reason the connection first ended with.
    conn_->Close();
    EXPECT_EQ(ErrorText(conn_->Call(ServiceCall("Echo"))), error) << "the reason changed";
}

// Empty prefix; each instance is named after its case, BusKilled or Closed.
INSTANTIATE_TEST_SUITE_P(, BusEndTest,
                         ::testing::Values(EndCase{"BusKilled", true, kConnectionLost},
                                           EndCase{"Closed", false, kClosedByUser}),
                         [](const auto& info) { return std::string(info.param.name); });

using BusCloseTest = BusSignalTest;

TEST_F(BusCloseTest, CloseIsIdempotentAndSafeFromTwoThreadsAtOnce) {
    auto pending = std::async(std::launch::async,
                              [&] { return conn_->Call(HangGuardContext(), ServiceCall("Hold")); });
    ASSERT_TRUE(service_->WaitHeld(1));
    // Both closers block on go, so Fire releases them together and the two Close calls race.
    base::Event go;
    auto closer = [&] {
        go.Wait();
        conn_->Close();
    };
    auto a = std::async(std::launch::async, closer);
    auto b = std::async(std::launch::async, closer);
    go.Fire();
    ASSERT_EQ(a.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(pending.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(ErrorText(pending.get()), kClosedByUser);
    // A third Close, after both have returned, must return too.
    conn_->Close();
    EXPECT_TRUE(conn_->context().Done().Fired());
}

// Whichever way a connection ends, it takes its thread and descriptors along
// and the bus sees it go.
TEST_F(BusCloseTest, NoThreadOrDescriptorOutlivesAConnection) {
    enum class How { kClose, kDestroy, kBusGone };
    struct Case {
        const char* name;
        How how;
    };
    StartProcessHelperThreads();
    for (const Case& c : {Case{"closed, then destroyed", How::kClose},
                          Case{"destroyed without Close", How::kDestroy},
                          Case{"bus gone, then destroyed", How::kBusGone}}) {
        SCOPED_TRACE(c.name);
        // The bus-gone case kills a private bus, so the fixture's session bus, which the monitor
        // and service use, stays up.
        std::unique_ptr<sim::TestBus> own_bus;
        if (c.how == How::kBusGone) {
            std::string error;
            own_bus = sim::TestBus::Start(sim::TestBus::Kind::Session, &error);
            ASSERT_NE(own_bus, nullptr) << error;
        }
        // Counted after the private bus starts, so whatever it holds isn't counted against the
        // connection.
        const std::size_t fds = OpenDescriptors();
        const std::set<std::string> threads = ThreadIds();
        auto conn = Connection::Open(own_bus ? own_bus->address() : session().address());
        ASSERT_TRUE(conn) << conn.error().Text();
        const std::string name = (*conn)->UniqueName();
        const base::Context ctx = (*conn)->context();
        const SignalSink sink(kSignalSinkCapacity);
        (*conn)->RegisterSink(sink);
        if (!own_bus) {
            // On the fixture's bus the connection also gets a match and passes a descriptor
            // through Echo, so their cleanup is checked too.
            ASSERT_EQ((*conn)->AddMatch({{"interface", kSignalInterface}}), std::nullopt);
            const auto fd = PipeHolding("x");
            ASSERT_TRUE((*conn)->Call(ServiceCall("Echo", {Value::Fd(fd)})));
        }
        // At least one new thread must exist; otherwise the later check that none remain would
        // prove nothing.
        EXPECT_THAT(ThreadsSince(threads), Not(IsEmpty())) << "no I/O thread";

        switch (c.how) {
            case How::kClose:
                (*conn)->Close();
                EXPECT_TRUE(NoThreadSince(threads)) << "Close left the I/O thread running";
                break;
            case How::kBusGone:
                own_bus->Kill();
                ASSERT_TRUE(ctx.Done().WaitFor(kHangGuard));
                break;
            case How::kDestroy:
                break;
        }
        // Drops the connection; its context and sink must be ended and its thread gone.
        conn->reset();
        EXPECT_TRUE(ctx.Done().Fired());
        EXPECT_TRUE(sink.Closed());
        EXPECT_TRUE(NoThreadSince(threads));
        own_bus.reset();
        // The monitor and the service got copies of the echoed descriptor. Settle waits until they
        // have handled those messages before descriptors are compared.
        ASSERT_TRUE(Settle());
        EXPECT_EQ(OpenDescriptors(), fds);

        if (c.how != How::kBusGone) {
            // The bus announces the name once when it comes and once when it goes.
            int changes = 0;
            EXPECT_TRUE(monitor_->WaitFor(
                [&](const BusMessage& m) {
                    // && short-circuits, so changes grows only for messages about this name; the
                    // second one announces that the name is gone.
                    return m.member == "NameOwnerChanged" && m.arg0 == name && ++changes == 2;
                },
                kHangGuard))
                << "the bus did not see " << name << " go";
        }
    }
}

// ---- many threads on one connection ----

// Callers, match changes and sink changes all at once while signals pour in,
// then a Close in the middle of it all. Mainly for the thread sanitizer.
TEST_F(BusSignalTest, ThreadsShareOneConnectionUntilItCloses) {
    // Rounds each worker runs before it fires its event; the main thread closes only after every
    // worker has done that many.
    constexpr int kWarmRounds = 20;
    std::string error;
    auto emitter = sim::TestPeer::Start(session().address(), &error);
    ASSERT_NE(emitter, nullptr) << error;
    const SignalSink steady(kSignalSinkCapacity);
    conn_->RegisterSink(steady);

    std::atomic<bool> stop{false};
    std::mutex errors_mu;
    std::vector<std::string> errors;
    auto record = [&](const std::string& text) {
        std::lock_guard lock(errors_mu);
        errors.push_back(text);
    };
    std::vector<base::Event> warm;
    std::vector<std::thread> workers;
    auto worker = [&](std::function<base::MaybeError(int)> round) {
        warm.emplace_back();
        // The event is captured by value, not by reference into `warm`, whose later emplace_back
        // calls can move its elements.
        workers.emplace_back([&, round, ready = warm.back()] {
            for (int i = 0; !stop; ++i) {
                if (base::MaybeError err = round(i)) {
                    record(err->Text());
                    return;
                }
                // Fires after round 20, the 21st round since i starts at 0.
                if (i == kWarmRounds) {
                    ready.Fire();
                }
            }
            ready.Fire();
        });
    };
    for (int t = 0; t < 3; ++t) {
        worker([&, t](int i) -> base::MaybeError {
            // Text such as "2/7" for thread 2's round 7, unique to this call, so a reply delivered
            // to the wrong caller shows.
            const std::string text = std::to_string(t) + "/" + std::to_string(i);
            const auto reply =
                conn_->Call(HangGuardContext(), ServiceCall("Echo", {Value::String(text)}));
            if (!reply) {
                return reply.error();
            }
            if (reply->size() != 1 || !(*reply)[0].string() || *(*reply)[0].string() != text) {
                return base::Error("wrong reply for " + text);
            }
            return std::nullopt;
        });
    }
    worker([&](int i) -> base::MaybeError {
        // Cycles through four members, M0 to M3, adding and then removing each rule.
        const std::vector<MatchOption> rule = {{"member", "M" + std::to_string(i % 4)}};
        if (base::MaybeError err = conn_->AddMatch(rule)) {
            return err;
        }
        return conn_->RemoveMatch(rule);
    });
    worker([&](int) -> base::MaybeError {
        // A sink that lives for one round: registered, unregistered at once, then drained.
        const SignalSink sink(kSignalSinkCapacity);
        conn_->RegisterSink(sink);
        conn_->UnregisterSink(sink);
        Drain(sink);
        return std::nullopt;
    });
    // Batches of signals, each followed by a Ping of our connection: the Ping
    // returns once our I/O thread has worked through the batch, so the flood
    // never outruns it and replies don't queue behind an ever longer backlog.
    std::thread signals([&] {
        const std::string target = conn_->UniqueName();
        while (!stop) {
            emitter->Run([&](sd_bus* b) {
                for (std::uint32_t i = 0; i < 50; ++i) {
                    sd_bus_emit_signal(b, kSignalPath, kSignalInterface, "Tick", "u", i);
                }
                sd_bus_set_method_call_timeout(b, kHangGuardUsec);
                sd_bus_call_method(b, target.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                   nullptr, nullptr, "");
            });
        }
    });
    std::thread reader([&] {
        // Reads until the sink is closed and drained; 10 s with nothing arriving also ends the
        // loop.
        while (Next(steady)) {
        }
    });

    for (const base::Event& e : warm) {
        EXPECT_TRUE(e.WaitFor(kHangGuard));
    }
    // Close comes before stop, so the workers are still busy when it lands; their next call fails,
    // and they record the error and return.
    conn_->Close();
    stop = true;
    for (std::thread& t : workers) {
        t.join();
    }
    signals.join();
    reader.join();  // ends because Close closed the sink
    // Every recorded error must be the close reason; a crossed reply or any other error fails.
    for (const std::string& e : errors) {
        EXPECT_EQ(e, kClosedByUser);
    }
}

}  // namespace
}  // namespace bus
