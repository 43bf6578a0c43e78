/*
 * A pure model of what the LED chip shows, computed from a list of recorded writes.
 * ChipRegistersAfter and ChipLitAfter replay the writes up to time t. ChannelBrightnessAfter also
 * finds when the channel was switched on and passes the register file to Animate. Animate turns
 * the timing nibbles into durations with CodeTime and places the elapsed time in the delay or in a
 * phase of the cycle. Nothing is stored between calls.
 */
#include "sim/chip_model.h"

#include <array>

namespace sim {
namespace {

constexpr uint8_t kBrightnessBase = 0x34;
constexpr uint8_t kTimingBase = 0x37;

using Micros = std::chrono::microseconds;

// Time code n lasts 31.25 ms * n^2 = 31250 us * n^2.
Micros CodeTime(unsigned code) {
    // For example, code 4 gives 31250 * 16 = 500000 us; the largest nibble, 15, gives 7031250 us.
    // The LL keeps the product in 64 bits.
    return Micros(31250LL * code * code);
}

uint8_t Scale(uint8_t brightness, Micros part, Micros whole) {
    // Linear scaling: brightness 200 with part 250 ms of a 500 ms whole gives 100. Callers pass
    // only a part shorter than the whole, so the whole is never zero.
    return static_cast<uint8_t>(brightness * part.count() / whole.count());
}

// The animation of one channel `elapsed` after its start, from the register file `regs`.
uint8_t Animate(const std::array<uint8_t, 256>& regs, int channel, Micros elapsed) {
    const uint8_t t1 = regs[kTimingBase + 3 * channel];
    const uint8_t t2 = regs[kTimingBase + 3 * channel + 1];
    const uint8_t t3 = regs[kTimingBase + 3 * channel + 2];
    const uint8_t brightness = regs[kBrightnessBase + channel];
    const Micros rise = CodeTime(t1 >> 4);
    const Micros hold = CodeTime(t1 & 0x0F);
    const Micros decay = CodeTime(t2 >> 4);
    const Micros off = CodeTime(t2 & 0x0F);
    const Micros delay = CodeTime(t3 >> 4);
    const unsigned repeat = t3 & 0x0F;

    if (elapsed < delay) {
        return 0;
    }
    const Micros cycle = rise + hold + decay + off;
    // All four phases have code 0 here, and returning now avoids dividing by a zero cycle below.
    if (cycle == Micros::zero()) {
        return brightness;
    }
    const Micros running = elapsed - delay;
    // For example, repeat 2 with a 1 s cycle at 2.3 s of running time: two full cycles are done,
    // so the channel shows 0.
    if (repeat != 0 && running / cycle >= repeat) {
        return 0;
    }
    Micros at = running % cycle;
    if (at < rise) {
        return Scale(brightness, at, rise);
    }
    at -= rise;
    if (at < hold) {
        return brightness;
    }
    at -= hold;
    if (at < decay) {
        // At the start of decay (at = 0) this gives the full brightness, falling linearly to 0 at
        // its end.
        return Scale(brightness, decay - at, decay);
    }
    return 0;
}

}  // namespace

std::array<uint8_t, 256> ChipRegistersAfter(std::span<const RegisterWrite> writes,
                                            std::chrono::steady_clock::time_point t) {
    std::array<uint8_t, 256> regs{};
    for (const RegisterWrite& w : writes) {
        // Writes are taken in arrival order, so the first one later than t ends the replay; a
        // write at exactly t still counts.
        if (w.at > t) {
            break;
        }
        regs[w.reg] = w.value;
    }
    return regs;
}

bool ChipLitAfter(std::span<const RegisterWrite> writes, std::chrono::steady_clock::time_point t) {
    const std::array<uint8_t, 256> regs = ChipRegistersAfter(writes, t);
    return regs[kChipGlobalControl] == 1 && (regs[kChipChannelEnable] & 0x07) != 0;
}

uint8_t ChannelBrightnessAfter(std::span<const RegisterWrite> writes, int channel,
                               std::chrono::steady_clock::time_point t) {
    if (channel < 0 || channel > 2) {
        return 0;
    }
    const uint8_t bit = static_cast<uint8_t>(1U << channel);
    std::array<uint8_t, 256> regs{};
    std::chrono::steady_clock::time_point start{};
    for (const RegisterWrite& w : writes) {
        if (w.at > t) {
            break;
        }
        // Only an off-to-on change of the channel's bit restarts the animation. For example, 0x30
        // = 0x01 at 1 s and then 0x03 at 2 s: channel 0 keeps its start at 1 s, and channel 1
        // starts at 2 s.
        if (w.reg == kChipChannelEnable && (regs[kChipChannelEnable] & bit) == 0 &&
            (w.value & bit) != 0) {
            start = w.at;
        }
        regs[w.reg] = w.value;
    }
    // Every register starts at 0, so a set bit implies that some write switched it on and start
    // was set.
    if ((regs[kChipChannelEnable] & bit) == 0 || regs[kChipGlobalControl] != 1) {
        return 0;
    }
    return Animate(regs, channel, std::chrono::duration_cast<Micros>(t - start));
}

}  // namespace sim
