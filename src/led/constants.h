#pragma once

#include <chrono>
#include <cstdint>

// The fixed names, numbers and texts of the LED driver, in one place.
namespace led {

// The lending service and its TOH object.
inline constexpr char kSymbiosisName[] = "org.sailfishos.tohd1";
inline constexpr char kSymbiosisRootPath[] = "/org/sailfishos/tohd1";
inline constexpr char kTohPath[] = "/org/sailfishos/tohd1/toh";
inline constexpr char kTohInterface[] = "org.sailfishos.tohd1.Toh";
inline constexpr char kBorrowMember[] = "BorrowI2cDevAccessWithPower";
inline constexpr char kGiveBackMember[] = "ReturnI2cDevAccess";

// The bus daemon's signals that end a loan.
inline constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
inline constexpr char kNameOwnerChangedMember[] = "NameOwnerChanged";
inline constexpr char kNameOwnerChangedSignal[] = "org.freedesktop.DBus.NameOwnerChanged";
inline constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char kInterfacesRemovedMember[] = "InterfacesRemoved";
inline constexpr char kInterfacesRemovedSignal[] =
    "org.freedesktop.DBus.ObjectManager.InterfacesRemoved";

// The borrowed descriptor's name in write and close errors.
inline constexpr char kDeviceName[] = "symbiosis-toh-i2c";
// The LED chip's address on the borrowed I2C bus.
inline constexpr std::uint8_t kChipAddress = 0x45;
// Each give-back gets this long, whatever the caller's deadline.
inline constexpr std::chrono::seconds kGiveBackTimeout{3};
// Between the two writes of the global control register that end a set-up.
inline constexpr std::chrono::milliseconds kRestartPause{200};

// Chip registers.
inline constexpr std::uint8_t kRegControl = 0x01;
inline constexpr std::uint8_t kRegEnable = 0x30;
inline constexpr std::uint8_t kRegConfigBase = 0x31;      // + channel
inline constexpr std::uint8_t kRegBrightnessBase = 0x34;  // + channel
inline constexpr std::uint8_t kRegTiming1Base = 0x37;     // + 3 × channel
inline constexpr std::uint8_t kRegTiming2Base = 0x38;     // + 3 × channel
inline constexpr std::uint8_t kRegTiming3Base = 0x39;     // + 3 × channel
inline constexpr std::uint8_t kChannelConfig = 0x9F;
inline constexpr std::uint8_t kAllChannels = 0x07;
inline constexpr int kChannels = 3;

// Error texts. A "%w" of the behaviour is the cause that base::Wrap appends.
inline constexpr char kClosedText[] = "LED controller is closed";
inline constexpr char kUnknownStateFormat[] = "unknown LED state: %d";
inline constexpr char kRepeatRangeText[] = "repeat must be between 0 and 15";
inline constexpr char kDurationRangeFormat[] = "%s must be between 0 and %s";
inline constexpr char kWriteRegisterFormat[] = "write LED register 0x%02x";
inline constexpr char kShortWriteText[] = "short write";
inline constexpr char kNotificationPatternPrefix[] = "notification pattern";
inline constexpr char kCallPatternPrefix[] = "call pattern";
inline constexpr char kNoFdPassingText[] = "system D-Bus does not support Unix FD passing";
inline constexpr char kStartMonitoringPrefix[] = "start Symbiosis monitoring";
inline constexpr char kBorrowPrefix[] = "borrow TOH I2C access from Symbiosis";
inline constexpr char kInvalidDescriptorText[] = "invalid I2C descriptor";
inline constexpr char kSelectAddressFormat[] = "select LED I2C address 0x%02x";
inline constexpr char kUnavailableDuringInitText[] =
    "symbiosis became unavailable during LED initialization";
inline constexpr char kLostConnectionText[] = "lost Symbiosis D-Bus connection";
inline constexpr char kSubscribeOwnerPrefix[] = "subscribe to Symbiosis owner changes";
inline constexpr char kSubscribeRemovalPrefix[] = "subscribe to TOH removal";

}  // namespace led
