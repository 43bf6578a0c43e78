/*
 * Answers one availability probe in two steps. First, the session bus's service manager loads the
 * stock LED unit and its active state is read. Only if that state is inactive or failed is the
 * system bus's lending service asked for its managed objects, so a busy unit returns false without
 * any system-bus call. Call and decode errors come back wrapped with that step's error prefix.
 */
#include <utility>

#include "availability/checker_impl.h"
#include "availability/names.h"
#include "bus/decode.h"

namespace availability {
base::Result<std::string> checker::ledServiceObject(const base::Context& ctx) {
    auto reply = sessionConnection_->Call(ctx, {kServiceManager,
                                                kServiceManagerPath,
                                                kServiceManagerInterface,
                                                kLoadUnit,
                                                {bus::Value::String(kLedUnit)}});
    if (!reply) {
        return std::unexpected(base::Wrap(kErrLoadUnit, reply.error()));
    }
    bus::ObjectPath unit;
    if (base::MaybeError err = bus::Decode(*reply, unit)) {
        return std::unexpected(base::Wrap(kErrLoadUnit, *err));
    }
    return std::move(unit.value);
}

base::Result<bool> checker::Available(const base::Context& ctx) {
    auto unit = ledServiceObject(ctx);
    if (!unit) {
        return std::unexpected(unit.error());
    }
    // Not bounded by ctx: once asked, the answer is awaited even if ctx ends.
    auto state = sessionConnection_->GetProperty(kServiceManager, *unit, kActiveStateProperty);
    if (!state) {
        return std::unexpected(base::Wrap(kErrGetActiveState, state.error()));
    }
    const std::string* text = state->string();
    if (text == nullptr) {
        // An active state that isn't a string is an error naming the type found, not a false
        // answer.
        return std::unexpected(base::Error(kErrActiveStateType + state->TypeName()));
    }
    if (*text != kStateInactive && *text != kStateFailed) {
        return false;
    }

    auto reply = systemConnection_->Call(
        ctx,
        {kLendingService, kLendingServicePath, kObjectManagerInterface, kGetManagedObjects, {}});
    if (!reply) {
        return std::unexpected(base::Wrap(kErrGetManagedObjects, reply.error()));
    }
    bus::ManagedObjects objects;
    if (base::MaybeError err = bus::Decode(*reply, objects)) {
        return std::unexpected(base::Wrap(kErrGetManagedObjects, *err));
    }
    const auto toh = objects.find(kTohPath);
    // True only when the TOH path is listed and carries the TOH interface; a missing path or
    // interface gives false.
    return toh != objects.end() && toh->second.contains(kTohInterface);
}

}  // namespace availability
