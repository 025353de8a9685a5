// An owned socket descriptor, closed when the owner lets it go.
#pragma once

#include <unistd.h>

#include <utility>

namespace korvane {

// Move-only, so one object owns a descriptor at a time; -1 means it holds none, and a moved-from
// object therefore closes nothing.
class socketFd {
 public:
  socketFd() = default;
  explicit socketFd(int fd) : fd_(fd) {}
  socketFd(socketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  socketFd& operator=(socketFd&& other) noexcept {
    // Without this check a self-move would close the very socket it should keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  socketFd(const socketFd&) = delete;
  socketFd& operator=(const socketFd&) = delete;
  ~socketFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The caller must close the returned descriptor from here on.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvane
