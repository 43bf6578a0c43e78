// The service-loss monitor: one thread per controller that follows the system
// bus and fires the controller's `done` when the loan ends from the lender's
// side. It gives nothing back itself; whoever holds the controller releases it.

#include <utility>

#include "base/select.h"
#include "led/constants.h"
#include "led/controller_impl.h"

namespace led {

std::vector<bus::MatchOption> monitorOwnerRule() {
    return {
        {"sender", kBusDaemonName},
        {"interface", kBusDaemonName},
        {"member", kNameOwnerChangedMember},
        bus::MatchArg(0, kSymbiosisName),
    };
}

std::vector<bus::MatchOption> monitorRemovalRule() {
    return {
        {"path", kSymbiosisRootPath},
        {"interface", kObjectManagerInterface},
        {"member", kInterfacesRemovedMember},
    };
}

bool endsLoan(const bus::Signal& signal) {
    // The sink gets every signal of the connection, whatever rule brought it:
    // the name and the body decide, not the sender or the path.
    if (signal.name == kNameOwnerChangedSignal) {
        if (signal.body.size() != 3) {
            return false;
        }
        const std::string* name = signal.body[0].string();
        const std::string* oldOwner = signal.body[1].string();
        // A name's first owner ends nothing: only an owner that had it can go.
        return name && *name == kSymbiosisName && oldOwner && !oldOwner->empty();
    }
    if (signal.name == kInterfacesRemovedSignal) {
        // Any interface leaving the TOH object counts; the path must come as
        // an object path, as the object manager sends it.
        if (signal.body.empty()) {
            return false;
        }
        const std::string* path = signal.body[0].object_path();
        return path && *path == kTohPath;
    }
    return false;
}

base::MaybeError controller::startMonitoring() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const bus::SignalSink queue(bus::kSignalSinkCapacity);
    busConnection->RegisterSink(queue);

    std::vector<bus::MatchOption> ownerRule = monitorOwnerRule();
    if (base::MaybeError err = busConnection->AddMatch(ownerRule)) {
        cancel();
        busConnection->UnregisterSink(queue);
        return base::Wrap(kSubscribeOwnerPrefix, *err);
    }
    std::vector<bus::MatchOption> removalRule = monitorRemovalRule();
    if (base::MaybeError err = busConnection->AddMatch(removalRule)) {
        (void)busConnection->RemoveMatch(ownerRule);
        cancel();
        busConnection->UnregisterSink(queue);
        return base::Wrap(kSubscribeRemovalPrefix, *err);
    }

    monitorCancel.emplace(cancel);
    monitorDone.emplace();
    monitorThread = std::thread(&controller::monitorTask, this, std::move(ctx), queue,
                                std::move(ownerRule), std::move(removalRule));
    return std::nullopt;
}

void controller::monitorTask(base::Context ctx, bus::SignalSink queue,
                             std::vector<bus::MatchOption> ownerRule,
                             std::vector<bus::MatchOption> removalRule) {
    bool ended = false;
    while (!ended) {
        base::Select(base::OnEvent(ctx.Done(), [&] { ended = true; }),
                     base::OnReceive(queue, [&](std::optional<bus::Signal> signal) {
                         // A closed queue means the connection has ended.
                         if (!signal || endsLoan(*signal)) {
                             markUnavailable();
                             ended = true;
                         }
                     }));
    }
    // Removals fail on an ended connection; there is nothing left to undo then.
    (void)busConnection->RemoveMatch(removalRule);
    (void)busConnection->RemoveMatch(ownerRule);
    busConnection->UnregisterSink(queue);
    monitorDone->Fire();
}

void controller::markUnavailable() {
    std::call_once(doneOnce, [this] { done.Fire(); });
}

void controller::stopMonitoring() {
    if (!monitorCancel) {
        return;
    }
    (*monitorCancel)();
    monitorDone->Wait();
    if (monitorThread.joinable()) {
        monitorThread.join();
    }
}

}  // namespace led
