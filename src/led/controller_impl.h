#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "bus/connection.h"
#include "bus/match_rule.h"
#include "led/controller.h"
#include "led/device_file.h"
#include "led/pattern.h"

namespace led {

// The one implementation of Controller: a loan of the accessory's I2C bus
// from the lending service, the chip programming on it, and the service-loss
// monitor that fires `done` when the loan ends from the lender's side.
//
// `mutex` is held for the whole of SetState, Release and Shutdown and guards
// deviceFile, currentState, stateApplied, closed and the order of the chip
// writes. The monitor thread never takes it: it only fires `done` through
// `doneOnce`, so release may wait for that thread while holding the mutex.
class controller final : public Controller {
  public:
    controller(std::shared_ptr<bus::Connection> connection, const Pattern& notification,
               const Pattern& call);
    // Stops the monitor thread if it still runs; the descriptor closes with
    // deviceFile. Gives nothing back: that is Release's or Shutdown's job.
    ~controller() override;

    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    base::Event Done() const override;
    base::MaybeError Release() override;
    base::MaybeError SetState(State state) override;
    base::MaybeError Shutdown() override;

    // Chip programming on deviceFile; the caller holds `mutex` (or owns the
    // record alone).
    base::MaybeError writeRegister(std::uint8_t reg, std::uint8_t value);
    base::MaybeError disableLEDs();
    base::MaybeError configureAnimation(const Pattern& p);

    // The loan.
    base::Result<bus::UnixFd> borrow(const base::Context& ctx);
    base::MaybeError giveBack();
    // Closes the monitor, the descriptor and gives the access back; the caller
    // holds `mutex`. Null on a closed controller.
    base::MaybeError release();

    // The service-loss monitor.
    base::MaybeError startMonitoring();
    void stopMonitoring();
    void markUnavailable();

    std::mutex mutex;
    const std::shared_ptr<bus::Connection> busConnection;
    std::optional<DeviceFile> deviceFile;
    const Pattern notificationPattern;
    const Pattern callPattern;
    State currentState = StateOff;
    bool stateApplied = false;
    bool closed = false;
    const base::Event done;
    std::once_flag doneOnce;
    std::optional<base::CancelFunc> monitorCancel;
    std::optional<base::Event> monitorDone;
    // The monitor task; joined by stopMonitoring once monitorDone has fired.
    std::thread monitorThread;

  private:
    void monitorTask(base::Context ctx, bus::SignalSink queue,
                     std::vector<bus::MatchOption> ownerRule,
                     std::vector<bus::MatchOption> removalRule);
};

// The monitor's match rules, in the order the bus daemon receives their options.
std::vector<bus::MatchOption> monitorOwnerRule();
std::vector<bus::MatchOption> monitorRemovalRule();

// True for the signals that end the loan: the lending service's name leaving
// an owner, or the TOH object losing interfaces.
bool endsLoan(const bus::Signal& signal);

}  // namespace led
