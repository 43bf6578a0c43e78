#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "availability/checker.h"

namespace availability {

// The one Checker. Keeps no state between calls: only the connections, which
// it shares and never closes, and the mutex that lets one Watch run at a time.
class checker final : public Checker {
  public:
    checker(std::shared_ptr<bus::Connection> session, std::shared_ptr<bus::Connection> system)
        : sessionConnection_(std::move(session)), systemConnection_(std::move(system)) {}

    base::Result<bool> Available(const base::Context& ctx) override;
    base::MaybeError Watch(const base::Context& ctx, const base::Queue<bool>* changes) override;

    // The object path of the stock LED unit, loaded afresh on every call.
    base::Result<std::string> ledServiceObject(const base::Context& ctx);

  private:
    // Held by Watch for its whole run; the probe never takes it.
    std::mutex mutex_;
    std::shared_ptr<bus::Connection> sessionConnection_;
    std::shared_ptr<bus::Connection> systemConnection_;
};

}  // namespace availability
