// sendBatch: sealed datagrams for one link, waiting to leave together in one
// system call (DatagramSocket::sendSegments). The datagrams of one large read
// from the tunnel device are mostly of one size, which is what a segmented
// send needs: every datagram as long as the first, the last one possibly
// shorter. A datagram that breaks that rule, or would make the batch too long,
// sends the batch first.
//
// Not thread-safe: the session's sending task owns its batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

class sendBatch {
 public:
  // Limits of one segmented send: the segments' total within one UDP
  // datagram's payload, and the kernel's segment count.
  static constexpr size_t kMaxBytes = 65000;
  static constexpr size_t kMaxDatagrams = 64;

  // Whether a datagram of `size` bytes can join the batch.
  bool fits(size_t size) const {
    if (count_ == 0) return size <= kMaxBytes;
    return used_ == count_ * segment_ && size <= segment_ && used_ + size <= kMaxBytes &&
           count_ < kMaxDatagrams;
  }

  // Room for a datagram of `size` bytes at the end; fits(size) must hold.
  std::span<uint8_t> append(size_t size) {
    if (bytes_.size() < kMaxBytes) bytes_.resize(kMaxBytes);
    if (count_ == 0) segment_ = size;
    std::span<uint8_t> room(bytes_.data() + used_, size);
    used_ += size;
    ++count_;
    return room;
  }

  std::span<const uint8_t> bytes() const { return {bytes_.data(), used_}; }
  size_t segmentSize() const { return segment_; }
  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() {
    used_ = 0;
    count_ = 0;
    segment_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  size_t count_ = 0;
  size_t segment_ = 0;
};

}  // namespace korvane
