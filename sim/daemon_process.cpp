/*
 * Start creates two pipes, spawns the binary with only the given environment, opens a pidfd and an
 * eventfd, and starts ReaderMain. ReaderMain polls both pipes: stdout is appended to out_, and
 * stderr is cut into lines by TakeLines. Publish passes those lines first to the sink, then into
 * lines_ under mu_, and notifies cv_. WaitForMessageWhere and WaitExit wait on cv_. Messages and
 * the waiters rebuild the messages from lines_ with JoinMessages on every call. WaitExit reaps the
 * child through the pidfd and records status_, and the destructor kills the child only when
 * status_ is still empty.
 */
#include "sim/daemon_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

std::string Errno(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

void CloseIfOpen(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

// The milliseconds left until `deadline`, for poll.
int MillisecondsUntil(Clock::time_point deadline) {
    // The remaining time is rounded up, so 1.2 ms left becomes 2 ms and poll does not time out
    // early; a deadline already passed gives 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<DaemonProcess> DaemonProcess::Start(const std::string& binary,
                                                    const std::vector<std::string>& environment,
                                                    std::string* error, LineSink sink) {
    // The -1 starting values let the cleanup below close only the ends that were created.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        *error = Errno("pipe", errno);
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            CloseIfOpen(fd);
        }
        return nullptr;
    }

    // Only the program name is passed, so the daemon runs with no arguments. posix_spawn takes
    // char*, and the strings outlive the call.
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copies, so only these two ends reach the daemon.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    int r = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself rather than setting errno, so r is what gets
    // reported.
    if (r != 0) {
        *error = Errno("spawn " + binary, r);
        ::close(out[0]);
        ::close(err[0]);
        return nullptr;
    }

    // A pidfd lets WaitExit wait with a timeout without polling waitpid.
    // Through syscall: glibc 2.36's <sys/pidfd.h> lacks the C linkage for C++.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (pidfd < 0 || stop_fd < 0) {
        *error = Errno("pidfd_open or eventfd", errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        for (int fd : {pidfd, stop_fd, out[0], err[0]}) {
            CloseIfOpen(fd);
        }
        return nullptr;
    }
    std::unique_ptr<DaemonProcess> process(
        new DaemonProcess(pid, pidfd, out[0], err[0], stop_fd, std::move(sink)));
    process->reader_ = std::thread([p = process.get()] { p->ReaderMain(); });
    return process;
}

DaemonProcess::DaemonProcess(pid_t pid, int pidfd, int out_fd, int err_fd, int stop_fd,
                             LineSink sink)
    : pid_(pid),
      pidfd_(pidfd),
      out_fd_(out_fd),
      err_fd_(err_fd),
      stop_fd_(stop_fd),
      sink_(std::move(sink)) {}

DaemonProcess::~DaemonProcess() {
    // status_ is set only after WaitExit has reaped the child. Otherwise the child may still run
    // or be unreaped, so it is killed and waited for.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // The pipes end with the process; the stop only matters if something else inherited them.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
    // The reader is joined before the descriptors are closed, so it never polls a closed
    // descriptor.
    reader_.join();
    for (int fd : {pidfd_, out_fd_, err_fd_, stop_fd_}) {
        ::close(fd);
    }
}

void DaemonProcess::ReaderMain() {
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    char buffer[4096];
    std::string unfinished;  // the start of a stderr line whose line feed has not come yet
    // A pipe that has reached its end gets fd -1, which poll ignores; the loop ends once both
    // pipes have done so.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The stop is checked before any read, so data still in the pipes is dropped once the stop
        // has been signalled.
        if (fds[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fds[i].fd = -1;  // end of file (or a broken pipe): nothing more comes
            } else if (i == 0) {
                std::lock_guard lock(mu_);
                out_.append(buffer, static_cast<size_t>(n));
            } else {
                unfinished.append(buffer, static_cast<size_t>(n));
                // false keeps a partial last line in unfinished until its line feed arrives.
                Publish(TakeLines(&unfinished, false), false);
            }
        }
        cv_.notify_all();
    }
    // This runs after end of file, a stop or a poll error. It publishes any partial line and sets
    // pipes_closed_, which ends the waits in WaitForMessageWhere and WaitExit.
    Publish(TakeLines(&unfinished, true), true);
}

std::vector<std::string> DaemonProcess::TakeLines(std::string* unfinished, bool at_end) {
    std::vector<std::string> lines;
    size_t start = 0;
    // For example, "a\nb\nc" yields "a" and "b" and leaves "c"; with at_end, "c" is returned as
    // well. "\n\n" yields two empty lines.
    for (size_t end; (end = unfinished->find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(unfinished->substr(start, end - start));
    }
    unfinished->erase(0, start);
    if (at_end && !unfinished->empty()) {
        lines.push_back(std::move(*unfinished));
        unfinished->clear();
    }
    return lines;
}

void DaemonProcess::Publish(std::vector<std::string> lines, bool pipes_closed) {
    // The sink sees a line before any waiter can, so that what a waiter does next is shown
    // after the line it waited for. Outside the lock: a slow sink holds up no reader.
    if (sink_) {
        for (const std::string& line : lines) {
            sink_(line);
        }
    }
    {
        std::lock_guard lock(mu_);
        lines_.insert(lines_.end(), std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.end()));
        // The flag only ever goes from false to true.
        pipes_closed_ = pipes_closed_ || pipes_closed;
    }
    cv_.notify_all();
}

std::vector<std::string> DaemonProcess::Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string DaemonProcess::Stdout() const {
    std::lock_guard lock(mu_);
    return out_;
}

namespace {

std::vector<std::string> JoinMessages(const std::vector<std::string>& lines) {
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
        // A stamped line followed by unstamped lines becomes one message. Unstamped lines before
        // any stamped one are joined into a single first message.
        if (std::optional<std::string> message = StampedMessage(line)) {
            messages.push_back(std::move(*message));
        } else if (!messages.empty()) {
            messages.back() += "\n" + line;
        } else {
            messages.push_back(line);
        }
    }
    return messages;
}

}  // namespace

std::vector<std::string> DaemonProcess::Messages() const {
    return JoinMessages(Lines());
}

std::optional<size_t> DaemonProcess::WaitForMessage(std::string_view message,
                                                    std::chrono::milliseconds timeout,
                                                    size_t from) const {
    return WaitForMessageWhere([message](const std::string& m) { return m == message; }, timeout,
                               from);
}

std::optional<size_t> DaemonProcess::WaitForMessage(const std::regex& pattern,
                                                    std::chrono::milliseconds timeout,
                                                    size_t from) const {
    return WaitForMessageWhere(
        [&pattern](const std::string& m) { return std::regex_match(m, pattern); }, timeout, from);
}

std::optional<size_t> DaemonProcess::WaitForMessageWhere(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout,
    size_t from) const {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (true) {
        std::vector<std::string> messages = JoinMessages(lines_);
        for (size_t i = from; i < messages.size(); ++i) {
            if (match(messages[i])) {
                return i;
            }
        }
        // Once the pipes are closed no more lines can come, so the code takes one last look
        // without waiting. A spurious wake-up simply goes round the loop and searches again.
        if (pipes_closed_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: the line may have come with the wake-up that ended the wait.
            messages = JoinMessages(lines_);
            for (size_t i = from; i < messages.size(); ++i) {
                if (match(messages[i])) {
                    return i;
                }
            }
            return std::nullopt;
        }
    }
}

bool DaemonProcess::Signal(int signal) const {
    return ::kill(pid_, signal) == 0;
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd fd = {pidfd_, POLLIN, 0};
    int r;
    // poll is retried on EINTR, and the milliseconds left are recomputed before each try.
    while ((r = ::poll(&fd, 1, MillisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    // 0 means the deadline passed. The pidfd becomes readable only once the process has ended.
    if (r <= 0) {
        return std::nullopt;
    }
    int status = 0;
    // The process has already ended, so waitpid returns at once and reaps it.
    if (::waitpid(pid_, &status, 0) != pid_) {
        return std::nullopt;
    }
    status_ = status;
    // Everything the process wrote is in the pipes by now; let the reader take it all.
    std::unique_lock lock(mu_);
    // The wait for the pipes is bounded by the same deadline; the status is returned even if the
    // pipes have not closed by then.
    cv_.wait_until(lock, deadline, [this] { return pipes_closed_; });
    return status_;
}

std::string DescribeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        // sigabbrev_np gives the name without its SIG prefix, or nullptr for an unknown number;
        // for example, 9 gives "killed by signal 9 (KILL)".
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               (name != nullptr ? name : "?") + ")";
    }
    return "wait status " + std::to_string(status);
}

int ShellExitCode(int status) {
    // For example, SIGTERM (15) gives 143, and exit status 3 gives 3.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::optional<std::string> StampedMessage(const std::string& line) {
    // The regex is compiled once. regex_match requires the whole line to fit, and group 1 is
    // everything after the stamp and its space.
    static const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::smatch match;
    if (!std::regex_match(line, match, kStamped)) {
        return std::nullopt;
    }
    return match[1].str();
}

}  // namespace sim
