#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace sim {

// One well-formed packet: a two-byte register write.
struct RegisterWrite {
    std::chrono::steady_clock::time_point at;
    uint8_t reg = 0;
    uint8_t value = 0;
};

// Register numbers of the LED chip that its model reads.
inline constexpr uint8_t kChipGlobalControl = 0x01;
inline constexpr uint8_t kChipChannelEnable = 0x30;

// The register file after those of `writes` (in arrival order) that had arrived by time t;
// every register starts at 0.
std::array<uint8_t, 256> ChipRegistersAfter(std::span<const RegisterWrite> writes,
                                            std::chrono::steady_clock::time_point t);

// Whether any channel is switched on at time t: its bit in 0x30, and 0x01 at 1.
bool ChipLitAfter(std::span<const RegisterWrite> writes, std::chrono::steady_clock::time_point t);

// What channel 0..2 shows at time t, from those of `writes` (in arrival order) that had
// arrived by then: 0 unless register 0x30 has the channel's bit and register 0x01 is 1;
// otherwise the channel's animation, started by the write to 0x30 that switched its bit on.
//
// The animation: a delay, then cycles of rise (linear 0 to brightness), hold
// (brightness), decay (linear back to 0) and off (0). Time code n of a nibble lasts
// 31.25 ms * n^2. Nibbles: rise/hold in 0x37+3i, decay/off in 0x38+3i, delay/repeat
// in 0x39+3i (high/low); brightness in 0x34+i. Repeat 0 cycles for ever; repeat r
// stops after r cycles and then shows 0. A cycle of length 0 shows the brightness
// steadily. The configuration register 0x31+i is not interpreted.
//
// A pure function of the writes, so that a recording can be replayed after the chip is gone.
uint8_t ChannelBrightnessAfter(std::span<const RegisterWrite> writes, int channel,
                               std::chrono::steady_clock::time_point t);

}  // namespace sim
