/*
 * Creates the single Checker implementation, sharing both connections with it; creating it sends
 * nothing on either bus.
 */
#include "availability/checker.h"

#include "availability/checker_impl.h"

namespace availability {

std::shared_ptr<Checker> NewChecker(std::shared_ptr<bus::Connection> session,
                                    std::shared_ptr<bus::Connection> system) {
    return std::make_shared<checker>(std::move(session), std::move(system));
}

}  // namespace availability
