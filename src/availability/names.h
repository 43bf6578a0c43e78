#pragma once

#include <string>
#include <vector>

#include "bus/match_rule.h"

// The fixed names, paths, rules and error texts of the availability checker.
namespace availability {

// The stock LED unit of the user's service manager, on the session bus.
inline constexpr char kLedUnit[] = "toh-leds.service";
inline constexpr char kServiceManager[] = "org.freedesktop.systemd1";
inline constexpr char kServiceManagerPath[] = "/org/freedesktop/systemd1";
inline constexpr char kServiceManagerInterface[] = "org.freedesktop.systemd1.Manager";
inline constexpr char kLoadUnit[] = "LoadUnit";
inline constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
// Interface and property in one text, as bus::Connection::GetProperty takes it.
inline constexpr char kActiveStateProperty[] = "org.freedesktop.systemd1.Unit.ActiveState";
// The only active states in which the stock unit leaves the LEDs alone.
inline constexpr char kStateInactive[] = "inactive";
inline constexpr char kStateFailed[] = "failed";

// The lending service and its TOH object, on the system bus.
inline constexpr char kLendingService[] = "org.sailfishos.tohd1";
inline constexpr char kLendingServicePath[] = "/org/sailfishos/tohd1";
inline constexpr char kTohPath[] = "/org/sailfishos/tohd1/toh";
inline constexpr char kTohInterface[] = "org.sailfishos.tohd1.Toh";

inline constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char kGetManagedObjects[] = "GetManagedObjects";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kBusDaemon[] = "org.freedesktop.DBus";
inline constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";

// Signal names as a received signal carries them: interface and member joined by a dot.
inline constexpr char kPropertiesChangedSignal[] =
    "org.freedesktop.DBus.Properties.PropertiesChanged";
inline constexpr char kNameOwnerChangedSignal[] = "org.freedesktop.DBus.NameOwnerChanged";
inline constexpr char kInterfacesAddedSignal[] =
    "org.freedesktop.DBus.ObjectManager.InterfacesAdded";
inline constexpr char kInterfacesRemovedSignal[] =
    "org.freedesktop.DBus.ObjectManager.InterfacesRemoved";

// Match rules, in the order in which the watcher adds them.
inline std::vector<bus::MatchOption> OwnerRule() {
    return {{"sender", kBusDaemon},
            {"path", kBusDaemonPath},
            {"interface", kBusDaemon},
            {"member", "NameOwnerChanged"},
            bus::MatchArg(0, kLendingService)};
}
inline std::vector<bus::MatchOption> AdditionsRule() {
    return {{"path", kLendingServicePath},
            {"interface", kObjectManagerInterface},
            {"member", "InterfacesAdded"}};
}
inline std::vector<bus::MatchOption> RemovalsRule() {
    return {{"path", kLendingServicePath},
            {"interface", kObjectManagerInterface},
            {"member", "InterfacesRemoved"}};
}
inline std::vector<bus::MatchOption> UnitRule(const std::string& unit_path) {
    return {{"path", unit_path},
            {"interface", kPropertiesInterface},
            {"member", "PropertiesChanged"},
            bus::MatchArg(0, kUnitInterface)};
}

// Error texts. Those with a cause are prefixes: base::Wrap adds ": cause".
inline const std::string kErrLoadUnit = std::string("load ") + kLedUnit + " unit";
inline const std::string kErrGetActiveState = std::string("get ") + kLedUnit + " active state";
// Followed by the name of the type found.
inline const std::string kErrActiveStateType =
    std::string("read ") + kLedUnit + " active state: unexpected type ";
inline constexpr char kErrGetManagedObjects[] = "get managed Symbiosis objects";
inline constexpr char kErrNilChanges[] = "changes cannot be nil";
inline constexpr char kErrChangesClosed[] = "changes channel closed";
inline constexpr char kErrSubscribeOwner[] = "subscribe to Symbiosis owner changes";
inline constexpr char kErrSubscribeAdditions[] = "subscribe to TOH additions";
inline constexpr char kErrSubscribeRemovals[] = "subscribe to TOH removals";
inline constexpr char kErrSubscribeUnit[] = "subscribe to LED service changes";
inline constexpr char kErrSessionClosed[] = "session-bus signal channel closed";
inline constexpr char kErrSystemClosed[] = "Symbiosis signal channel closed";

}  // namespace availability
