// A relayServer driven by hand: a recording socket instead of UDP, a clock the
// test moves, and a client made from the bond library's handshake and channel.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bond/handshake.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "relay/echo_plane.h"
#include "relay/relay_server.h"

namespace korvane::relaytest {

inline const AuthKey kKey = authKeyFromPsk("relay-test-psk");
inline constexpr int64_t kStartUnix = 1'900'000'000;

struct sentDatagram {
  std::vector<uint8_t> data;
  UdpAddress to;
};

// Records every send; never blocks.
class RecordingSocket final : public DatagramSocket {
 public:
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) override {
    if (onSend) onSend();
    std::lock_guard lock(mu_);
    sent_.push_back({std::vector<uint8_t>(data.begin(), data.end()), to ? *to : UdpAddress{}});
    return data.size();
  }
  Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override { return fail(socketClosedError()); }
  void close() override {}
  bool isClosed() const override { return false; }
  UdpAddress localAddress() const override { return *UdpAddress::parse("127.0.0.1:47823"); }

  // Runs at the start of every send, on the sending thread (set while no send runs).
  std::function<void()> onSend;

  std::vector<sentDatagram> take() {
    std::lock_guard lock(mu_);
    std::vector<sentDatagram> out(sent_.begin(), sent_.end());
    sent_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::deque<sentDatagram> sent_;
};

inline UdpAddress addr(const char* text) { return *UdpAddress::parse(text); }

// An IPv4/UDP packet as the loop test builds it: number k at bytes 28..31.
inline std::vector<uint8_t> loopPacket(uint8_t slot, uint32_t k, uint8_t protocol = 17, size_t size = 80) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  putU16(p.data() + 2, static_cast<uint16_t>(size));
  p[8] = 64;
  p[9] = protocol;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = slot;
  p[16] = 93, p[17] = 184, p[18] = 216, p[19] = static_cast<uint8_t>(k % 251);
  for (size_t j = 28; j < size; ++j) p[j] = static_cast<uint8_t>(k + j);
  putU32(p.data() + 28, k);
  return p;
}

inline std::vector<uint8_t> dataPayload(uint8_t cls, uint64_t seq, std::span<const uint8_t> packet) {
  std::vector<uint8_t> p(kDataHeaderSize + packet.size());
  p[0] = cls;
  putU64(p.data() + 2, seq);
  std::copy(packet.begin(), packet.end(), p.begin() + kDataHeaderSize);
  return p;
}

inline std::vector<uint8_t> pingPayload(uint8_t link, int64_t unixNanos, size_t size = kPingSize) {
  std::vector<uint8_t> p(size, 'Z');
  p[0] = link;
  putU64(p.data() + 1, static_cast<uint64_t>(unixNanos));
  return p;
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { build(relayServerSettings{}); }

  void build(relayServerSettings settings) {
    settings.key = kKey;
    settings.noticeText = "3.2.0\nhttps://updates.example/\nhello";
    settings.clock = [this] { return now; };
    settings.log = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    };
    socket = std::make_shared<RecordingSocket>();
    plane = std::make_unique<echoPlane>();
    server = std::make_unique<relayServer>(std::move(settings), socket, *plane);
    ASSERT_TRUE(plane->start(*server).has_value());
  }

  void advance(std::chrono::nanoseconds d) {
    now.steady += std::chrono::duration_cast<SteadyClock::duration>(d);
    now.unixNanos += d.count();
  }

  void feed(std::span<const uint8_t> datagram, const UdpAddress& from) {
    server->handleDatagram(datagram, from, *work, now);
  }

  // A client side of one session.
  struct client {
    uint8_t slot = 0;
    std::shared_ptr<channel> ch;
    std::array<uint8_t, kHelloSize> hello{};
  };

  // Sends a hello for `slot` from `from` stamped `clock` seconds, and finishes
  // the handshake with the reply (if one came). Other datagrams sent in the
  // meantime stay in `pending`.
  std::optional<client> handshakeFrom(const UdpAddress& from, uint8_t slot, std::optional<int64_t> clock = {}) {
    auto hello = buildHello(kKey, slot, crypto::systemRandom(), clock.value_or(now.unixSeconds()));
    EXPECT_TRUE(hello.has_value());
    feed(hello->packet, from);
    return finishWith(*hello);
  }

  std::optional<client> finishWith(const helloMessage& hello) {
    std::optional<client> out;
    for (auto& d : socket->take()) {
      if (!out && d.data.size() == kHelloSize && d.data[1] == kMsgHelloReply) {
        auto ch = finishHandshake(hello.signedPart, hello.privateKey, d.data, kKey);
        if (ch) {
          out = client{hello.packet[2], *ch, hello.packet};
          continue;
        }
      }
      pending.push_back(std::move(d));
    }
    return out;
  }

  void sendFrom(client& c, const UdpAddress& from, uint8_t type, std::span<const uint8_t> payload) {
    auto sealed = c.ch->seal(type, payload);
    feed(sealed, from);
  }

  struct received {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    UdpAddress to;
  };
  // Everything sent since the last call (and left in `pending`) that opens with c's channel.
  std::vector<received> receive(client& c) {
    std::vector<received> out;
    auto all = socket->take();
    all.insert(all.begin(), pending.begin(), pending.end());
    pending.clear();
    for (auto& d : all) {
      if (auto opened = c.ch->open(d.data)) {
        out.push_back({opened->type, std::move(opened->payload), d.to});
      } else {
        pending.push_back(std::move(d));
      }
    }
    return out;
  }
  static std::vector<received> ofType(const std::vector<received>& in, uint8_t type) {
    std::vector<received> out;
    for (const auto& r : in) {
      if (r.type == type) out.push_back(r);
    }
    return out;
  }

  relayNow now{SteadyTime{} + std::chrono::hours(1), kStartUnix * 1'000'000'000};
  std::shared_ptr<RecordingSocket> socket;
  std::unique_ptr<echoPlane> plane;
  std::unique_ptr<relayServer> server;
  std::unique_ptr<intakeBuffers> work = std::make_unique<intakeBuffers>();
  std::vector<sentDatagram> pending;
  std::mutex logMu;
  std::vector<std::string> logLines;
};

}  // namespace korvane::relaytest
