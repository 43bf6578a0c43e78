#include "bus/unix_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace bus {

UnixFd& UnixFd::operator=(UnixFd&& other) noexcept {
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UnixFd::Reset() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

UnixFd UnixFd::Duplicate(int fd) {
    // Above the standard streams, so that a duplicate never lands on 0, 1 or 2.
    return UnixFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace bus
