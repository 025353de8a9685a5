// Datagrams one recvmmsg brought in beyond the one a receive asked for, handed
// out by the receives that follow: under load a reader makes one system call
// per batch instead of one per datagram, which is most of what a tunnel
// endpoint spends per packet after the cryptography.
//
// Thread-safety: all members may be called from any thread (the relay's
// readers share one socket); a datagram goes to exactly one caller, and the
// datagrams of one batch leave in the order the kernel gave them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace korvane::linuxnet {

inline constexpr size_t kUdpReadAhead = 32;
// Room per datagram. The endpoints' datagrams stay under 2,100 bytes; a longer
// one is cut here, as a receive into the caller's smaller buffer would cut it.
inline constexpr size_t kUdpReadAheadSlot = 4096;

struct readDatagram {
  size_t size = 0;  // bytes copied into the caller's buffer
  sockaddr_in source{};
  std::array<uint8_t, 4> local{};  // IP_PKTINFO's destination, when the socket reports it
};

class udpReadAhead {
 public:
  // Copies the next datagram read ahead into `buffer` (cut to its size);
  // false when none is left.
  bool take(std::span<uint8_t> buffer, readDatagram& out);
  // Reads up to kUdpReadAhead datagrams from `fd` without waiting, if none is
  // left over. Returns how many (or that some were left), or -1 with errno
  // set as recvmmsg set it.
  ssize_t fill(int fd);

 private:
  struct slot {
    std::array<uint8_t, kUdpReadAheadSlot> bytes;
    sockaddr_in source;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;
  };

  std::mutex mu_;
  std::vector<slot> slots_;  // guarded by mu_; made at the first fill
  // recvmmsg's descriptions of the slots, set anew by each fill. Guarded by mu_.
  std::array<mmsghdr, kUdpReadAhead> headers_{};
  std::array<iovec, kUdpReadAhead> vectors_{};
  size_t next_ = 0;   // guarded by mu_: the next slot to hand out
  size_t count_ = 0;  // guarded by mu_: slots filled by the last recvmmsg
};

// The destination address IP_PKTINFO reported for a received message, or
// zeros.
std::array<uint8_t, 4> destinationOf(const msghdr& msg);

}  // namespace korvane::linuxnet
