/*
 * Runs the emulated chip on a reader thread of its own. Start hands the socket end and a fresh
 * eventfd to the object, and Main sleeps in poll on both. Whenever the socket wakes it, Main calls
 * Drain, which files each packet under mu_ either as a register write or as malformed and notifies
 * cv_ so that WaitForWrites can wake. When Drain reports the other end gone, Main sets
 * peer_closed_, wakes WaitForPeerClosed, and from then on waits only for the stop. The destructor
 * signals the eventfd, joins the thread and only then closes both descriptors; every getter copies
 * its state under mu_.
 */
#include "sim/chip_emulator.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// The receive buffer size: a two-byte write always fits, and at most this many bytes of a longer
// packet are kept.
constexpr size_t kKeptBytes = 16;

}  // namespace

std::unique_ptr<ChipEmulator> ChipEmulator::Start(int chip_fd, std::string* error) {
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Start owns chip_fd even when it fails, so the fd is closed on this path as well.
    if (stop_fd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        close(chip_fd);
        return nullptr;
    }
    std::unique_ptr<ChipEmulator> chip(new ChipEmulator(chip_fd, stop_fd));
    // The raw pointer stays valid for the thread's whole life because the destructor joins the
    // thread before the object goes.
    chip->thread_ = std::thread([c = chip.get()] { c->Main(); });
    return chip;
}

std::unique_ptr<ChipEmulator> ChipEmulator::StartPair(int* other_end, std::string* error) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so each send from the other end arrives as exactly
    // one packet for recv.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    auto chip = Start(fds[1], error);
    // Start has already closed fds[1] on failure, so only the caller's end is left to close here.
    if (!chip) {
        close(fds[0]);
        return nullptr;
    }
    *other_end = fds[0];
    return chip;
}

ChipEmulator::ChipEmulator(int chip_fd, int stop_fd) : fd_(chip_fd), stop_fd_(stop_fd) {}

ChipEmulator::~ChipEmulator() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
    // The descriptors are closed only after the join, so Main never polls or reads a descriptor
    // that has been closed or reused under it.
    close(stop_fd_);
    close(fd_);
}

void ChipEmulator::Main() {
    bool open = true;
    for (;;) {
        // Once the other end has gone, the socket stays readable for ever: only wait for
        // the stop then.
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {open ? fd_ : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("sim::ChipEmulator poll");
            std::abort();
        }
        // The stop is checked first, so packets still queued when the stop comes are not recorded.
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        // Any revents, including POLLHUP or POLLERR without POLLIN, sends the thread into Drain,
        // which tells data from a close.
        if (open && fds[1].revents != 0 && !Drain()) {
            open = false;
            std::lock_guard lock(mu_);
            peer_closed_ = true;
            cv_.notify_all();
        }
    }
}

bool ChipEmulator::Drain() {
    for (;;) {
        uint8_t buffer[kKeptBytes];
        // MSG_TRUNC makes recv report the packet's real length even when it is longer.
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        auto at = Clock::now();
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: everything read. Any other error ends the link as a close would.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        // A zero read while the peer is still there is an empty packet, which falls through and is
        // recorded as malformed with size 0.
        if (n == 0 && PeerHungUpNow()) {
            // End of file. (An empty packet also reads as 0; after a hang-up the two can't
            // be told apart, and nothing here ever sends one.)
            return false;
        }
        std::lock_guard lock(mu_);
        // For example, packet {0x34, 0xFF} becomes a write of 255 to register 0x34. A 3-byte
        // packet is stored as malformed with size 3 and all 3 bytes, and a 20-byte packet as size
        // 20 with only its first 16 bytes.
        if (n == 2) {
            writes_.push_back({at, buffer[0], buffer[1]});
            registers_[buffer[0]] = buffer[1];
        } else {
            auto size = static_cast<size_t>(n);
            malformed_.push_back({at, size, {buffer, buffer + std::min(size, kKeptBytes)}});
        }
        cv_.notify_all();
    }
}

std::vector<RegisterWrite> ChipEmulator::Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

std::vector<std::pair<uint8_t, uint8_t>> ChipEmulator::WritePairs() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    pairs.reserve(writes_.size());
    for (const RegisterWrite& w : writes_) {
        pairs.emplace_back(w.reg, w.value);
    }
    return pairs;
}

std::vector<MalformedPacket> ChipEmulator::Malformed() const {
    std::lock_guard lock(mu_);
    return malformed_;
}

uint8_t ChipEmulator::Register(uint8_t reg) const {
    std::lock_guard lock(mu_);
    // reg is a uint8_t, so the index is always within the 256 registers.
    return registers_[reg];
}

std::array<uint8_t, 256> ChipEmulator::Registers() const {
    std::lock_guard lock(mu_);
    return registers_;
}

bool ChipEmulator::WaitForWrites(size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    // With a predicate, wait_for returns the predicate's final value, so a count reached exactly
    // at the timeout still gives true.
    return cv_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

bool ChipEmulator::PeerClosed() const {
    std::lock_guard lock(mu_);
    return peer_closed_;
}

bool ChipEmulator::WaitForPeerClosed(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return peer_closed_; });
}

bool ChipEmulator::PeerHungUpNow() const {
    // POLLHUP is reported even though no events are requested, and the zero timeout makes this a
    // check that never blocks.
    pollfd p{fd_, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

uint8_t ChipEmulator::ChannelBrightness(int channel, Clock::time_point t) const {
    std::lock_guard lock(mu_);
    return ChannelBrightnessAfter(writes_, channel, t);
}

}  // namespace sim
