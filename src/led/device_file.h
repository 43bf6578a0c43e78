#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace led {

// An open descriptor with a name that its write and close errors carry
// ("write symbiosis-toh-i2c: Input/output error"). Owns the descriptor: it is
// closed by Close, or when the object goes.
class DeviceFile {
  public:
    // Takes over fd, which must be valid.
    DeviceFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    DeviceFile(DeviceFile&& other) noexcept;
    DeviceFile& operator=(DeviceFile&& other) noexcept;
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;
    ~DeviceFile();

    int Fd() const { return fd_; }
    const std::string& Name() const { return name_; }

    // One write(2) of all the bytes; how many went, or the failure.
    base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes);
    // Closes the descriptor. Any later use fails; so does a second Close.
    base::MaybeError Close();

  private:
    base::Error SystemError(const char* operation, int err) const;

    int fd_;
    std::string name_;
};

}  // namespace led
