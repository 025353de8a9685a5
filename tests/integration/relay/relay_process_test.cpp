// The built korvane-relay on 127.0.0.1, driven by a client made from the bond
// library's handshake, session and loops: handshake, notice, pings on two
// links (127.0.0.1 and 127.0.0.2), echoed data, and a real client kept served
// while the relay is fed garbage and a flood of hellos.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bond/handshake.h"
#include "bond/loops.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "common/task.h"
#include "net/udp_socket.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"


namespace korvane {
namespace {

constexpr const char* kPsk = "integration-relay-psk";
constexpr uint8_t kSlot = 7;

// The relay of these tests: its notice carries an update URL and a message.
class RelayProcess : public testing::RelayProcess {
 public:
  explicit RelayProcess(const std::filesystem::path& dir, std::vector<std::string> extra = {})
      : testing::RelayProcess(dir, kPsk, withNoticeFlags(std::move(extra))) {}

 private:
  static std::vector<std::string> withNoticeFlags(std::vector<std::string> extra) {
    std::vector<std::string> args{"-update-url", "https://updates.example/relay", "-notice-message",
                                  "integration"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

// The client side: one session over links bound to the given local addresses.
class LoopClient {
 public:
  LoopClient(uint16_t relayPort, std::vector<std::string> locals, int fecK = 10, int fecP = 1) {
    const UdpAddress relay = *UdpAddress::fromIp("127.0.0.1", relayPort);
    std::vector<pathState*> raw;
    for (size_t i = 0; i < locals.size(); ++i) {
      UdpSocketOptions options;
      options.local = *UdpAddress::fromIp(locals[i], 0);
      options.remote = relay;
      auto socket = openUdpSocket(options);
      if (!socket) {
        error = socket.error().text();
        return;
      }
      auto link = std::make_shared<pathState>();
      link->ID = static_cast<int64_t>(i);
      link->Name = link->LocalIP = locals[i];
      link->Kind = "lan";
      link->Enabled = true;
      link->started = true;
      link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
      links.push_back(link);
      raw.push_back(link.get());
    }
    auto hs = clientHandshake(raw, authKeyFromPsk(kPsk), kSlot);
    if (!hs) {
      error = hs.error().text();
      return;
    }
    s = newSession(kSlot, hs->hs, links, fecK, fecP, "auto",
                   [this](std::span<const uint8_t> packet) {
                     if (packet.size() < 32) return;
                     std::lock_guard lock(mu);
                     ++counts[getU32(packet.data() + 28)];
                     order.push_back(getU32(packet.data() + 28));
                   },
                   nullptr);
    s->onNotice = [this](const std::string& v, const std::string& url, const std::string& msg) {
      std::lock_guard lock(mu);
      notice = {v, url, msg};
    };
    tasks = startSessionLoops(s, kLoopTestLoopNames);
  }
  ~LoopClient() {
    if (!s) return;
    s->close();
    for (auto& t : tasks) t.waitFor(std::chrono::seconds(5));
  }

  // Sends packets first..last (protocol 17 or 6) and waits up to `limit` for
  // all of them to come back. Returns how many distinct ones did.
  size_t loop(uint32_t first, uint32_t last, uint8_t protocol, std::chrono::seconds limit) {
    for (uint32_t k = first; k <= last; ++k) {
      const size_t o = (17 * k) % 700;
      std::vector<uint8_t> p(60 + o);
      p[0] = 0x45;
      putU16(p.data() + 2, static_cast<uint16_t>(p.size()));
      p[8] = 64;
      p[9] = protocol;
      p[12] = 10, p[13] = 77, p[14] = 0, p[15] = kSlot;
      p[16] = 93, p[17] = 184, p[18] = 216, p[19] = static_cast<uint8_t>(k % 251);
      p[20] = 0x30, p[21] = static_cast<uint8_t>(k + 1000), p[23] = 53;
      for (size_t j = 28; j < p.size(); ++j) p[j] = static_cast<uint8_t>(k + j - 28);
      putU32(p.data() + 28, k);
      s->sendPacket(p);
      if (k % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (returned(first, last) == last - first + 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return returned(first, last);
  }
  size_t returned(uint32_t first, uint32_t last) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (uint32_t k = first; k <= last; ++k) n += counts.count(k);
    return n;
  }
  size_t duplicates() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [k, c] : counts) n += c - 1;
    return n;
  }

  std::string error;
  std::vector<std::shared_ptr<pathState>> links;
  std::shared_ptr<session> s;
  std::vector<TaskHandle> tasks;
  std::mutex mu;
  std::map<uint32_t, size_t> counts;
  std::vector<uint32_t> order;  // numbers in delivery order
  std::array<std::string, 3> notice;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(RelayProcessTest, HandshakeNoticePingsOnTwoLinksAndEcho) {
  testing::TempDir dir;
  RelayProcess relay(dir.path());
  ASSERT_NE(relay.port(), 0) << relay.log();
  LoopClient client(relay.port(), {"127.0.0.1", "127.0.0.2"});
  ASSERT_EQ(client.error, "");

  ASSERT_TRUE(client.s->noticeCh.waitFor(std::chrono::milliseconds(1500)));
  {
    std::lock_guard lock(client.mu);
    EXPECT_EQ(client.notice, (std::array<std::string, 3>{"3.2.0", "https://updates.example/relay", "integration"}));
  }
  // Pongs from the relay on both links give both an RTT.
  EXPECT_TRUE(waitUntil([&] { return client.links[0]->rtt.load() > 0 && client.links[1]->rtt.load() > 0; },
                        std::chrono::milliseconds(3000)));

  // Direct traffic striped over both links comes back whole.
  EXPECT_EQ(client.loop(1, 500, 17, std::chrono::seconds(10)), 500u);
  EXPECT_EQ(client.duplicates(), 0u);
  EXPECT_EQ(client.s->rxRejected.load(), 0u);
  // The relay learned both links and pinged them: the client answered.
  EXPECT_GT(client.links[0]->pktsDown.load(), 0u);
  EXPECT_GT(client.links[1]->pktsDown.load(), 0u);
  const std::string log = relay.log();
  EXPECT_NE(log.find("slot 7: link 0 at 127.0.0."), std::string::npos) << log;
  EXPECT_NE(log.find("slot 7: link 1 at 127.0.0."), std::string::npos) << log;
  EXPECT_EQ(log.find(kPsk), std::string::npos);
}

// Ordered traffic over one link (one reader on each side, so a busy machine
// cannot reorder it): TCP goes to the relay through its FEC decoder and reorder
// buffer and comes back numbered, with parity, in order.
TEST(RelayProcessTest, OrderedTrafficComesBackInOrder) {
  testing::TempDir dir;
  RelayProcess relay(dir.path(), {"-fec", "8:2"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  LoopClient client(relay.port(), {"127.0.0.1"}, 8, 2);
  ASSERT_EQ(client.error, "");
  EXPECT_EQ(client.loop(1, 800, 6, std::chrono::seconds(10)), 800u)
      << "holes skipped " << client.s->holesSkipped.load();
  EXPECT_EQ(client.duplicates(), 0u);
  std::lock_guard lock(client.mu);
  EXPECT_TRUE(std::is_sorted(client.order.begin(), client.order.end()));
}

TEST(RelayProcessTest, KeepsServingARealClientUnderGarbageAndAHelloFlood) {
  testing::TempDir dir;
  RelayProcess relay(dir.path());
  ASSERT_NE(relay.port(), 0) << relay.log();
  LoopClient client(relay.port(), {"127.0.0.1"});
  ASSERT_EQ(client.error, "");
  // Established first: a pong proves the relay confirmed the session. (Until
  // then, any holder of the PSK may take the slot with a newer handshake.)
  ASSERT_TRUE(waitUntil([&] { return client.links[0]->rtt.load() > 0; }, std::chrono::milliseconds(3000)));

  std::atomic<bool> stop{false};
  auto attacker = safeGo("test-attacker", [&] {
    UdpSocketOptions options;
    options.local = *UdpAddress::fromIp("127.0.0.3", 0);
    options.remote = *UdpAddress::fromIp("127.0.0.1", relay.port());
    auto socket = openUdpSocket(options);
    if (!socket) return;
    std::mt19937 rng(42);
    const AuthKey key = authKeyFromPsk(kPsk);
    for (int i = 0; i < 20000 && !stop.load(); ++i) {
      std::vector<uint8_t> d;
      switch (i % 4) {
        case 0: {  // a genuine hello, for the client's own slot
          auto hello = buildHello(key, kSlot);
          if (hello) d.assign(hello->packet.begin(), hello->packet.end());
          break;
        }
        case 1: {  // a hello with a wrong MAC
          d.assign(91, 0);
          d[0] = 2, d[1] = 1, d[2] = kSlot;
          break;
        }
        default:  // noise, some of it claiming to be data
          d.resize(rng() % 1500 + 1);
          for (auto& b : d) b = static_cast<uint8_t>(rng());
          d[0] = (i % 4 == 2) ? kMsgData : d[0];
      }
      (void)(*socket)->send(d, nullptr);
      if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  // The flood competes for the relay's socket buffer and CPU, so a packet may
  // be lost on the way in, as on any busy link; the client must stay served.
  EXPECT_GE(client.loop(1, 1000, 17, std::chrono::seconds(8)), 980u);
  stop.store(true);
  attacker.waitFor(std::chrono::seconds(10));
  EXPECT_EQ(client.duplicates(), 0u);
  // And a new client can still connect afterwards.
  LoopClient second(relay.port(), {"127.0.0.2"});
  EXPECT_EQ(second.error, "");
}

}  // namespace
}  // namespace korvane
