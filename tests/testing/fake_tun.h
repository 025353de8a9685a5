// FakeTun: an in-memory tunDevice. Packets queued with inject() come out of
// Read (which waits up to `readWait` and then returns 0 bytes, as the real
// device does after its time-out); Write records packets, or refuses them
// while refuseWrites is set. Close wakes a blocked Read, which then fails, as
// do later calls; after failClose it also reports that error (the device is
// still unusable, as a real one whose close failed). An optional hook reports
// Close to a shared journal.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/tun.h"

namespace korvane::testing {

class FakeTun final : public tunDevice {
 public:
  explicit FakeTun(std::string address = "", int mtu = 0,
                   std::chrono::milliseconds readWait = std::chrono::milliseconds(50))
      : address_(std::move(address)), mtu_(mtu), readWait_(readWait) {}

  Result<void> Close() override {
    std::function<void()> hook;
    std::optional<std::string> closeError;
    {
      std::lock_guard lock(mu_);
      if (!closed_) hook = onClose_;
      closed_ = true;
      ++closes_;
      closeError = closeError_;
    }
    cv_.notify_all();
    if (hook) hook();
    if (closeError) return fail(*closeError);
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, readWait_, [&] { return closed_ || !inbound_.empty() || readError_; });
    if (closed_) return fail("read on closed TUN device");
    if (readError_) return fail(*readError_);
    if (inbound_.empty()) return size_t{0};
    std::vector<uint8_t> packet = std::move(inbound_.front());
    inbound_.pop_front();
    const size_t n = std::min(packet.size(), buffer.size());
    std::copy_n(packet.begin(), n, buffer.begin());
    return n;
  }

  Result<void> SetMTU(int mtu) override {
    std::lock_guard lock(mu_);
    mtu_ = mtu;
    return {};
  }

  Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (closed_) return fail("write on closed TUN device");
    if (refuseWrites_) return fail("send ring full");
    written_.emplace_back(packet.begin(), packet.end());
    return packet.size();
  }

  std::string name() const override { return "Korvane"; }

  // --- test controls ---
  void inject(std::vector<uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      inbound_.push_back(std::move(packet));
    }
    cv_.notify_all();
  }
  void failReads(std::string text) {
    {
      std::lock_guard lock(mu_);
      readError_ = std::move(text);
    }
    cv_.notify_all();
  }
  void refuseWrites(bool refuse) {
    std::lock_guard lock(mu_);
    refuseWrites_ = refuse;
  }
  void failClose(std::string text) {
    std::lock_guard lock(mu_);
    closeError_ = std::move(text);
  }
  void onClose(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onClose_ = std::move(hook);
  }
  std::vector<std::vector<uint8_t>> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::string address() const { return address_; }
  int mtu() const {
    std::lock_guard lock(mu_);
    return mtu_;
  }

 private:
  const std::string address_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int mtu_;                                     // guarded by mu_
  const std::chrono::milliseconds readWait_;
  bool closed_ = false;                         // guarded by mu_
  int closes_ = 0;                              // guarded by mu_
  bool refuseWrites_ = false;                   // guarded by mu_
  std::optional<std::string> readError_;        // guarded by mu_
  std::optional<std::string> closeError_;       // guarded by mu_
  std::deque<std::vector<uint8_t>> inbound_;    // guarded by mu_
  std::vector<std::vector<uint8_t>> written_;   // guarded by mu_
  std::function<void()> onClose_;               // guarded by mu_
};

}  // namespace korvane::testing
