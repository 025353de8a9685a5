#include "net/tun_coalescer.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace korvane {

namespace {

constexpr size_t kIpHeader = 20;  // only packets without IP options join
constexpr size_t kMaxIpPacket = 65535;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kDontFragment = 0x40;

// The parts of one packet that decide whether it can join a run.
struct tcpSegment {
  size_t headers = 0;  // IP and TCP headers
  size_t payload = 0;
  uint8_t flags = 0;
  uint32_t sequence = 0;
};

// A plain segment: IPv4 without options or fragmentation, TCP with only ACK
// (and PSH) set, a total length that matches, a payload, and valid IP and TCP
// checksums (the headers are rebuilt and the kernel checks neither again once
// joined, so a damaged segment must stay apart for the kernel to drop).
bool plainSegment(std::span<const uint8_t> p, tcpSegment& out) {
  if (p.size() < kIpHeader + 20 || p[0] != 0x45 || p[9] != kProtocolTcp) return false;
  if (getU16(&p[2]) != p.size() || (getU16(&p[6]) & 0x3fff) != 0) return false;
  if (foldChecksum(onesComplementAdd(0, p.subspan(0, kIpHeader))) != 0xffff) return false;
  const size_t tcpLength = static_cast<size_t>(p[kIpHeader + 12] >> 4) * 4;
  if (tcpLength < 20 || p.size() <= kIpHeader + tcpLength) return false;
  const uint8_t flags = p[kIpHeader + 13];
  if ((flags & ~kTcpPsh) != kTcpAck || (p[kIpHeader + 12] & 0x0f) != 0) return false;
  uint64_t sum = onesComplementAdd(0, p.subspan(12, 8));
  sum += kProtocolTcp;
  sum += p.size() - kIpHeader;
  if (foldChecksum(onesComplementAdd(sum, p.subspan(kIpHeader))) != 0xffff) return false;
  out.headers = kIpHeader + tcpLength;
  out.payload = p.size() - out.headers;
  out.flags = flags;
  out.sequence = getU32(&p[kIpHeader + 4]);
  return true;
}

void writeWhole(std::span<const uint8_t> packet, const segmentCoalescer::sink& write) {
  static constexpr uint8_t kEmpty[kVnetHeaderSize] = {};
  write(kEmpty, packet);
}

}  // namespace

segmentCoalescer::segmentCoalescer() : packet_(kMaxIpPacket) {}

bool segmentCoalescer::joins(std::span<const uint8_t> p) const {
  tcpSegment s;
  if (!plainSegment(p, s)) return false;
  const uint8_t* first = packet_.data();
  if (s.headers != headersLength_ || s.payload > segmentSize_ || s.sequence != nextSequence_) return false;
  if (length_ + s.payload > kMaxIpPacket || segments_ >= kMaxSegments) return false;
  // Same addresses, TOS (ECN marks included), TTL and DF bit, and an ID one
  // up per segment: the kernel numbers the segments so when it cuts the packet.
  if (p[1] != first[1] || p[8] != first[8] || std::memcmp(&p[12], &first[12], 8) != 0) return false;
  if ((p[6] & kDontFragment) != (first[6] & kDontFragment)) return false;
  if (getU16(&p[4]) != static_cast<uint16_t>(getU16(&first[4]) + segments_)) return false;
  // Same ports, acknowledgement, window, urgent pointer and options: every
  // byte of the TCP header but the sequence number, the flags' PSH and the
  // checksum, so that cutting the joined packet gives back the segments.
  const uint8_t* tcp = &p[kIpHeader];
  const uint8_t* firstTcp = first + kIpHeader;
  if (std::memcmp(tcp, firstTcp, 4) != 0 || std::memcmp(tcp + 8, firstTcp + 8, 5) != 0) return false;
  if (std::memcmp(tcp + 14, firstTcp + 14, 2) != 0 || std::memcmp(tcp + 18, firstTcp + 18, 2) != 0) return false;
  if (std::memcmp(tcp + 20, firstTcp + 20, headersLength_ - kIpHeader - 20) != 0) return false;
  return true;
}

void segmentCoalescer::start(std::span<const uint8_t> p) {
  tcpSegment s;
  plainSegment(p, s);
  std::memcpy(packet_.data(), p.data(), p.size());
  length_ = p.size();
  segments_ = 1;
  headersLength_ = s.headers;
  segmentSize_ = s.payload;
  nextSequence_ = s.sequence + static_cast<uint32_t>(s.payload);
  pushed_ = (s.flags & kTcpPsh) != 0;
}

void segmentCoalescer::add(std::span<const uint8_t> p, const sink& write) {
  if (segments_ > 0 && joins(p)) {
    const size_t payload = p.size() - headersLength_;
    std::memcpy(packet_.data() + length_, p.data() + headersLength_, payload);
    length_ += payload;
    ++segments_;
    nextSequence_ += static_cast<uint32_t>(payload);
    pushed_ = pushed_ || (p[kIpHeader + 13] & kTcpPsh) != 0;
    // A push or a short segment ends the run, as it ends the sender's write.
    if (pushed_ || payload < segmentSize_) flush(write);
    return;
  }
  flush(write);
  tcpSegment s;
  if (!plainSegment(p, s) || (s.flags & kTcpPsh) != 0 || p.size() > packet_.size()) {
    writeWhole(p, write);
    return;
  }
  start(p);
}

void segmentCoalescer::flush(const sink& write) {
  if (segments_ == 0) return;
  const std::span<uint8_t> packet(packet_.data(), length_);
  const size_t runs = segments_;
  segments_ = 0;
  if (runs == 1) {
    writeWhole(packet, write);  // exactly as it came
    return;
  }
  putU16(&packet[2], static_cast<uint16_t>(length_));
  putU16(&packet[10], 0);
  putU16(&packet[10], static_cast<uint16_t>(~foldChecksum(onesComplementAdd(0, packet.subspan(0, kIpHeader)))));
  if (pushed_) packet[kIpHeader + 13] |= kTcpPsh;
  // The checksum is left for the driver to finish ("needs checksum"): the
  // field holds the pseudo-header's sum over the whole packet's TCP length,
  // which is also what the kernel expects when it cuts the packet again.
  uint64_t pseudo = onesComplementAdd(0, packet.subspan(12, 8));
  pseudo += kProtocolTcp;
  pseudo += length_ - kIpHeader;
  putU16(&packet[kIpHeader + 16], foldChecksum(pseudo));

  uint8_t header[kVnetHeaderSize];
  const uint16_t fields[4] = {static_cast<uint16_t>(headersLength_), static_cast<uint16_t>(segmentSize_),
                              static_cast<uint16_t>(kIpHeader), uint16_t{16}};
  header[0] = vnetHeader::kNeedsChecksum;
  header[1] = vnetHeader::kGsoTcp4;
  std::memcpy(&header[2], fields, sizeof fields);  // the machine's own order, as the driver reads it
  write(header, packet);
}

}  // namespace korvane
