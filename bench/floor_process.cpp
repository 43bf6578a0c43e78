/*
 * Runs the floor listener as a child process and collects its timestamped status reports. Start
 * spawns it with one end of a socket pair as descriptor 3, and the first packet it sends is its
 * unique name. A receiver thread then stamps each later one-byte packet and appends it under mu_.
 * WaitForReports and report read that list. The destructor kills the child, which ends the
 * thread's recv so the thread can be joined.
 */
#include "bench/floor_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// The listener connects and adds one rule; anything longer means it is stuck.
constexpr int kReadyTimeoutMs = 10000;
// Room for the longest unique name a bus hands out.
constexpr size_t kNameBuffer = 256;

std::string Errno(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

}  // namespace

std::unique_ptr<FloorProcess> FloorProcess::Start(const std::string& binary,
                                                  const std::string& session_address,
                                                  std::string* error) {
    int fds[2];
    // SEQPACKET keeps packet boundaries, so the name arrives in one recv and each status byte
    // arrives as its own packet. CLOEXEC keeps the parent's end out of the listener.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        *error = Errno("socketpair", errno);
        return nullptr;
    }
    // The listener's end becomes its descriptor 3; dup2 clears close-on-exec on that copy only.
    constexpr int kChildFd = 3;
    const std::string fd_arg = std::to_string(kChildFd);
    const std::string address = "DBUS_SESSION_BUS_ADDRESS=" + session_address;
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(fd_arg.c_str()), nullptr};
    // The listener's whole environment is this one variable, the bus address it connects to.
    char* envp[] = {const_cast<char*>(address.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error number instead of setting errno, hence `r` is passed on.
    if (r != 0) {
        ::close(fds[0]);
        *error = Errno("spawn " + binary, r);
        return nullptr;
    }

    pollfd ready = {.fd = fds[0], .events = POLLIN, .revents = 0};
    char name[kNameBuffer];
    ssize_t n = -1;
    // On a timeout n stays −1, so a timeout and a closed socket (recv returning 0) both take the
    // failure path.
    if (poll(&ready, 1, kReadyTimeoutMs) == 1) {
        n = recv(fds[0], name, sizeof name, 0);
    }
    // The child is killed and reaped so that no zombie outlives a failed start.
    if (n <= 0) {
        *error = "the floor listener did not report ready";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        return nullptr;
    }
    std::unique_ptr<FloorProcess> floor(
        new FloorProcess(pid, fds[0], std::string(name, static_cast<size_t>(n))));
    // The thread holds a raw pointer. It stays valid because the destructor joins the thread
    // before the object goes away.
    floor->receiver_ = std::thread([f = floor.get()] { f->ReceiveMain(); });
    return floor;
}

FloorProcess::FloorProcess(pid_t pid, int fd, std::string unique_name)
    : pid_(pid), fd_(fd), unique_name_(std::move(unique_name)) {}

// fd_ is closed only after the join, so the thread never reads a closed or reused descriptor.
FloorProcess::~FloorProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The listener's end is closed with it, which ends the receiver's recv.
    receiver_.join();
    ::close(fd_);
}

void FloorProcess::ReceiveMain() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = recv(fd_, &byte, 1, 0);
        // The stamp is taken before the lock, so contention with waiters does not delay the
        // arrival time.
        const Clock::time_point at = Clock::now();
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the listener's end has closed. Any other error also ends the thread.
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mu_);
        reports_.push_back({at, byte});
        cv_.notify_all();
    }
    // A waiter gives up at once rather than at its timeout.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool FloorProcess::WaitForReports(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is checked before any wait, so reports already in hand return at once. If the
    // listener closes with fewer than n, the result is false.
    cv_.wait_for(lock, timeout, [&] { return closed_ || reports_.size() >= n; });
    return reports_.size() >= n;
}

FloorProcess::Report FloorProcess::report(size_t n) const {
    std::lock_guard lock(mu_);
    // at throws std::out_of_range for an index past the reports received.
    return reports_.at(n);
}

}  // namespace bench
