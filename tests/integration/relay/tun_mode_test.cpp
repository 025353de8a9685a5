// Tun mode on a real TUN device, each test inside a network namespace of its
// own: the plane alone against the kernel (an echo request written to the
// device is answered by the kernel and comes back for the sender's slot;
// traffic for an absent client is dropped; nothing is left after stop), and
// the built korvane-relay -mode tun with a client made from the bond library,
// whose ICMP and UDP packets to the relay's tunnel address are answered back
// through the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bond/handshake.h"
#include "bond/loops.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "integration/net/netns_runner.h"
#include "net/udp_socket.h"
#include "relay/linux/tun_plane.h"
#include "testing/fake_command_runner.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"


namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kSlot = 7;
constexpr const char* kPsk = "tun-mode-psk";

uint16_t checksumOf(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += getU16(data + i);
  if (size % 2) sum += uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from 10.77.0.<slot> to `destination` with `payload` after the header.
std::vector<uint8_t> ipv4From(uint8_t slot, std::array<uint8_t, 4> destination, uint8_t protocol,
                              const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  putU16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = protocol;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = slot;
  std::copy(destination.begin(), destination.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  putU16(p.data() + 10, checksumOf(p.data(), 20));
  return p;
}

std::vector<uint8_t> echoRequest(uint8_t slot, uint16_t id, uint16_t sequence) {
  std::vector<uint8_t> icmp(8 + 32);
  icmp[0] = 8;  // echo request
  putU16(icmp.data() + 4, id);
  putU16(icmp.data() + 6, sequence);
  for (size_t i = 8; i < icmp.size(); ++i) icmp[i] = static_cast<uint8_t>(i);
  putU16(icmp.data() + 2, checksumOf(icmp.data(), icmp.size()));
  return ipv4From(slot, {10, 77, 0, 1}, 1, icmp);
}

bool isEchoReply(std::span<const uint8_t> p, uint8_t slot, uint16_t id) {
  return p.size() >= 28 && p[9] == 1 && p[16] == 10 && p[17] == 77 && p[18] == 0 && p[19] == slot &&
         p[12] == 10 && p[13] == 77 && p[14] == 0 && p[15] == 1 && p[20] == 0 && getU16(p.data() + 24) == id;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

bool deviceExists(const std::string& name) {
  return systemCommandRunner().run("ip", {"link", "show", "dev", name}).has_value();
}

// Records what the plane hands back; only `served` has a session.
class RecordingPort final : public clientPort {
 public:
  explicit RecordingPort(uint8_t served) : served_(served) {}
  bool sendToClient(uint8_t slot, packetFrame& frame, bool) override {
    EXPECT_GE(frame.buffer.size(), frame.length + kFrameHeadroom + kFrameTailroom);
    std::lock_guard lock(mu_);
    auto p = frame.packet();
    received.push_back({slot, std::vector<uint8_t>(p.begin(), p.end())});
    return slot == served_;
  }
  bool sawEchoReply(uint8_t slot, uint16_t id) {
    std::lock_guard lock(mu_);
    for (const auto& [s, p] : received)
      if (s == slot && isEchoReply(p, slot, id)) return true;
    return false;
  }
  bool sawSlot(uint8_t slot) {
    std::lock_guard lock(mu_);
    for (const auto& entry : received)
      if (entry.first == slot) return true;
    return false;
  }

  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> received;

 private:
  uint8_t served_;
  std::mutex mu_;
};

TEST(TunModeTest, PlaneExchangesPacketsWithTheKernelAndLeavesNothing) {
  if (!testing::insideNetns()) return testing::runInNetns({});
  const std::string name = "kvtun0";
  RecordingPort port(kSlot);
  {
    tunPlane plane(name, "10.77.0.0/24");
    ASSERT_TRUE(plane.start(port)) << "start";
    auto shown = systemCommandRunner().run("ip", {"-o", "address", "show", "dev", name});
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("inet 10.77.0.1/24"), std::string::npos) << *shown;
    auto link = systemCommandRunner().run("ip", {"-o", "link", "show", "dev", name});
    ASSERT_TRUE(link);
    EXPECT_NE(link->find("mtu 1500"), std::string::npos) << *link;
    EXPECT_NE(link->find(",UP"), std::string::npos) << *link;
    // Only the subnet's own route: no default or half-default through the device.
    auto routes = systemCommandRunner().run("ip", {"-4", "route", "show", "dev", name});
    ASSERT_TRUE(routes);
    EXPECT_EQ(trimSpace(*routes).find('\n'), std::string::npos) << *routes;
    EXPECT_NE(routes->find("10.77.0.0/24"), std::string::npos) << *routes;

    // A client's echo request for the relay's address: the kernel answers it
    // into the device and the reader hands the reply to the sender's slot.
    auto request = echoRequest(kSlot, 0x4b56, 1);
    std::vector<uint8_t> buffer(kFrameHeadroom + request.size() + kFrameTailroom);
    std::copy(request.begin(), request.end(), buffer.begin() + kFrameHeadroom);
    packetFrame frame{buffer, request.size()};
    plane.fromClient(kSlot, frame);
    EXPECT_TRUE(waitUntil([&] { return port.sawEchoReply(kSlot, 0x4b56); }, 3000ms));

    // Traffic the host sends to a slot without a session is handed over and
    // counted as undeliverable; traffic for the relay's own address never
    // reaches the device.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
    const char payload[] = "for slot 9";
    EXPECT_GT(::sendto(sock, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(sock);
    EXPECT_TRUE(waitUntil([&] { return plane.counters().noSession >= 1; }, 3000ms));
    EXPECT_TRUE(port.sawSlot(9));

    auto counters = plane.counters();
    EXPECT_EQ(counters.toDevice, 1u);
    EXPECT_EQ(counters.writeErrors, 0u);
    EXPECT_GE(counters.toClients, 1u);

    plane.stop();
    plane.stop();  // idempotent
    EXPECT_FALSE(deviceExists(name));
    // After stop, client packets go nowhere and nothing crashes.
    plane.fromClient(kSlot, frame);
    EXPECT_EQ(plane.counters().toDevice, 1u);
  }
  EXPECT_FALSE(deviceExists(name));
}

TEST(TunModeTest, FailedSetupLeavesNoDeviceAndBadSettingsAreRefused) {
  if (!testing::insideNetns()) return testing::runInNetns({});
  RecordingPort port(kSlot);
  {
    testing::FakeCommandRunner runner;
    runner.queueFailure("exit status 2", "RTNETLINK answers: File exists");
    tunPlane plane("kvtun1", "10.77.0.0/24", runner);
    auto started = plane.start(port);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text().find("configure TUN device kvtun1"), std::string::npos) << started.error().text();
    EXPECT_FALSE(deviceExists("kvtun1"));
  }
  {
    tunPlane plane("kvtun1", "10.78.0.0/24");
    EXPECT_FALSE(plane.start(port));
    EXPECT_FALSE(deviceExists("kvtun1"));
  }
  {
    tunPlane plane("-bad", "10.77.0.0/24");
    EXPECT_FALSE(plane.start(port));
  }
  {
    // A name another process holds is refused, not shared.
    tunPlane first("kvtun2", "10.77.0.0/24");
    ASSERT_TRUE(first.start(port));
    tunPlane second("kvtun2", "10.77.0.0/24");
    auto started = second.start(port);
    ASSERT_FALSE(started);
    EXPECT_TRUE(deviceExists("kvtun2"));
  }
  EXPECT_FALSE(deviceExists("kvtun2"));
}

// The built relay in tun mode, on 127.0.0.1 inside the namespace.
class TunRelayProcess : public testing::RelayProcess {
 public:
  explicit TunRelayProcess(const std::filesystem::path& dir)
      : testing::RelayProcess(dir, kPsk, {"-mode", "tun", "-tun-name", "kvtun3"}) {}
};

TEST(TunModeTest, RelayProcessAnswersAClientThroughItsDevice) {
  if (!testing::insideNetns()) return testing::runInNetns({"ip address add 127.0.0.2/8 dev lo"});
  testing::TempDir dir;
  TunRelayProcess relay(dir.path());
  ASSERT_NE(relay.port(), 0) << relay.log();
  EXPECT_TRUE(deviceExists("kvtun3"));

  // A UDP service on the relay's tunnel address that answers every datagram.
  int service = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(service, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5300);
  inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  timeval wait{0, 200000};
  setsockopt(service, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::atomic<bool> serving{true};
  std::atomic<int> served{0};
  auto server = safeGo("tun-test-udp", [&] {
    char buf[1500];
    while (serving.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(service, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      buf[0] = 'R';
      ::sendto(service, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
      served.fetch_add(1);
    }
  });

  const UdpAddress relayAddress = *UdpAddress::fromIp("127.0.0.1", relay.port());
  std::vector<std::shared_ptr<pathState>> links;
  std::vector<pathState*> raw;
  for (const char* local : {"127.0.0.1", "127.0.0.2"}) {
    UdpSocketOptions options;
    options.local = *UdpAddress::fromIp(local, 0);
    options.remote = relayAddress;
    auto socket = openUdpSocket(options);
    ASSERT_TRUE(socket) << socket.error().text();
    auto link = std::make_shared<pathState>();
    link->ID = static_cast<int64_t>(links.size());
    link->Name = link->LocalIP = local;
    link->Kind = "lan";
    link->Enabled = true;
    link->started = true;
    link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
    raw.push_back(link.get());
    links.push_back(std::move(link));
  }
  auto hs = clientHandshake(raw, authKeyFromPsk(kPsk), kSlot);
  ASSERT_TRUE(hs) << hs.error().text();
  std::mutex mu;
  std::vector<std::vector<uint8_t>> delivered;
  auto s = newSession(kSlot, hs->hs, links, 10, 1, "auto",
                      [&](std::span<const uint8_t> packet) {
                        std::lock_guard lock(mu);
                        delivered.emplace_back(packet.begin(), packet.end());
                      },
                      nullptr);
  auto tasks = startSessionLoops(s, kLoopTestLoopNames);
  ASSERT_TRUE(waitUntil([&] { return links[0]->rtt.load() > 0; }, 3000ms));

  // ICMP: the kernel's echo reply comes back through the tunnel.
  for (uint16_t seq = 1; seq <= 3; ++seq) s->sendPacket(echoRequest(kSlot, 0x1234, seq));
  auto sawReply = [&] {
    std::lock_guard lock(mu);
    for (const auto& p : delivered)
      if (isEchoReply(p, kSlot, 0x1234)) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil(sawReply, 5000ms));

  // UDP to the service on 10.77.0.1 and its answer back to 10.77.0.7.
  std::vector<uint8_t> udp(8 + 12);
  putU16(udp.data(), 40000);
  putU16(udp.data() + 2, 5300);
  putU16(udp.data() + 4, static_cast<uint16_t>(udp.size()));
  std::memcpy(udp.data() + 8, "Qtun-payload", 12);  // checksum 0: none, allowed for UDP over IPv4
  s->sendPacket(ipv4From(kSlot, {10, 77, 0, 1}, 17, udp));
  auto sawAnswer = [&] {
    std::lock_guard lock(mu);
    for (const auto& p : delivered) {
      if (p.size() == 40 && p[9] == 17 && p[19] == kSlot && getU16(p.data() + 22) == 40000 &&
          std::memcmp(p.data() + 28, "Rtun-payload", 12) == 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(sawAnswer, 5000ms)) << "served " << served.load();

  s->close();
  for (auto& t : tasks) t.waitFor(5s);
  serving.store(false);
  server.wait();
  ::close(service);
  EXPECT_TRUE(relay.stop()) << relay.log();
  EXPECT_FALSE(deviceExists("kvtun3"));
  EXPECT_NE(relay.log().find("tun mode: device kvtun3 with 10.77.0.1/24"), std::string::npos) << relay.log();
}

}  // namespace
}  // namespace korvane
