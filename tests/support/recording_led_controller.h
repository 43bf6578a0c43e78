#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "led/controller.h"

// An LED controller that drives no LEDs: it records every SetState with its
// value, fails on request and can hold SetState callers at a gate, so that
// tests see exactly what a user of the LED contract asked for and when.
// Safe for use from several threads at once.
class RecordingLedController final : public led::Controller {
  public:
    base::Event Done() const override { return done_; }

    base::MaybeError Release() override {
        std::lock_guard lock(mu_);
        ++releases_;
        done_.Fire();
        return std::nullopt;
    }

    // Records the call, waits while the gate is closed, then answers with the
    // failure set by FailWith, if any.
    base::MaybeError SetState(led::State state) override {
        std::unique_lock lock(mu_);
        states_.push_back(state);
        ++in_set_state_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return gate_open_; });
        --in_set_state_;
        cv_.notify_all();
        return failure_;
    }

    base::MaybeError Shutdown() override {
        std::lock_guard lock(mu_);
        ++shutdowns_;
        done_.Fire();
        return std::nullopt;
    }

    // SetState answers with `failure` from now on; nullopt makes it succeed again.
    void FailWith(base::MaybeError failure) {
        std::lock_guard lock(mu_);
        failure_ = std::move(failure);
    }

    // While closed, SetState callers wait inside the call.
    void CloseGate() {
        std::lock_guard lock(mu_);
        gate_open_ = false;
    }
    void OpenGate() {
        std::lock_guard lock(mu_);
        gate_open_ = true;
        cv_.notify_all();
    }

    // How many SetState calls have been made and have not returned yet.
    std::size_t InSetState() const {
        std::lock_guard lock(mu_);
        return in_set_state_;
    }

    // Every state asked for so far, in order.
    std::vector<led::State> States() const {
        std::lock_guard lock(mu_);
        return states_;
    }

    // Waits until at least `n` SetState calls have been made; false if the
    // timeout ran out first.
    bool WaitForStates(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return states_.size() >= n; });
    }

    int Releases() const {
        std::lock_guard lock(mu_);
        return releases_;
    }
    int Shutdowns() const {
        std::lock_guard lock(mu_);
        return shutdowns_;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<led::State> states_;
    base::MaybeError failure_;
    bool gate_open_ = true;
    std::size_t in_set_state_ = 0;
    int releases_ = 0;
    int shutdowns_ = 0;
    base::Event done_;
};
