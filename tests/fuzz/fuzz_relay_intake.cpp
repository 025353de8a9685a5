// The relay's datagram intake on arbitrary bytes: as raw datagrams from a
// client's address and from strangers, and (sealed by the harness with a real
// session's key, so that the fuzzer gets past the tag) as every message type
// a client can send, several per input. Inputs run past the longest datagram
// of a session, and strangers' datagrams spend and refill the trial budget.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "bond/handshake.h"
#include "relay/echo_plane.h"
#include "relay/relay_server.h"

using namespace korvane;

namespace {

class NullSocket final : public DatagramSocket {
 public:
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress*) override {
    // Only a handshake reply is kept: the harness needs it to build the client.
    if (data.size() == kHelloSize && data[1] == kMsgHelloReply) reply.assign(data.begin(), data.end());
    return data.size();
  }
  Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override { return fail(socketClosedError()); }
  void close() override {}
  bool isClosed() const override { return false; }
  UdpAddress localAddress() const override { return {}; }
  std::vector<uint8_t> reply;
};

const AuthKey kKey = authKeyFromPsk("fuzz-relay");
const UdpAddress kClient = *UdpAddress::parse("192.0.2.1:4000");
const UdpAddress kStranger = *UdpAddress::parse("203.0.113.7:5000");
constexpr uint8_t kSlot = 5;

struct harness {
  std::shared_ptr<NullSocket> socket = std::make_shared<NullSocket>();
  echoPlane plane;
  relayNow now{SteadyTime{} + std::chrono::hours(1), 1'900'000'000'000'000'000};
  std::unique_ptr<relayServer> server;
  std::unique_ptr<intakeBuffers> work = std::make_unique<intakeBuffers>();
  std::shared_ptr<channel> client;
  uint64_t runs = 0;

  harness() {
    relayServerSettings settings;
    settings.key = kKey;
    settings.noticeText = "3.2.0\n\n";
    settings.fecK = 4;
    settings.fecP = 2;
    settings.clock = [this] { return now; };
    // No limits in the way of the fuzzer.
    settings.helloLimits = {.perSourceRate = 1e9, .perSourceBurst = 1e9, .globalRate = 1e9, .globalBurst = 1e9};
    // A small trial budget, so that spent and refilled budgets are both reached.
    settings.trials = {.rate = 500, .burst = 20};
    server = std::make_unique<relayServer>(std::move(settings), socket, plane);
    (void)plane.start(*server);
  }

  void ensureSession() {
    auto current = server->sessions().current(kSlot);
    if (client && current && !current->ended()) return;
    auto hello = buildHello(kKey, kSlot, crypto::systemRandom(), now.unixSeconds());
    if (!hello) std::abort();
    socket->reply.clear();
    server->handleDatagram(hello->packet, kClient, *work, now);
    auto ch = finishHandshake(hello->signedPart, hello->privateKey, socket->reply, kKey);
    if (!ch) {
      client.reset();
      return;
    }
    client = *ch;
    // Confirm it with a ping so it becomes current.
    std::vector<uint8_t> ping(9, 0);
    auto sealed = client->seal(4, ping);
    server->handleDatagram(sealed, kClient, *work, now);
  }
};

harness& h() {
  static harness instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  harness& hz = h();
  const uint8_t mode = data[0] % 4;
  std::span<const uint8_t> body(data + 1, size - 1);
  hz.now.steady += std::chrono::milliseconds(1);
  hz.now.unixNanos += 1'000'000;

  switch (mode) {
    case 0:
      hz.server->handleDatagram(body, kClient, *hz.work, hz.now);
      break;
    case 1:
      hz.server->handleDatagram(body, kStranger, *hz.work, hz.now);
      break;
    default: {
      // Records: [type][length][bytes...], each sealed with the client's key.
      hz.ensureSession();
      if (!hz.client) break;
      size_t at = 0;
      while (at + 2 <= body.size()) {
        const uint8_t type = body[at];
        const size_t length = std::min<size_t>(body[at + 1] * 8 + 1, body.size() - at - 2);
        auto sealed = hz.client->seal(type, body.subspan(at + 2, length));
        hz.server->handleDatagram(sealed, mode == 2 ? kClient : kStranger, *hz.work, hz.now);
        at += 2 + length;
      }
      break;
    }
  }
  if (++hz.runs % 64 == 0) {
    hz.server->tick(hz.now);
    hz.server->maintain(hz.now);
  }
  return 0;
}
