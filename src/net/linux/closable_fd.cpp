/*
 * Keeps the closed mark and the number of users in one atomic word, so both are seen and changed
 * together. Each Use adds two and takes two away, close() sets bit 0, and a departure that leaves
 * just that bit behind releases the descriptors. waitReady() polls the eventfd beside the
 * descriptor, so close() can interrupt it.
 */
#include "net/linux/closable_fd.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "common/datagram_socket.h"

namespace korvane::linuxnet {

Result<void> ClosableFd::adopt(ClosableFd& into, int fd) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved because closing `fd` may overwrite errno.
    int err = errno;
    ::close(fd);
    return failf("eventfd: {}", ::strerror(err));
  }
  into.fd_ = fd;
  into.wakeFd_ = wake;
  // Stored last: on a fresh object the closed bit makes use() refuse until then, so no user sees
  // half-set descriptors.
  into.state_.store(0, std::memory_order_release);
  return {};
}

ClosableFd::~ClosableFd() { close(); }

std::optional<ClosableFd::Use> ClosableFd::use() {
  uint64_t current = state_.load(std::memory_order_acquire);
  while (true) {
    if ((current & kClosedBit) != 0) return std::nullopt;
    // On failure `current` is reloaded, so the closed bit is checked again before the next try.
    if (state_.compare_exchange_weak(current, current + kOneUser, std::memory_order_acq_rel)) {
      return Use(this);
    }
  }
}

void ClosableFd::release() {
  uint64_t previous = state_.fetch_sub(kOneUser, std::memory_order_acq_rel);
  if (previous == (kOneUser | kClosedBit)) releaseDescriptors();
}

bool ClosableFd::close() {
  // Count close itself as a user so the eventfd stays valid while it is written,
  // even if the last other user leaves in between.
  uint64_t previous = state_.fetch_add(kOneUser, std::memory_order_acq_rel);
  if ((previous & kClosedBit) != 0) {
    release();
    return false;
  }
  state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  uint64_t one = 1;
  // The counter is never read, so the eventfd stays readable for every later poll.
  [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  release();
  return true;
}

void ClosableFd::releaseDescriptors() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  // A later close(), such as the destructor's, comes here again and must find nothing to release.
  fd_ = -1;
  wakeFd_ = -1;
}

Result<short> ClosableFd::waitReady(const Use& use, short events, SteadyTime deadline) const {
  pollfd fds[2] = {{use.fd(), events, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (deadline != SteadyTime::max()) {
      auto left = deadline - steadyNow();
      // ppoll refuses a negative time; zero still checks readiness once after a passed deadline.
      if (left < SteadyClock::duration::zero()) left = SteadyClock::duration::zero();
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeoutPtr = &timeout;
    }
    int ready = ::ppoll(fds, 2, timeoutPtr, nullptr);
    if (ready < 0) {
      // The time left is computed anew from the deadline, so signals do not lengthen the wait.
      if (errno == EINTR) continue;
      return failf("poll: {}", ::strerror(errno));
    }
    // Closing takes precedence over ready events and time-outs.
    if (fds[1].revents != 0 || isClosed()) return fail(socketClosedError());
    if (ready == 0) return static_cast<short>(0);
    return fds[0].revents;
  }
}

}  // namespace korvane::linuxnet
