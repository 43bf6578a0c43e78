#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/console.h"

namespace sim {

// The three channels' brightness, as the console's status, a few times a second while the
// LEDs are lit; hidden while they are off.
class LiveView {
  public:
    // What the LEDs show now, or nullopt while the daemon has them switched off or does
    // not hold them. Called on the view's own thread.
    using Sampler = std::function<std::optional<std::array<uint8_t, 3>>()>;

    static constexpr std::chrono::milliseconds kPeriod{125};

    // Starts sampling at once.
    LiveView(Console& console, Sampler sampler);
    // Stops and joins the view's thread, and hides the status.
    ~LiveView();

    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // The status text for one sample: a bar and the value per channel on a terminal,
    // the values alone on a plain console.
    static std::string Render(const std::array<uint8_t, 3>& leds, bool terminal);

  private:
    void Main();

    Console& console_;
    const Sampler sampler_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;  // guarded by mu_
    std::thread thread_;
};

}  // namespace sim
