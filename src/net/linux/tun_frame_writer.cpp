#include "net/linux/tun_frame_writer.h"

namespace korvane::linuxnet {

namespace {

// Header and packet, one after the other, in `frame` (its capacity kept).
void assemble(std::vector<uint8_t>& frame, std::span<const uint8_t> header, std::span<const uint8_t> packet) {
  frame.assign(header.begin(), header.end());
  frame.insert(frame.end(), packet.begin(), packet.end());
}

}  // namespace

bool tunFrameWriter::push(std::span<const uint8_t> header, std::span<const uint8_t> packet) {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  if (header.size() + packet.size() <= kTunInlineFrameMax && queued_.empty() && !writing_) {
    // Nothing before it is still on its way: writing it here keeps the order.
    writing_ = true;
    lock.unlock();
    thread_local std::vector<uint8_t> frame;
    assemble(frame, header, packet);
    write_(frame);
    lock.lock();
    writing_ = false;
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  if (!started_) {
    started_ = true;
    task_ = safeGo("tun-writer", [this] { run(); });
  }
  changed_.wait(lock, [this] { return stopped_ || queued_.size() < kTunFramesQueued; });
  if (stopped_) return false;
  std::vector<uint8_t> frame;
  if (!spare_.empty()) {
    frame = std::move(spare_.back());
    spare_.pop_back();
  }
  assemble(frame, header, packet);
  queued_.push_back(std::move(frame));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void tunFrameWriter::stop() {
  TaskHandle task;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queued_.clear();
    task = task_;
  }
  changed_.notify_all();
  task.wait();
}

void tunFrameWriter::run() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return stopped_ || (!queued_.empty() && !writing_); });
    if (stopped_) return;
    std::vector<uint8_t> frame = std::move(queued_.front());
    queued_.pop_front();
    writing_ = true;
    lock.unlock();
    changed_.notify_all();  // a producer may wait for room
    write_(frame);
    lock.lock();
    writing_ = false;
    if (spare_.size() < kTunFramesQueued) spare_.push_back(std::move(frame));
  }
}

}  // namespace korvane::linuxnet
