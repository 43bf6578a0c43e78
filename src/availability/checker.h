#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "bus/connection.h"

namespace availability {

// Whether the daemon may own the LEDs: the stock LED unit is inactive or
// failed, and the lending service lists the TOH object with its interface.
class Checker {
  public:
    virtual ~Checker() = default;

    // One probe. An error means the answer could not be learned (and counts
    // as false). Keeps nothing between calls.
    virtual base::Result<bool> Available(const base::Context& ctx) = 0;

    // Publishes the current answer on `changes`, then every change, until ctx
    // ends (null, ctx's reason, or an error wrapping it) or it cannot go on.
    // Never closes the queue. A null `changes` is refused. One Watch at a time
    // per checker: a second waits for the first to return.
    virtual base::MaybeError Watch(const base::Context& ctx, const base::Queue<bool>* changes) = 0;
};

// Sends nothing on either bus and cannot fail.
std::shared_ptr<Checker> NewChecker(std::shared_ptr<bus::Connection> session,
                                    std::shared_ptr<bus::Connection> system);

}  // namespace availability
