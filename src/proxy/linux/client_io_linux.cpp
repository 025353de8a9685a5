/*
 * Blocking socket helpers for the client side of the local proxy: a loopback listener, an accept
 * that another thread can interrupt, a read with a deadline and a write that finishes or fails.
 * One thread sits in waitAccept on the listener and the wake handle together, and wakeUp from
 * elsewhere ends that wait. Read and write work on blocking and non-blocking sockets alike, as
 * they poll when there is nothing to do.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <chrono>

#include "proxy/client_io.h"

namespace korvane {

Result<socketFd> listenLoopback(int port) {
  socketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failf("listen tcp 127.0.0.1:{}: socket: {}", port, ::strerror(errno));
  // Lets the port be bound again soon after a stop, while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return failf("listen tcp 127.0.0.1:{}: bind: {}", port, ::strerror(errno));
  }
  if (::listen(fd.get(), 1024) != 0) return failf("listen tcp 127.0.0.1:{}: listen: {}", port, ::strerror(errno));
  return fd;
}

socketFd makeWakeHandle() { return socketFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void wakeUp(int wakeFd) {
  // An eventfd takes exactly eight bytes and adds them to its counter. waitAccept does not read
  // the counter, so the handle stays readable and later waits return at once too.
  uint64_t one = 1;
  (void)::write(wakeFd, &one, sizeof one);
}

acceptOutcome waitAccept(int listenFd, int wakeFd, acceptedClient& out) {
  pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int ready = ::poll(fds, 2, -1);
  if (ready < 0) return errno == EINTR ? acceptOutcome::failed : acceptOutcome::failed;
  // Looked at before the listener, so a wake wins even when a client is waiting as well.
  if (fds[1].revents != 0) return acceptOutcome::woken;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return acceptOutcome::failed;
  out.fd = socketFd(fd);
  out.sourcePort = peer.sin_family == AF_INET ? ntohs(peer.sin_port) : 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return acceptOutcome::accepted;
}

// Appends at most `most` bytes to `buffer` and keeps what it held. The first try ignores the
// deadline, so data already received is delivered even when time is up.
readOutcome readSome(int fd, std::string& buffer, size_t most, SteadyTime deadline) {
  // Bytes that are already there need no wait.
  {
    const size_t before = buffer.size();
    buffer.resize(before + most);
    const ssize_t got = ::recv(fd, buffer.data() + before, most, MSG_DONTWAIT);
    // Cuts off the unused room: with 100 bytes before and 50 received the size becomes 150, and on
    // an error it returns to 100.
    buffer.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) return readOutcome::data;
    if (got == 0) return readOutcome::closed;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return readOutcome::failed;
  }
  for (;;) {
    // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as timed out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow()).count();
    if (left <= 0) return readOutcome::timedOut;
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within an int; a wait cut short by it returns 0 and the loop works
    // out the time left again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return readOutcome::failed;
    }
    if (ready == 0) continue;
    const size_t before = buffer.size();
    buffer.resize(before + most);
    const ssize_t got = ::recv(fd, buffer.data() + before, most, MSG_DONTWAIT);
    buffer.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got > 0) return readOutcome::data;
    if (got == 0) return readOutcome::closed;
    // Readiness is only a hint; if nothing is there after all, wait again until the deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return readOutcome::failed;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by default
    // end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        // Five seconds apply to each wait for room, not to the whole write, so a slow but steady
        // reader is not cut off.
        if (::poll(&p, 1, 5000) <= 0) return false;
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace korvane
