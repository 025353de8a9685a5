// The relay listening on 0.0.0.0 of a host with two addresses: a client whose
// sockets are connected to the second address accepts only replies from that
// address, so the relay must answer from the address each datagram was sent
// to. Runs in a network namespace of its own with two addresses on its
// loopback device.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bond/handshake.h"
#include "bond/loops.h"
#include "bond/session.h"
#include "integration/net/netns_runner.h"
#include "net/udp_socket.h"
#include "relay/echo_plane.h"
#include "relay/relay_runner.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(RelayMultihomedNetns, RepliesLeaveFromTheAddressTheClientSentTo) {
  if (!testing::insideNetns()) {
    return testing::runInNetns({"ip address add 10.91.0.1/32 dev lo", "ip address add 10.91.0.2/32 dev lo"});
  }
  relayConfig config;
  config.listen = "0.0.0.0";
  config.port = 0;
  config.psk = "multihomed-psk";
  echoPlane plane;
  relayRunner relay;
  ASSERT_TRUE(relay.start(config, plane).has_value());
  const uint16_t port = relay.localAddress().port;

  // Two links, each connected to one of the relay's two addresses, the second
  // not the one the system would pick to answer from.
  std::vector<std::shared_ptr<pathState>> links;
  for (const char* server : {"10.91.0.1", "10.91.0.2"}) {
    UdpSocketOptions options;
    options.local = *UdpAddress::fromIp("10.91.0.1", 0);
    options.remote = *UdpAddress::fromIp(server, port);
    auto socket = openUdpSocket(options);
    ASSERT_TRUE(socket.has_value()) << socket.error().text();
    auto link = std::make_shared<pathState>();
    link->Name = std::string("to ") + server;
    link->Kind = "lan";
    link->LocalIP = "10.91.0.1";
    link->Enabled = true;
    link->started.store(true);
    link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
    links.push_back(link);
  }

  // The handshake goes to the second address only.
  pathState* second[] = {links[1].get()};
  clientHandshakeOptions options;
  options.attempts = 2;
  auto hs = clientHandshake(second, authKeyFromPsk(config.psk), 3, options);
  ASSERT_TRUE(hs.has_value()) << "no reply from the address the hello went to: " << hs.error().text();

  auto s = newSession(3, hs->hs, links, 10, 1, "auto", nullptr, nullptr);
  auto tasks = startSessionLoops(s, sessionLoopNames{"multihomed-read", "multihomed-ping", "", ""});
  pingAll(*s);
  bool bothAnswered = false;
  for (int i = 0; i < 100 && !bothAnswered; ++i) {
    std::this_thread::sleep_for(50ms);
    bothAnswered = links[0]->rtt.load() > 0 && links[1]->rtt.load() > 0;
  }
  EXPECT_TRUE(bothAnswered) << "pongs on the link to 10.91.0.1: " << links[0]->pktsDown.load()
                            << ", to 10.91.0.2: " << links[1]->pktsDown.load();
  s->close();
  for (const TaskHandle& t : tasks) t.wait();
  relay.stop();
}

}  // namespace
}  // namespace korvane
