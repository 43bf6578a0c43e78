// The LED chip's register protocol: every access is one two-byte write,
// register then value, on the borrowed descriptor, whose chip address is
// already selected. Nothing is read back.

#include <cstdint>
#include <thread>

#include "led/constants.h"
#include "led/controller_impl.h"
#include "led/format.h"
#include "led/pattern_rules.h"

namespace led {

base::MaybeError controller::writeRegister(std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t bytes[2] = {reg, value};
    // One write(2), so that the register and its value go in one I2C transfer.
    const base::Result<std::size_t> n = deviceFile->Write(bytes);
    if (!n) {
        return base::Wrap(format(kWriteRegisterFormat, reg), n.error());
    }
    if (*n < sizeof bytes) {
        return base::Wrap(format(kWriteRegisterFormat, reg), base::Error(kShortWriteText));
    }
    return std::nullopt;
}

base::MaybeError controller::disableLEDs() {
    return writeRegister(kRegEnable, 0);
}

base::MaybeError controller::configureAnimation(const Pattern& p) {
    if (base::MaybeError err = validatePattern(p)) {
        return err;
    }
    const std::uint8_t rise = encodeDuration(p.Rise);
    const std::uint8_t hold = encodeDuration(p.Hold);
    const std::uint8_t decay = encodeDuration(p.Decay);
    const std::uint8_t off = encodeDuration(p.Off);
    const std::uint8_t delay = encodeDuration(p.Delay);

    struct Write {
        std::uint8_t reg;
        std::uint8_t value;
    };
    auto run = [this](std::initializer_list<Write> writes) -> base::MaybeError {
        for (const Write& w : writes) {
            if (base::MaybeError err = writeRegister(w.reg, w.value)) {
                return err;
            }
        }
        return std::nullopt;
    };

    if (base::MaybeError err = run({{kRegEnable, 0}, {kRegControl, 1}})) {
        return err;
    }
    for (int i = 0; i < kChannels; ++i) {
        const auto ch = static_cast<std::uint8_t>(i);
        const base::MaybeError err = run({
            {static_cast<std::uint8_t>(kRegTiming1Base + 3 * ch),
             static_cast<std::uint8_t>(rise << 4 | hold)},
            {static_cast<std::uint8_t>(kRegTiming2Base + 3 * ch),
             static_cast<std::uint8_t>(decay << 4 | off)},
            {static_cast<std::uint8_t>(kRegTiming3Base + 3 * ch),
             static_cast<std::uint8_t>(delay << 4 | p.Repeat)},
            {static_cast<std::uint8_t>(kRegBrightnessBase + ch), p.Brightness},
            {static_cast<std::uint8_t>(kRegConfigBase + ch), kChannelConfig},
        });
        if (err) {
            return err;
        }
    }
    if (base::MaybeError err = writeRegister(kRegControl, 0)) {
        return err;
    }
    // The set-up ends with the control register at 0, a pause, then 1. The
    // caller's mutex stays held through the pause, so no other write comes
    // between them.
    std::this_thread::sleep_for(kRestartPause);
    return run({{kRegControl, 1}, {kRegEnable, kAllChannels}});
}

}  // namespace led
