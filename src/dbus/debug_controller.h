#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "bus/connection.h"
#include "bus/value.h"

namespace dbus {

// A D-Bus error: its name and its argument values.
struct DBusError {
    std::string name;
    std::vector<bus::Value> body;
};

// Remote control of the LEDs for debugging. This daemon offers none: its only
// implementation does nothing.
class DebugController {
  public:
    virtual ~DebugController() = default;

    virtual base::MaybeError Register(const std::shared_ptr<bus::Connection>& connection) = 0;
    virtual std::optional<DBusError> Release() = 0;
    virtual std::optional<DBusError> SetState(std::uint8_t state) = 0;
    virtual std::optional<DBusError> Shutdown() = 0;
    virtual base::MaybeError Unregister(const std::shared_ptr<bus::Connection>& connection) = 0;
};

// Every operation succeeds and has no effect.
class dummyDebugController final : public DebugController {
  public:
    base::MaybeError Register(const std::shared_ptr<bus::Connection>&) override {
        return std::nullopt;
    }
    std::optional<DBusError> Release() override { return std::nullopt; }
    std::optional<DBusError> SetState(std::uint8_t) override { return std::nullopt; }
    std::optional<DBusError> Shutdown() override { return std::nullopt; }
    base::MaybeError Unregister(const std::shared_ptr<bus::Connection>&) override {
        return std::nullopt;
    }
};

}  // namespace dbus
