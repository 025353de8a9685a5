#include "bond/channel.h"

#include <array>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "common/task.h"

namespace korvane {
namespace {

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Two channels built crosswise, as client and server hold them.
struct ChannelPair {
  std::array<uint8_t, 32> key1{}, key2{};
  std::shared_ptr<channel> a, b;
  ChannelPair() {
    key1.fill(0x11);
    key2.fill(0x22);
    a = newChannel(key1, key2).value();
    b = newChannel(key2, key1).value();
  }
};

constexpr std::string_view kMessage = "hello korvane - test packet 1234567890";

TEST(ChannelTest, SealsAndOpensAcrossThePair) {
  ChannelPair p;
  auto packet = p.a->seal(3, bytes(kMessage));
  ASSERT_EQ(kMessage.size(), 38u);
  EXPECT_EQ(packet.size(), 63u);
  EXPECT_EQ(packet[0], 3);
  EXPECT_EQ(getU64(packet.data() + 1), 0u);

  auto opened = p.b->open(packet);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->type, 3);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(opened->payload.data()),
                             opened->payload.size()),
            kMessage);

  // A channel cannot open what it sealed itself: the directions have their own keys.
  auto second = p.a->seal(3, bytes(kMessage));
  EXPECT_EQ(getU64(second.data() + 1), 1u);
  EXPECT_FALSE(p.a->open(second).has_value());
  EXPECT_TRUE(p.b->open(second).has_value());
}

TEST(ChannelTest, ReplayIsRefusedWithTheSharedError) {
  ChannelPair p;
  auto packet = p.a->seal(4, bytes("ping-payload"));
  ASSERT_TRUE(p.b->open(packet).has_value());
  auto again = p.b->open(packet);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(authenticationFailedError()));
  EXPECT_EQ(again.error().text(), "authentication failed");
}

TEST(ChannelTest, EverySingleBitFlipIsRefusedAndMovesNothing) {
  ChannelPair p;
  auto packet = p.a->seal(3, bytes(kMessage));
  for (size_t bit = 0; bit < packet.size() * 8; ++bit) {
    auto copy = packet;
    copy[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto result = p.b->open(copy);
    ASSERT_FALSE(result.has_value()) << "bit " << bit;
    EXPECT_TRUE(result.error().is(authenticationFailedError()));
  }
  // None of the refusals touched the window: the untouched packet still opens.
  EXPECT_TRUE(p.b->open(packet).has_value());
}

TEST(ChannelTest, ShortAndEmptyPacketsAreRefused) {
  ChannelPair p;
  // A properly sealed empty payload is 25 bytes and still refused.
  auto empty = p.a->seal(3, {});
  ASSERT_EQ(empty.size(), 25u);
  EXPECT_TRUE(p.b->open(empty).error().is(authenticationFailedError()));
  for (size_t size = 0; size <= 25; ++size) {
    std::vector<uint8_t> junk(size, 0x5a);
    EXPECT_FALSE(p.b->open(junk).has_value()) << size;
  }
  // One payload byte is enough.
  EXPECT_TRUE(p.b->open(p.a->seal(5, bytes("x"))).has_value());
}

TEST(ChannelTest, OutOfOrderDeliveryThroughTheChannel) {
  ChannelPair p;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 6; ++i) packets.push_back(p.a->seal(3, bytes("data")));
  for (int index : {5, 3, 4, 0, 1, 2}) {
    EXPECT_TRUE(p.b->open(packets[index]).has_value()) << index;
  }
  for (const auto& packet : packets) EXPECT_FALSE(p.b->open(packet).has_value());
}

TEST(ChannelTest, BufferFormsAgreeWithTheConvenienceForms) {
  ChannelPair p;
  // sealInPlace: the payload already stands after the 9-byte header.
  std::vector<uint8_t> buffer(kMessage.size() + kSealOverhead);
  std::copy(kMessage.begin(), kMessage.end(), buffer.begin() + kSealHeaderSize);
  EXPECT_EQ(p.a->sealInPlace(3, buffer), 0u);

  // sealTo into a larger buffer reports the sealed length; too small a buffer
  // seals nothing and uses no counter.
  std::array<uint8_t, 128> out{};
  std::array<uint8_t, 62> tooSmall{};
  EXPECT_EQ(p.a->sealTo(3, bytes(kMessage), tooSmall), 0u);
  ASSERT_EQ(p.a->sealTo(3, bytes(kMessage), out), 63u);
  EXPECT_EQ(getU64(out.data() + 1), 1u);

  // openInto into a caller buffer, openInPlace on the datagram itself.
  std::array<uint8_t, 64> plain{};
  auto view = p.b->openInto(std::span(out).first(63), plain);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->payload.size(), kMessage.size());
  EXPECT_EQ(view->payload.data(), plain.data());

  auto inPlace = p.b->openInPlace(buffer);
  ASSERT_TRUE(inPlace.has_value());
  EXPECT_EQ(inPlace->type, 3);
  EXPECT_EQ(inPlace->payload.data(), buffer.data() + kSealHeaderSize);
  EXPECT_TRUE(std::equal(kMessage.begin(), kMessage.end(), inPlace->payload.begin()));

  // openInto refuses an output buffer that cannot hold the payload, without
  // consuming the packet.
  auto another = p.a->seal(3, bytes(kMessage));
  std::array<uint8_t, 37> smallPlain{};
  EXPECT_FALSE(p.b->openInto(another, smallPlain).has_value());
  EXPECT_TRUE(p.b->openInto(another, plain).has_value());
}

TEST(ChannelTest, KeysMustBe32Bytes) {
  std::array<uint8_t, 32> good{};
  std::array<uint8_t, 16> bad{};
  EXPECT_FALSE(newChannel(bad, good).has_value());
  EXPECT_FALSE(newChannel(good, bad).has_value());
  EXPECT_TRUE(newChannel(good, good).has_value());
}

// Several sealers and several openers at once: every counter is used once and
// every packet opens once. Meant for the thread sanitizer as much as for the
// result.
TEST(ChannelTest, ConcurrentSealersAndOpeners) {
  ChannelPair p;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<uint8_t>> sealed[kThreads];
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(safeGo("seal-test", [&, t] {
      for (int i = 0; i < kPerThread; ++i) sealed[t].push_back(p.a->seal(3, bytes("payload")));
    }));
  }
  for (auto& task : tasks) task.wait();
  tasks.clear();

  std::atomic<int> opened{0};
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back(safeGo("open-test", [&, t] {
      for (const auto& packet : sealed[t]) {
        if (p.b->open(packet)) opened.fetch_add(1);
      }
    }));
  }
  // Meanwhile the other direction keeps sealing; it shares no lock with opening.
  for (int i = 0; i < kPerThread; ++i) p.b->seal(5, bytes("pong"));
  for (auto& task : tasks) task.wait();
  // Each thread's packets are in its own counter order, so only packets that
  // fell more than 4095 behind the front could be refused; with 2000 packets
  // none can be.
  EXPECT_EQ(opened.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace korvane
