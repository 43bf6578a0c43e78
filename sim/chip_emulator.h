#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/chip_model.h"

namespace sim {

// A packet that was not exactly two bytes. `size` is the packet's real length; `bytes`
// holds at most its first 16 bytes. Such packets leave the register file unchanged.
struct MalformedPacket {
    std::chrono::steady_clock::time_point at;
    size_t size = 0;
    std::vector<uint8_t> bytes;
};

// The LED chip behind one end of an AF_UNIX/SOCK_SEQPACKET socket pair: each packet the
// other end sends is one I2C write transfer (register number, then value). A thread of its
// own sleeps in poll on the socket and on an eventfd for the stop, records every packet
// with the time it was read, and notices when the other end is closed.
//
// Every getter may be called from any thread.
class ChipEmulator {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of `chip_fd` (also on failure) and starts reading it. nullptr and
    // the reason in *error on failure.
    static std::unique_ptr<ChipEmulator> Start(int chip_fd, std::string* error);

    // Makes a fresh close-on-exec socket pair, keeps one end and stores the other, which
    // the caller owns, in *other_end.
    static std::unique_ptr<ChipEmulator> StartPair(int* other_end, std::string* error);

    // Stops and joins the reader thread, then closes the chip's end.
    ~ChipEmulator();

    ChipEmulator(const ChipEmulator&) = delete;
    ChipEmulator& operator=(const ChipEmulator&) = delete;

    // Every two-byte write so far, in arrival order.
    std::vector<RegisterWrite> Writes() const;
    // The same as (register, value) pairs, for comparing sequences.
    std::vector<std::pair<uint8_t, uint8_t>> WritePairs() const;
    // Every packet of another size so far, in arrival order.
    std::vector<MalformedPacket> Malformed() const;
    // The register file now; every register starts at 0.
    uint8_t Register(uint8_t reg) const;
    std::array<uint8_t, 256> Registers() const;

    // Waits until at least `n` two-byte writes have arrived; false on timeout.
    bool WaitForWrites(size_t n, std::chrono::nanoseconds timeout) const;

    // The reader has seen the other end closed (end of file or hang-up). Packets sent
    // before the close have all been recorded by then.
    bool PeerClosed() const;
    bool WaitForPeerClosed(std::chrono::nanoseconds timeout) const;
    // Asks the socket itself, without waiting for the reader: true once every copy of the
    // other end is closed. For checks that must be exact at one moment.
    bool PeerHungUpNow() const;

    // What channel 0..2 shows at time t, from the writes that had arrived by then (see
    // ChannelBrightnessAfter).
    uint8_t ChannelBrightness(int channel, Clock::time_point t) const;

  private:
    ChipEmulator(int chip_fd, int stop_fd);
    void Main();
    // Reads every packet that is ready; returns false once the other end has gone.
    bool Drain();

    const int fd_;
    const int stop_fd_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RegisterWrite> writes_;       // guarded by mu_
    std::vector<MalformedPacket> malformed_;  // guarded by mu_
    std::array<uint8_t, 256> registers_{};    // guarded by mu_
    bool peer_closed_ = false;                // guarded by mu_
    std::thread thread_;
};

}  // namespace sim
