// The device's frames written by a task of their own. Writing a frame into a
// TUN device runs the local stack's receive of it (routing, the receiving
// TCP and its acknowledgement) inside the write, about as long as opening and
// ordering the packets took: on one thread the two take turns on one core,
// with the writer they run side by side on two.
//
// Frames leave in the order pushed. A push waits while kTunFramesQueued
// frames wait already, so a device that falls behind slows its producer
// instead of holding more. Thread-safety: push and stop from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "common/task.h"

namespace korvane::linuxnet {

inline constexpr size_t kTunFramesQueued = 64;
// A frame this short (a bare acknowledgement, a ping, a small datagram) is
// written at once by its producer when nothing waits or is being written:
// handed to the task, a stream of acknowledgements met a thread's wake-up
// each, and an upload's BBR sender, which paces by their rate, carried 1-2 %
// less over the bond. Longer frames (joined runs) always go to the task.
inline constexpr size_t kTunInlineFrameMax = 256;

class tunFrameWriter {
 public:
  // `write` hands one whole frame to the device; it runs on the writer's task
  // only, and a frame it cannot write is lost like a packet on a congested
  // link.
  using writeFn = std::function<void(std::span<const uint8_t> frame)>;
  explicit tunFrameWriter(writeFn write) : write_(std::move(write)) {}
  ~tunFrameWriter() { stop(); }
  tunFrameWriter(const tunFrameWriter&) = delete;
  tunFrameWriter& operator=(const tunFrameWriter&) = delete;

  // Queues header and packet as one frame (copied), or writes a short one at
  // once (kTunInlineFrameMax); starts the task at the first queued frame.
  // False once stopped.
  bool push(std::span<const uint8_t> header, std::span<const uint8_t> packet);
  // Ends the task, after the frame it is writing, and drops what waits.
  // Later pushes fail. Waits for the task to end.
  void stop();

 private:
  void run();

  const writeFn write_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queued_;  // guarded by mu_
  std::vector<std::vector<uint8_t>> spare_;  // guarded by mu_: written frames' buffers, for reuse
  bool writing_ = false;                     // guarded by mu_: a frame is being written
  bool started_ = false;                     // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  TaskHandle task_;                          // set under mu_ at the first push
};

}  // namespace korvane::linuxnet
