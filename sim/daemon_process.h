#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

// The daemon under test as a child process: its environment is ours with some variables
// replaced, its standard error is read line by line on a thread of its own.
class DaemonProcess {
  public:
    // Called on the reader thread for each line the daemon writes, without its line feed.
    using LineSink = std::function<void(const std::string&)>;

    // Starts `binary` with no arguments and with `environment` set over our own. nullptr and
    // the reason in *error on failure.
    static std::unique_ptr<DaemonProcess> Start(
        const std::string& binary, const std::map<std::string, std::string>& environment,
        LineSink sink, std::string* error);

    // Kills the daemon if it still runs, reaps it and joins the reader.
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Sends `signal`; false once the daemon has been reaped.
    bool Signal(int signal);

    // Waits up to `timeout` for the daemon to end and reaps it. Its exit status, or 128 plus
    // the number of the signal that ended it; nullopt if it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);
    std::optional<int> exit_status() const;

    // Waits up to `timeout` for a line containing `text` among the lines from index *cursor
    // on, and then moves *cursor past it. False on timeout, or once standard error is closed
    // without such a line.
    bool WaitForLine(std::string_view text, size_t* cursor, std::chrono::milliseconds timeout);

    pid_t pid() const { return pid_; }

  private:
    DaemonProcess(pid_t pid, int pidfd, int stderr_fd, LineSink sink);
    void ReadMain();

    const pid_t pid_;
    const int pidfd_;
    const int stderr_fd_;
    const LineSink sink_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;  // guarded by mu_
    bool stderr_closed_ = false;      // guarded by mu_
    std::optional<int> exit_status_;  // guarded by mu_; set once reaped
    std::thread reader_;
};

}  // namespace sim
