#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

// The daemon binary running as a child process, as a user would run it: no arguments,
// exactly the environment it is given, stdin from /dev/null, and its stdout and stderr
// collected line by line by a reader thread of its own.
class DaemonProcess {
  public:
    // Called on the reader thread with each stderr line as it completes, without its line
    // feed; for showing the log live.
    using LineSink = std::function<void(const std::string&)>;

    // Starts `binary` with `environment` ("NAME=value" entries and nothing else). nullptr
    // and the reason in *error on failure.
    static std::unique_ptr<DaemonProcess> Start(const std::string& binary,
                                                const std::vector<std::string>& environment,
                                                std::string* error, LineSink sink = nullptr);

    // Kills the process if it still runs, reaps it and joins the reader.
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Every line written to stderr so far, without its line feed.
    std::vector<std::string> Lines() const;
    // Everything written to stdout so far.
    std::string Stdout() const;

    // The log messages so far: each stamped stderr line without its time stamp, with the
    // unstamped lines that follow it joined on by line feeds, as the daemon logged them.
    std::vector<std::string> Messages() const;

    // Waits until the log message with index `from` or a later one equals `message`, and
    // returns that message's index; nullopt after `timeout` or once stderr has closed
    // without it.
    std::optional<size_t> WaitForMessage(std::string_view message,
                                         std::chrono::milliseconds timeout, size_t from = 0) const;
    // The same for a message that matches `pattern` as a whole.
    std::optional<size_t> WaitForMessage(const std::regex& pattern,
                                         std::chrono::milliseconds timeout, size_t from = 0) const;
    // The same for a message that `match` accepts.
    std::optional<size_t> WaitForMessageWhere(const std::function<bool(const std::string&)>& match,
                                              std::chrono::milliseconds timeout,
                                              size_t from = 0) const;

    // Sends `signal` to the process; false if it could not be sent.
    bool Signal(int signal) const;

    // Waits until the process has ended and returns its wait status (as waitpid gives it),
    // then waits for the reader to see the end of both pipes; nullopt after `timeout`.
    // Once it has returned a status, it returns the same status again at once.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  private:
    DaemonProcess(pid_t pid, int pidfd, int out_fd, int err_fd, int stop_fd, LineSink sink);
    void ReaderMain();
    // Takes the complete lines out of *unfinished, and at the end what is left as well.
    static std::vector<std::string> TakeLines(std::string* unfinished, bool at_end);
    // Hands `lines` to the sink, then to the waiters.
    void Publish(std::vector<std::string> lines, bool pipes_closed);

    const pid_t pid_;
    const int pidfd_;
    const int out_fd_;
    const int err_fd_;
    const int stop_fd_;  // an eventfd that makes the reader give up before the end
    const LineSink sink_;
    std::optional<int> status_;  // only touched by the thread that owns the object

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string out_;                 // guarded by mu_
    std::vector<std::string> lines_;  // guarded by mu_
    bool pipes_closed_ = false;       // guarded by mu_

    std::thread reader_;
};

// "exit status N" or "killed by signal N (NAME)", for readable failures.
std::string DescribeWaitStatus(int status);
// The exit status, or 128 plus the number of the signal that ended the process, as a shell
// reports it.
int ShellExitCode(int status);

// The message of a log line, or nullopt when the line does not begin with the time stamp
// "YYYY/MM/DD HH:MM:SS ".
std::optional<std::string> StampedMessage(const std::string& line);

}  // namespace sim
