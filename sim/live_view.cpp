/*
 * Runs a thread that calls the sampler every kPeriod and shows the result through Console::Status,
 * rendered by Render. When samples stop, it clears or replaces the status. The destructor ends the
 * thread through stop_ and cv_.
 */
#include "sim/live_view.h"

#include <cstdio>
#include <utility>

namespace sim {
namespace {

constexpr int kBarCells = 12;
constexpr char kFull[] = "\u2588";
constexpr char kEmpty[] = "\u00b7";

}  // namespace

LiveView::LiveView(Console& console, Sampler sampler)
    : console_(console), sampler_(std::move(sampler)) {
    thread_ = std::thread([this] { Main(); });
}

LiveView::~LiveView() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Done after the join, so the thread can no longer overwrite the cleared status.
    console_.Status("");
}

std::string LiveView::Render(const std::array<uint8_t, 3>& leds, bool terminal) {
    std::string text = "  LEDs";
    for (int ch = 0; ch < 3; ++ch) {
        char value[16];
        std::snprintf(value, sizeof value, "%3d", leds[ch]);
        text += "  " + std::to_string(ch) + " ";
        if (terminal) {
            // Rounds up, so any lit channel shows at least one cell: 1 gives (12 + 254) / 255 = 1,
            // 255 gives 3314 / 255 = 12, and 0 gives none.
            const int cells = (leds[ch] * kBarCells + 254) / 255;
            for (int i = 0; i < kBarCells; ++i) {
                text += i < cells ? kFull : kEmpty;
            }
            text += " ";
        }
        text += value;
    }
    return text;
}

void LiveView::Main() {
    std::unique_lock lock(mu_);
    bool shown = false;
    while (!stop_) {
        // Unlocked while sampling and printing, so the destructor can set stop_ without waiting
        // for a slow sampler.
        lock.unlock();
        const std::optional<std::array<uint8_t, 3>> leds = sampler_();
        if (leds) {
            console_.Status(Render(*leds, console_.terminal()));
            shown = true;
        } else if (shown) {
            // A plain console says once that the animation is over; a terminal just hides it.
            console_.Status(console_.terminal() ? "" : "  LEDs  off");
            shown = false;
        }
        lock.lock();
        cv_.wait_for(lock, kPeriod, [this] { return stop_; });
    }
}

}  // namespace sim
