#include "net/linux/tun_frame_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/signal.h"
#include "testing/wait.h"

namespace korvane::linuxnet {
namespace {

using namespace std::chrono_literals;

// What the writer's task wrote, and a gate that holds it inside a write.
struct recordingDevice {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> frames;  // guarded by mu
  Signal open;                               // the task writes only once this is closed
  std::atomic<int> entered{0};

  void write(std::span<const uint8_t> frame) {
    entered.fetch_add(1);
    open.wait();
    std::lock_guard lock(mu);
    frames.emplace_back(frame.begin(), frame.end());
  }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

TEST(TunFrameWriter, FramesLeaveWholeAndInOrderAndAFullQueueHoldsItsProducer) {
  recordingDevice device;
  tunFrameWriter writer([&](std::span<const uint8_t> frame) { device.write(frame); });
  const std::vector<uint8_t> header{0xAA, 0xBB};
  // The task takes the first frame and blocks in its write; the queue then
  // fills, and one push more waits.
  ASSERT_TRUE(writer.push(header, std::vector<uint8_t>{0}));
  ASSERT_TRUE(testing::waitUntil([&] { return device.entered.load() == 1; }));
  for (size_t i = 1; i <= kTunFramesQueued; ++i) {
    ASSERT_TRUE(writer.push(header, std::vector<uint8_t>(i % 7 + 1, static_cast<uint8_t>(i))));
  }
  std::atomic<bool> lastPushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(writer.push(header, std::vector<uint8_t>{0xEE}));
    lastPushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(lastPushed.load()) << "a push went on while the queue was full";
  device.open.close();
  producer.join();
  ASSERT_TRUE(testing::waitUntil([&] { return device.count() == kTunFramesQueued + 2; }));

  std::lock_guard lock(device.mu);
  EXPECT_EQ(device.frames.front(), (std::vector<uint8_t>{0xAA, 0xBB, 0}));
  for (size_t i = 1; i <= kTunFramesQueued; ++i) {
    std::vector<uint8_t> expected{0xAA, 0xBB};
    expected.insert(expected.end(), i % 7 + 1, static_cast<uint8_t>(i));
    EXPECT_EQ(device.frames[i], expected) << "frame " << i;
  }
  EXPECT_EQ(device.frames.back(), (std::vector<uint8_t>{0xAA, 0xBB, 0xEE}));
}

TEST(TunFrameWriter, StopEndsTheTaskDropsWhatWaitsAndFreesAWaitingProducer) {
  recordingDevice device;
  tunFrameWriter writer([&](std::span<const uint8_t> frame) { device.write(frame); });
  ASSERT_TRUE(writer.push({}, std::vector<uint8_t>{1}));
  ASSERT_TRUE(testing::waitUntil([&] { return device.entered.load() == 1; }));
  for (size_t i = 0; i < kTunFramesQueued; ++i) ASSERT_TRUE(writer.push({}, std::vector<uint8_t>{2}));
  std::atomic<int> refused{0};
  std::thread producer([&] {
    if (!writer.push({}, std::vector<uint8_t>{3})) refused.fetch_add(1);
  });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { writer.stop(); });
  std::this_thread::sleep_for(20ms);
  device.open.close();  // the write in progress ends; nothing queued follows it
  stopper.join();
  producer.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(device.count(), 1u);
  EXPECT_FALSE(writer.push({}, std::vector<uint8_t>{4}));

  // A writer that never wrote stops at once.
  tunFrameWriter idle([](std::span<const uint8_t>) {});
  idle.stop();
  EXPECT_FALSE(idle.push({}, std::vector<uint8_t>{5}));
}

}  // namespace
}  // namespace korvane::linuxnet
