#include "sim/test_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace sim {
namespace {

constexpr char kDaemon[] = "/usr/bin/dbus-daemon";
// The descriptor number, in the daemon, on which it prints its address.
constexpr int kAddressFd = 3;
// A hang guard only: a healthy daemon prints its address within milliseconds.
constexpr int kStartTimeoutMs = 10000;

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

std::string LimitsConfig(const TestBus::Limits& limits) {
    std::string text;
    if (limits.max_match_rules_per_connection) {
        text += "  <limit name=\"max_match_rules_per_connection\">" +
                std::to_string(*limits.max_match_rules_per_connection) + "</limit>\n";
    }
    return text;
}

std::string Config(TestBus::Kind kind, const std::string& socket_path,
                   const TestBus::Limits& limits) {
    const char* type = kind == TestBus::Kind::Session ? "session" : "system";
    // Mirrors the stock session bus policy, plus <allow user="*"/> so that a system-type
    // bus also takes clients of any uid. No reply_timeout: pending calls never expire.
    return std::string(
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") +
           type + R"(</type>
  <listen>unix:path=)" +
           socket_path + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
)" + LimitsConfig(limits) +
           "</busconfig>\n";
}

bool WriteFile(const std::string& path, const std::string& text, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = Errno("open " + path);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = Errno("write " + path);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

std::string ReadFile(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return text;
}

// Reads the first line the daemon writes to `fd`; an empty result with *error set if the
// daemon exits first or stays silent past the hang guard.
std::string ReadLine(int fd, std::string* error) {
    std::string out;
    while (out.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, kStartTimeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            *error = r == 0 ? "dbus-daemon printed no address" : Errno("poll");
            return {};
        }
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n == 0 ? "dbus-daemon exited before printing its address" : Errno("read");
            return {};
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out.substr(0, out.find('\n'));
}

// Starts the daemon with its address printed on the write end of `address_pipe`.
pid_t Spawn(const std::string& config_path, const std::string& log_path, int address_pipe,
            std::string* error) {
    std::vector<std::string> args = {kDaemon,
                                     "--nofork",
                                     "--nopidfile",
                                     "--nosyslog",
                                     "--config-file=" + config_path,
                                     "--print-address=" + std::to_string(kAddressFd)};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 goes first in case the pipe landed on 0 or 2 (a caller with closed stdio).
    // glibc clears close-on-exec even when the pipe already is descriptor kAddressFd.
    posix_spawn_file_actions_adddup2(&actions, address_pipe, kAddressFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Not the test's own stdout: a daemon orphaned by a crashed test would keep
    // the test runner's output pipe open and stall it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Kept for the error text when the daemon fails to start; as root it also holds a
    // harmless "Failed to set fd limit" warning.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int r = posix_spawn(&pid, kDaemon, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        *error = std::string("posix_spawn ") + kDaemon + ": " + std::strerror(r);
        return -1;
    }
    return pid;
}

}  // namespace

TestBus::TestBus(Kind kind, std::string dir)
    : kind_(kind), dir_(std::move(dir)), socket_path_(dir_ + "/bus") {}

TestBus::~TestBus() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::unique_ptr<TestBus> TestBus::Start(Kind kind, std::string* error) {
    return Start(kind, Limits{}, error);
}

std::unique_ptr<TestBus> TestBus::Start(Kind kind, const Limits& limits, std::string* error) {
    std::error_code ec;
    std::string dir = (std::filesystem::temp_directory_path(ec) / "toh-bus-XXXXXX").string();
    if (ec) {
        *error = "temp directory: " + ec.message();
        return nullptr;
    }
    if (mkdtemp(dir.data()) == nullptr) {
        *error = Errno("mkdtemp " + dir);
        return nullptr;
    }
    // From here on the destructor removes the directory, whatever fails next.
    std::unique_ptr<TestBus> bus(new TestBus(kind, std::move(dir)));
    if (bus->socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
        *error = "socket path too long: " + bus->socket_path_;
        return nullptr;
    }
    const std::string config_path = bus->dir_ + "/bus.conf";
    const std::string log_path = bus->dir_ + "/daemon.log";
    if (!WriteFile(config_path, Config(kind, bus->socket_path_, limits), error)) {
        return nullptr;
    }

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *error = Errno("pipe2");
        return nullptr;
    }
    bus->pid_ = Spawn(config_path, log_path, pipe_fds[1], error);
    close(pipe_fds[1]);
    // The daemon prints its address only once its socket listens, so no retry loop is
    // needed after this.
    if (bus->pid_ > 0) {
        bus->address_ = ReadLine(pipe_fds[0], error);
    }
    close(pipe_fds[0]);
    if (bus->address_.empty()) {
        bus->Kill();
        *error += "\n" + ReadFile(log_path);
        return nullptr;
    }
    return bus;
}

void TestBus::Kill() {
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace sim
