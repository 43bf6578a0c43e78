/*
 * Implements DeviceFile's ownership of one descriptor. Moves hand the descriptor over and leave -1
 * behind. The destructor and Close both skip -1, so a descriptor left at -1 by a move or Close is
 * not closed again through that object. Write and Close report failures through SystemError, which
 * puts the operation and the name before strerror's text.
 */
#include "led/device_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace led {

DeviceFile::DeviceFile(DeviceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
    // Assigning over a live object closes its own descriptor first; the self-check keeps a
    // self-move from closing the descriptor it then keeps.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
    }
    return *this;
}

DeviceFile::~DeviceFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::Error DeviceFile::SystemError(const char* operation, int err) const {
    return base::Error(std::string(operation) + " " + name_ + ": " + std::strerror(err));
}

base::Result<std::size_t> DeviceFile::Write(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) {
        return std::unexpected(SystemError("write", EBADF));
    }
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
        return std::unexpected(SystemError("write", errno));
    }
    return static_cast<std::size_t>(n);
}

base::MaybeError DeviceFile::Close() {
    if (fd_ < 0) {
        return SystemError("close", EBADF);
    }
    // The descriptor is gone after close(2) whatever it reports, so it is
    // never closed twice.
    if (::close(std::exchange(fd_, -1)) != 0) {
        return SystemError("close", errno);
    }
    return std::nullopt;
}

}  // namespace led
