#include "sim/bus_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

std::string Failure(const std::string& what, int negative_errno) {
    return what + ": " + std::strerror(-negative_errno);
}

// Connects and waits for Hello; returns an empty string on success.
std::string Connect(const std::string& address, BusThread::Role role, sd_bus* bus,
                    std::string* unique_name) {
    int r = sd_bus_set_address(bus, address.c_str());
    if (r < 0) {
        return Failure("sd_bus_set_address", r);
    }
    sd_bus_set_bus_client(bus, 1);
    sd_bus_negotiate_fds(bus, 1);
    if (role == BusThread::Role::Monitor) {
        // Stops sd-bus from answering the Peer calls that merely pass by: a monitor that
        // sends anything is disconnected by the daemon.
        sd_bus_set_monitor(bus, 1);
    }
    r = sd_bus_start(bus);
    if (r < 0) {
        return Failure("sd_bus_start", r);
    }
    // sd_bus_start returns before authentication and Hello; this runs the loop until both
    // are done.
    const char* name = nullptr;
    r = sd_bus_get_unique_name(bus, &name);
    if (r < 0) {
        return Failure("connecting to " + address, r);
    }
    *unique_name = name;
    return {};
}

// poll(2) milliseconds until the absolute CLOCK_MONOTONIC time `until_usec`, rounded up
// so that the loop never wakes just before sd-bus's deadline and spins.
int MsUntil(uint64_t until_usec) {
    if (until_usec == UINT64_MAX) {
        return -1;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now =
        static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    if (until_usec <= now) {
        return 0;
    }
    uint64_t ms = (until_usec - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

BusThread::BusThread() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BusThread::~BusThread() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

std::unique_ptr<BusThread> BusThread::Start(const std::string& address, Role role,
                                            std::string* error) {
    std::unique_ptr<BusThread> self(new BusThread());
    if (self->wake_fd_ < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    std::string failure;
    self->thread_ = std::thread(
        [s = self.get(), address, role, &failure] { s->Main(address, role, &failure); });
    std::unique_lock lock(self->mu_);
    self->cv_.wait(lock, [&] { return self->started_; });
    lock.unlock();
    if (!failure.empty()) {
        *error = failure;
        return nullptr;
    }
    return self;
}

void BusThread::Main(const std::string& address, Role role, std::string* error) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    std::string failure =
        r < 0 ? Failure("sd_bus_new", r) : Connect(address, role, bus, &unique_name_);
    {
        // *error lives in Start, which may return as soon as started_ is set.
        std::lock_guard lock(mu_);
        *error = failure;
        started_ = true;
    }
    cv_.notify_all();
    if (failure.empty()) {
        Loop(bus);
    }
    sd_bus_flush_close_unref(bus);
}

void BusThread::Loop(sd_bus* bus) {
    bool open = true;
    for (;;) {
        if (open) {
            // Past a disconnect sd-bus still returns >= 0 for a few rounds (failing
            // pending calls, then Local.Disconnected); the connection is gone only once
            // it returns a negative value.
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            open = r >= 0;
        }
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
        int timeout_ms = -1;
        if (open) {
            int events = sd_bus_get_events(bus);
            uint64_t until = UINT64_MAX;
            if (events >= 0 && sd_bus_get_timeout(bus, &until) >= 0) {
                fds[1] = {sd_bus_get_fd(bus), static_cast<short>(events), 0};
                timeout_ms = MsUntil(until);
            }
        }
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
            // Only a broken process gets here; stopping loudly beats leaving every later
            // Run waiting for a thread that is gone.
            std::perror("sim::BusThread poll");
            std::abort();
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof count);
            if (RunTasks(bus)) {
                return;
            }
        }
    }
}

bool BusThread::RunTasks(sd_bus* bus) {
    std::unique_lock lock(mu_);
    while (!tasks_.empty()) {
        Task* task = tasks_.front();
        tasks_.pop_front();
        // Unlocked while the task runs: it may block on the bus for as long as it likes.
        lock.unlock();
        (*task->fn)(bus);
        lock.lock();
        task->done = true;
        cv_.notify_all();
    }
    return stop_;
}

void BusThread::Run(const std::function<void(sd_bus*)>& fn) {
    Task task{&fn};
    std::unique_lock lock(mu_);
    tasks_.push_back(&task);
    Wake();
    cv_.wait(lock, [&] { return task.done; });
}

void BusThread::Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

}  // namespace sim
