/*
 * Turns a frame read from the tun driver into finished packets. start checks the driver's header
 * against the packet and picks one of two modes: wholeLeft_ for a packet that needs no cutting, or
 * a non-zero headersLength_ for a TCP packet to be cut. next then copies out of the frame, which
 * packet_ still points into, while payloadOffset_ and segmentIndex_ record the progress. The
 * checksum helpers pass unfolded 64-bit sums along, so a pseudo-header and the data can be added
 * in steps and folded once.
 */
#include "net/tun_offload.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"

namespace korvane {

namespace {

constexpr uint8_t kProtocolTcp = 6;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kIpTotalLength = 2;
constexpr size_t kIpIdentification = 4;
constexpr size_t kIpChecksum = 10;
constexpr size_t kIpSource = 12;
constexpr size_t kTcpSequence = 4;
constexpr size_t kTcpFlags = 13;
constexpr size_t kTcpChecksum = 16;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;

// memcpy avoids an unaligned load, and the bytes are not swapped because the driver's header is in
// machine order, unlike the packet fields read with getU16.
uint16_t nativeU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

std::optional<vnetHeader> parseVnetHeader(std::span<const uint8_t> frame) {
  if (frame.size() < kVnetHeaderSize) return std::nullopt;
  vnetHeader h;
  h.flags = frame[0];
  h.gsoType = frame[1];
  h.headerLength = nativeU16(&frame[2]);
  h.segmentSize = nativeU16(&frame[4]);
  h.checksumStart = nativeU16(&frame[6]);
  h.checksumOffset = nativeU16(&frame[8]);
  return h;
}

uint64_t onesComplementAdd(uint64_t sum, std::span<const uint8_t> data) {
  size_t i = 0;
  // Four words at a time; a 64-bit sum cannot overflow within 64 KiB.
  for (; i + 8 <= data.size(); i += 8) {
    sum += getU16(&data[i]);
    sum += getU16(&data[i + 2]);
    sum += getU16(&data[i + 4]);
    sum += getU16(&data[i + 6]);
  }
  for (; i + 2 <= data.size(); i += 2) sum += getU16(&data[i]);
  // The odd byte is the high half of its word: a lone 0x45 adds 0x4500. When sums are chained,
  // only the last piece may have an odd length, since each call starts on a fresh word.
  if (i < data.size()) sum += uint64_t{data[i]} << 8;
  return sum;
}

// Folding can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and a second pass
// gives 1.
uint16_t foldChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

bool offloadSplitter::start(std::span<const uint8_t> frame) {
  // The state is cleared before the first check, so after a refused frame next and remaining give
  // 0 instead of carrying on with the previous one.
  packet_ = {};
  wholeLeft_ = false;
  payloadOffset_ = 0;
  segmentIndex_ = 0;
  headersLength_ = 0;
  auto header = parseVnetHeader(frame);
  if (!header) return false;
  const std::span<const uint8_t> packet = frame.subspan(kVnetHeaderSize);
  // The ECN bit only qualifies the kind, so 0x81 is handled as kGsoTcp4.
  const uint8_t kind = header->gsoType & static_cast<uint8_t>(~vnetHeader::kGsoEcn);
  if (kind == vnetHeader::kGsoNone) {
    // nextWhole writes two bytes at this place without checking again. With start 20 and offset
    // 16, the packet must hold at least 38 bytes.
    if ((header->flags & vnetHeader::kNeedsChecksum) != 0 &&
        size_t{header->checksumStart} + header->checksumOffset + 2 > packet.size()) {
      return false;
    }
    header_ = *header;
    packet_ = packet;
    wholeLeft_ = true;
    return true;
  }
  if (kind != vnetHeader::kGsoTcp4 || header->segmentSize == 0) return false;
  // The driver's header length may cover more than the headers, so the
  // headers' own length fields decide where the payload starts.
  if (packet.size() < kIpv4MinHeader || (packet[0] >> 4) != 4 || packet[9] != kProtocolTcp) return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The TCP length below works
  // the same way.
  const size_t ipLength = size_t{packet[0] & 0x0fu} * 4;
  if (ipLength < kIpv4MinHeader || packet.size() < ipLength + kTcpMinHeader) return false;
  const size_t tcpLength = static_cast<size_t>(packet[ipLength + 12] >> 4) * 4;
  if (tcpLength < kTcpMinHeader || packet.size() < ipLength + tcpLength) return false;
  header_ = *header;
  packet_ = packet;
  headersLength_ = ipLength + tcpLength;
  return true;
}

size_t offloadSplitter::remaining() const {
  if (wholeLeft_) return 1;
  if (headersLength_ == 0) return 0;
  const size_t payload = packet_.size() - headersLength_;
  if (payloadOffset_ >= payload) return payload == 0 && segmentIndex_ == 0 ? 1 : 0;
  // Rounds up, as a short last segment counts too: 3000 bytes left at segment size 1400 give 4399
  // / 1400 = 3.
  return (payload - payloadOffset_ + header_.segmentSize - 1) / header_.segmentSize;
}

size_t offloadSplitter::next(std::span<uint8_t> out) {
  if (wholeLeft_) return nextWhole(out);
  if (headersLength_ != 0) return nextSegment(out);
  return 0;
}

size_t offloadSplitter::nextWhole(std::span<uint8_t> out) {
  // Cleared before the size check, so a packet too long for the buffer is dropped rather than
  // offered again.
  wholeLeft_ = false;
  if (packet_.size() > out.size()) return 0;
  std::memcpy(out.data(), packet_.data(), packet_.size());
  if ((header_.flags & vnetHeader::kNeedsChecksum) != 0) {
    // The field holds the pseudo-header's sum; the sum from the checksum's
    // start to the end, field included, finishes it. A zero result is sent as
    // all ones, which means the same and never reads as "no checksum" in UDP.
    const size_t field = size_t{header_.checksumStart} + header_.checksumOffset;
    const uint64_t sum = onesComplementAdd(0, std::span<const uint8_t>(out.data(), packet_.size())
                                                   .subspan(header_.checksumStart));
    uint16_t checksum = static_cast<uint16_t>(~foldChecksum(sum));
    if (checksum == 0) checksum = 0xffff;
    putU16(&out[field], checksum);
  }
  return packet_.size();
}

size_t offloadSplitter::nextSegment(std::span<uint8_t> out) {
  const size_t payload = packet_.size() - headersLength_;
  // A large packet with no payload at all still goes out once.
  if (payloadOffset_ >= payload && !(payload == 0 && segmentIndex_ == 0)) return 0;
  const size_t length = std::min<size_t>(header_.segmentSize, payload - payloadOffset_);
  const size_t total = headersLength_ + length;
  if (total > out.size()) {
    // A zero headersLength_ ends the frame: next and remaining report 0 until the next start.
    headersLength_ = 0;
    return 0;
  }
  const bool first = segmentIndex_ == 0;
  const bool last = payloadOffset_ + length >= payload;
  std::memcpy(out.data(), packet_.data(), headersLength_);
  std::memcpy(out.data() + headersLength_, packet_.data() + headersLength_ + payloadOffset_, length);

  // The fields are patched in the copy. The frame's own headers stay untouched as the template, so
  // each segment adds its full offset to the original values.
  const size_t ipLength = size_t{out[0] & 0x0fu} * 4;
  uint8_t* ip = out.data();
  uint8_t* tcp = out.data() + ipLength;
  putU16(ip + kIpTotalLength, static_cast<uint16_t>(total));
  putU16(ip + kIpIdentification, static_cast<uint16_t>(getU16(ip + kIpIdentification) + segmentIndex_));
  putU16(ip + kIpChecksum, 0);
  putU16(ip + kIpChecksum, static_cast<uint16_t>(~foldChecksum(onesComplementAdd(0, {ip, ipLength}))));

  // With segment size 1400 and an original sequence number of 1000, the third segment has offset
  // 2800: it carries sequence 3800 and an IP ID two above the original.
  putU32(tcp + kTcpSequence, getU32(tcp + kTcpSequence) + static_cast<uint32_t>(payloadOffset_));
  // FIN and PSH belong to the end of the data and CWR to its beginning. A lone segment is both
  // first and last, so it keeps all three.
  if (!last) tcp[kTcpFlags] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
  if (!first) tcp[kTcpFlags] &= static_cast<uint8_t>(~kTcpCwr);
  // The field holds a partial sum made for the whole packet; each segment's
  // checksum is made afresh over its own pseudo-header and bytes.
  putU16(tcp + kTcpChecksum, 0);
  const size_t tcpTotal = total - ipLength;
  // The eight bytes are the source and destination addresses; with the protocol and the TCP length
  // they make up the pseudo-header.
  uint64_t sum = onesComplementAdd(0, {ip + kIpSource, 8});
  sum += kProtocolTcp;
  sum += tcpTotal;
  sum = onesComplementAdd(sum, {tcp, tcpTotal});
  putU16(tcp + kTcpChecksum, static_cast<uint16_t>(~foldChecksum(sum)));

  payloadOffset_ += length;
  ++segmentIndex_;
  return total;
}

}  // namespace korvane
