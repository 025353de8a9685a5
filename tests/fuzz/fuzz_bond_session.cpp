// A session's handleDatagram on arbitrary datagrams. The first input byte picks
// the form: even, the bytes go in raw (they must all be refused: nobody can
// forge a tag); odd, the next byte is a message type and the rest a payload,
// sealed with the server's key so that the fuzzer reaches every handler past
// open (data of both classes, pings, pongs, parity, notices, unknown types).
// Whatever arrives, only packets addressed to the session are delivered.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bond/session.h"

using namespace korvane;

namespace {

// Accepts and forgets every datagram: pongs and other answers go nowhere.
class NullSocket final : public DatagramSocket {
 public:
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress*) override { return data.size(); }
  Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override {
    return fail(socketTimeoutError());
  }
  void close() override {}
  bool isClosed() const override { return false; }
  UdpAddress localAddress() const override { return {}; }
};

std::shared_ptr<channel> channelFor(uint8_t sendFill, uint8_t recvFill) {
  std::array<uint8_t, 32> sendKey{}, recvKey{};
  sendKey.fill(sendFill);
  recvKey.fill(recvFill);
  return newChannel(sendKey, recvKey).value();
}

struct harness {
  std::shared_ptr<channel> server = channelFor(0x22, 0x11);
  std::shared_ptr<session> s;
  uint64_t delivered = 0;
  volatile uint8_t sink = 0;

  harness() {
    std::vector<std::shared_ptr<pathState>> links;
    for (int i = 0; i < 2; ++i) {
      auto link = std::make_shared<pathState>();
      link->Enabled = true;
      link->started.store(true);
      link->setConn(std::make_shared<NullSocket>());
      links.push_back(link);
    }
    handshake hs;
    hs.ch = channelFor(0x11, 0x22);
    s = newSession(2, hs, links, 4, 2, "auto", [this](std::span<const uint8_t> p) {
      // Every delivered packet, received or rebuilt from parity, whatever its
      // sequence number, holds an IPv4 header addressed to this session.
      if (p.size() < 20 || p[16] != 10 || p[17] != 77 || p[18] != 0 || p[19] != 2) std::abort();
      // Touch every byte so the sanitizers see any read past a delivered span.
      uint8_t sum = 0;
      for (uint8_t b : p) sum = static_cast<uint8_t>(sum + b);
      sink = sum;
      ++delivered;
    }, nullptr);
    s->onNotice = [](const std::string& version, const std::string&, const std::string&) {
      if (version.empty()) std::abort();
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static harness h;
  if (size == 0) return 0;
  const uint64_t rejectedBefore = h.s->rxRejected.load();
  const size_t link = (data[0] >> 1) & 1;
  if ((data[0] & 1) == 0) {
    std::vector<uint8_t> datagram(data + 1, data + size);
    h.s->handleDatagram(link, datagram);
    if (h.s->rxRejected.load() != rejectedBefore + 1) std::abort();
  } else {
    if (size < 2) return 0;
    std::vector<uint8_t> sealed = h.server->seal(data[1], std::span<const uint8_t>(data + 2, size - 2));
    h.s->handleDatagram(link, sealed);
    // Every message carries at least one byte; a sealed empty payload is
    // refused like any packet too short to open.
    const bool accepted = h.s->rxRejected.load() == rejectedBefore;
    if (accepted != (size > 2)) std::abort();
  }
  h.s->reorder.tick(steadyNow());
  return 0;
}
