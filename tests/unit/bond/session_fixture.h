// A session over in-memory links, with the server's side of the channel, so a
// test can read exactly what the session sent and feed it sealed datagrams
// as the server would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bond/channel.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "testing/link_pair.h"

namespace korvane::sessiontest {

// What the server side read from one link.
struct serverDatagram {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

inline std::shared_ptr<channel> channelFor(uint8_t sendFill, uint8_t recvFill) {
  std::array<uint8_t, 32> sendKey{}, recvKey{};
  sendKey.fill(sendFill);
  recvKey.fill(recvFill);
  return newChannel(sendKey, recvKey).value();
}

// An IPv4 packet of `size` bytes (at least 20) with the given protocol, from
// 10.0.0.1 to `dst`.
inline std::vector<uint8_t> ipPacket(uint8_t proto, size_t size = 40,
                                     std::array<uint8_t, 4> dst = {10, 0, 0, 2}, uint8_t tag = 0) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  if (size > 9) p[9] = proto;
  if (size >= 20) {
    p[12] = 10;
    p[15] = 1;
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
  }
  if (size > 20) p[size - 1] = tag;
  return p;
}

// A bondData payload as the server sends it.
inline std::vector<uint8_t> dataPayload(uint8_t trafficClass, uint64_t sequence,
                                        const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> out(kDataHeaderSize + packet.size(), 0);
  out[0] = trafficClass;
  putU64(out.data() + 2, sequence);
  std::copy(packet.begin(), packet.end(), out.begin() + kDataHeaderSize);
  return out;
}

class SessionFixture {
 public:
  explicit SessionFixture(size_t linkCount = 2, int k = 0, int p = 0, uint8_t slot = 2) {
    for (size_t i = 0; i < linkCount; ++i) {
      pairs.push_back(std::make_unique<testing::LinkPair>(i + 1));
      auto link = std::make_shared<pathState>();
      link->ID = static_cast<int64_t>(i);
      link->Name = "Link " + std::to_string(i + 1);
      link->LocalIP = "10.0.0." + std::to_string(i + 1);
      link->Enabled = true;
      link->started.store(true);
      link->setConn(pairs.back()->a);
      links.push_back(link);
    }
    handshake hs;
    hs.ch = channelFor(0x11, 0x22);
    server = channelFor(0x22, 0x11);
    s = newSession(slot, hs, links, k, p, "auto",
                   [this](std::span<const uint8_t> packet) {
                     std::lock_guard lock(mu);
                     delivered.emplace_back(packet.begin(), packet.end());
                   },
                   [this](std::string_view line) {
                     std::lock_guard lock(mu);
                     logLines.emplace_back(line);
                   });
  }

  ~SessionFixture() {
    if (s) s->close();
  }

  // Every datagram queued at the server end of link i, opened.
  std::vector<serverDatagram> drain(size_t i) {
    std::vector<serverDatagram> out;
    std::vector<uint8_t> buffer(4096);
    while (pairs[i]->b->queued() > 0) {
      auto n = pairs[i]->b->receive(buffer, nullptr, SteadyTime::min());
      if (!n) break;
      auto opened = server->open(std::span<const uint8_t>(buffer.data(), *n));
      EXPECT_TRUE(opened.has_value()) << "the server could not open a datagram of link " << i;
      if (opened) out.push_back({opened->type, std::move(opened->payload)});
    }
    return out;
  }

  // Seals a datagram as the server and hands it to the session as link i's
  // reader would.
  void receive(size_t i, uint8_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> sealed = server->seal(type, payload);
    s->handleDatagram(i, sealed);
  }
  void receiveData(size_t i, uint8_t trafficClass, uint64_t sequence, const std::vector<uint8_t>& packet) {
    receive(i, kMsgData, dataPayload(trafficClass, sequence, packet));
  }

  std::vector<std::vector<uint8_t>> deliveredPackets() {
    std::lock_guard lock(mu);
    return delivered;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return logLines;
  }

  std::vector<std::unique_ptr<testing::LinkPair>> pairs;
  std::vector<std::shared_ptr<pathState>> links;
  std::shared_ptr<channel> server;
  std::shared_ptr<session> s;

  std::mutex mu;
  std::vector<std::vector<uint8_t>> delivered;  // guarded by mu
  std::vector<std::string> logLines;            // guarded by mu
};

}  // namespace korvane::sessiontest
