#include "net/linux/udp_read_ahead.h"

#include <algorithm>
#include <cstring>

namespace korvane::linuxnet {

bool udpReadAhead::take(std::span<uint8_t> buffer, readDatagram& out) {
  std::lock_guard lock(mu_);
  if (next_ >= count_) return false;
  const slot& s = slots_[next_];
  const msghdr& msg = headers_[next_].msg_hdr;
  const size_t got = std::min<size_t>(headers_[next_].msg_len, kUdpReadAheadSlot);
  out.size = std::min(got, buffer.size());
  std::copy_n(s.bytes.begin(), out.size, buffer.begin());
  out.source = s.source;
  out.local = destinationOf(msg);
  ++next_;
  return true;
}

ssize_t udpReadAhead::fill(int fd) {
  std::lock_guard lock(mu_);
  if (next_ < count_) return static_cast<ssize_t>(count_ - next_);
  if (slots_.empty()) slots_.resize(kUdpReadAhead);
  for (size_t i = 0; i < kUdpReadAhead; ++i) {
    slot& s = slots_[i];
    vectors_[i] = iovec{s.bytes.data(), s.bytes.size()};
    msghdr& msg = headers_[i].msg_hdr;
    msg = msghdr{};
    msg.msg_name = &s.source;
    msg.msg_namelen = sizeof s.source;
    msg.msg_iov = &vectors_[i];
    msg.msg_iovlen = 1;
    msg.msg_control = s.control.data();
    msg.msg_controllen = s.control.size();
    headers_[i].msg_len = 0;
  }
  next_ = 0;
  count_ = 0;
  const int got = ::recvmmsg(fd, headers_.data(), kUdpReadAhead, MSG_DONTWAIT, nullptr);
  if (got < 0) return -1;
  count_ = static_cast<size_t>(got);
  return got;
}

std::array<uint8_t, 4> destinationOf(const msghdr& msg) {
  std::array<uint8_t, 4> out{};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info{};
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    std::memcpy(out.data(), &info.ipi_addr, 4);
  }
  return out;
}

}  // namespace korvane::linuxnet
