#include "sim/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

extern char** environ;

namespace sim {
namespace {

std::string Errno(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

int StatusOf(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return 128 + WTERMSIG(wait_status);
}

}  // namespace

std::unique_ptr<DaemonProcess> DaemonProcess::Start(
    const std::string& binary, const std::map<std::string, std::string>& environment, LineSink sink,
    std::string* error) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (!environment.contains(entry.substr(0, entry.find('=')))) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : environment) {
        env.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
        *error = Errno("pipe", errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        *error = Errno(("start " + binary).c_str(), spawned);
        return nullptr;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        const int saved = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(pipe_fds[0]);
        *error = Errno("pidfd_open", saved);
        return nullptr;
    }
    std::unique_ptr<DaemonProcess> process(
        new DaemonProcess(pid, pidfd, pipe_fds[0], std::move(sink)));
    process->reader_ = std::thread([p = process.get()] { p->ReadMain(); });
    return process;
}

DaemonProcess::DaemonProcess(pid_t pid, int pidfd, int stderr_fd, LineSink sink)
    : pid_(pid), pidfd_(pidfd), stderr_fd_(stderr_fd), sink_(std::move(sink)) {}

DaemonProcess::~DaemonProcess() {
    if (!exit_status()) {
        Signal(SIGKILL);
        WaitExit(std::chrono::milliseconds::max());
    }
    reader_.join();
    close(stderr_fd_);
    close(pidfd_);
}

bool DaemonProcess::Signal(int signal) {
    std::lock_guard lock(mu_);
    if (exit_status_) {
        return false;
    }
    // Through the pidfd, so a reaped and reused process id can never be hit.
    return syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (std::optional<int> status = exit_status()) {
        return status;
    }
    pollfd pfd{.fd = pidfd_, .events = POLLIN, .revents = 0};
    const int wait_ms =
        timeout == std::chrono::milliseconds::max() ? -1 : static_cast<int>(timeout.count());
    int ready;
    do {
        ready = poll(&pfd, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return std::nullopt;
    }
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, 0) != pid_) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    exit_status_ = StatusOf(wait_status);
    return exit_status_;
}

std::optional<int> DaemonProcess::exit_status() const {
    std::lock_guard lock(mu_);
    return exit_status_;
}

bool DaemonProcess::WaitForLine(std::string_view text, size_t* cursor,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (size_t i = *cursor; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos) {
                *cursor = i + 1;
                return true;
            }
        }
        if (stderr_closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

void DaemonProcess::ReadMain() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            sink_(line);
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
            cv_.notify_all();
        }
    }
    if (!pending.empty()) {
        sink_(pending);
    }
    std::lock_guard lock(mu_);
    if (!pending.empty()) {
        lines_.push_back(std::move(pending));
    }
    stderr_closed_ = true;
    cv_.notify_all();
}

}  // namespace sim
