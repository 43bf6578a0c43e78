#pragma once

#include <utility>

namespace bus {

// An owned file descriptor: closed when the object goes, unless released.
class UnixFd {
  public:
    UnixFd() = default;
    explicit UnixFd(int fd) : fd_(fd) {}
    UnixFd(UnixFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UnixFd& operator=(UnixFd&& other) noexcept;
    UnixFd(const UnixFd&) = delete;
    UnixFd& operator=(const UnixFd&) = delete;
    ~UnixFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller.
    int Release() { return std::exchange(fd_, -1); }
    void Reset();

    // A close-on-exec duplicate of fd; invalid if fd could not be duplicated.
    static UnixFd Duplicate(int fd);

  private:
    int fd_ = -1;
};

}  // namespace bus
