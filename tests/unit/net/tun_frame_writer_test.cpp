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
  // Longer than kTunInlineFrameMax: every frame goes through the queue.
  const auto longPacket = [](size_t n, uint8_t fill) {
    return std::vector<uint8_t>(kTunInlineFrameMax + n, fill);
  };
  // The task takes the first frame and blocks in its write; the queue then
  // fills, and one push more waits.
  ASSERT_TRUE(writer.push(header, longPacket(0, 0)));
  ASSERT_TRUE(testing::waitUntil([&] { return device.entered.load() == 1; }));
  for (size_t i = 1; i <= kTunFramesQueued; ++i) {
    ASSERT_TRUE(writer.push(header, longPacket(i % 7, static_cast<uint8_t>(i))));
  }
  std::atomic<bool> lastPushed{false};
  std::thread producer([&] {
    EXPECT_TRUE(writer.push(header, longPacket(0, 0xEE)));
    lastPushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(lastPushed.load()) << "a push went on while the queue was full";
  device.open.close();
  producer.join();
  ASSERT_TRUE(testing::waitUntil([&] { return device.count() == kTunFramesQueued + 2; }));

  std::lock_guard lock(device.mu);
  const auto framed = [&](const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame = header;
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
  };
  EXPECT_EQ(device.frames.front(), framed(longPacket(0, 0)));
  for (size_t i = 1; i <= kTunFramesQueued; ++i) {
    EXPECT_EQ(device.frames[i], framed(longPacket(i % 7, static_cast<uint8_t>(i)))) << "frame " << i;
  }
  EXPECT_EQ(device.frames.back(), framed(longPacket(0, 0xEE)));
}

// A short frame is written by its producer when nothing is on its way, and
// queued behind whatever is: the order holds either way.
TEST(TunFrameWriter, AShortFrameGoesAtOnceOnlyWhenNothingIsOnItsWay) {
  recordingDevice device;
  device.open.close();
  std::atomic<int> writes{0};
  std::thread::id writerThread;
  tunFrameWriter writer([&](std::span<const uint8_t> frame) {
    writerThread = std::this_thread::get_id();
    writes.fetch_add(1);
    device.write(frame);
  });
  ASSERT_TRUE(writer.push({}, std::vector<uint8_t>{1}));
  EXPECT_EQ(writes.load(), 1) << "a short frame on an idle device was not written at once";
  EXPECT_EQ(writerThread, std::this_thread::get_id());

  recordingDevice held;
  std::vector<uint8_t> order;
  std::mutex orderMu;
  tunFrameWriter queued([&](std::span<const uint8_t> frame) {
    held.write(frame);
    std::lock_guard lock(orderMu);
    order.push_back(frame.back());
  });
  ASSERT_TRUE(queued.push({}, std::vector<uint8_t>(kTunInlineFrameMax + 1, 7)));
  ASSERT_TRUE(testing::waitUntil([&] { return held.entered.load() == 1; }));
  std::thread shortOne([&] { EXPECT_TRUE(queued.push({}, std::vector<uint8_t>{8})); });
  std::this_thread::sleep_for(20ms);
  held.open.close();
  shortOne.join();
  ASSERT_TRUE(testing::waitUntil([&] { return held.count() == 2; }));
  std::lock_guard lock(orderMu);
  EXPECT_EQ(order, (std::vector<uint8_t>{7, 8}));
}

TEST(TunFrameWriter, StopEndsTheTaskDropsWhatWaitsAndFreesAWaitingProducer) {
  recordingDevice device;
  tunFrameWriter writer([&](std::span<const uint8_t> frame) { device.write(frame); });
  const std::vector<uint8_t> frame(kTunInlineFrameMax + 1, 2);  // queued, never written at once
  ASSERT_TRUE(writer.push({}, frame));
  ASSERT_TRUE(testing::waitUntil([&] { return device.entered.load() == 1; }));
  for (size_t i = 0; i < kTunFramesQueued; ++i) ASSERT_TRUE(writer.push({}, frame));
  std::atomic<int> refused{0};
  std::thread producer([&] {
    if (!writer.push({}, frame)) refused.fetch_add(1);
  });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { writer.stop(); });
  std::this_thread::sleep_for(20ms);
  device.open.close();  // the write in progress ends; nothing queued follows it
  stopper.join();
  producer.join();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(device.count(), 1u);
  EXPECT_FALSE(writer.push({}, std::vector<uint8_t>{4}));  // short or not

  // A writer that never wrote stops at once.
  tunFrameWriter idle([](std::span<const uint8_t>) {});
  idle.stop();
  EXPECT_FALSE(idle.push({}, std::vector<uint8_t>{5}));
}

}  // namespace
}  // namespace korvane::linuxnet
