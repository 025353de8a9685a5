// OS tests in network namespaces of their own: the tunnel device, the adapter
// scan and link pinning against the real kernel. Root only; they skip otherwise.
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/byte_order.h"
#include "common/task.h"
#include "net/adapters.h"
#include "net/routes.h"
#include "net/tun.h"
#include "net/udp_socket.h"
#include "netns_runner.h"
#include "testing/wait.h"

namespace korvane {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stand
// in the namespace of detectedAdapter and not in the unnamed one below.
void PrintTo(const detectedAdapter& a, std::ostream* os) {
  *os << "{" << a.Name << " | " << a.Desc << " | " << a.LocalIP << " | " << a.Gateway << " | " << a.Speed << " | "
      << a.IfIndex << " | " << a.Kind << " | " << a.Label << "}";
}

namespace {

using namespace std::chrono_literals;
using testing::insideNetns;
using testing::runInNetns;

// Runs ip, not a shell. A failure comes back as text, so a search for an expected line fails and
// the printed output tells why.
std::string sh(const std::vector<std::string>& args) {
  auto out = systemCommandRunner().run("ip", args);
  return out ? *out : "error: " + out.error().text();
}

// Passes every command to the system runner and keeps their lines.
class RecordingRunner final : public CommandRunner {
 public:
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options) override {
    {
      // The lock covers the list alone, so commands from several threads can still run side by
      // side. The line is recorded before the command runs, so failed commands count as well.
      std::lock_guard lock(mu_);
      lines_.push_back(program + " " + goList(args));
    }
    return systemCommandRunner().run(program, args, options);
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A minimal IPv4/UDP packet (UDP checksum 0, which IPv4 allows).
std::vector<uint8_t> udpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint16_t srcPort,
                               uint16_t dstPort, const std::vector<uint8_t>& payload) {
  // 20 bytes of IPv4 header and 8 of UDP header, all zero at first; fields not set below stay
  // zero.
  std::vector<uint8_t> packet(28 + payload.size());
  // Version 4 and a header length of 5 words of 4 bytes, which is 20 bytes.
  packet[0] = 0x45;
  putU16(&packet[2], static_cast<uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = 17;
  std::copy(src.begin(), src.end(), &packet[12]);
  std::copy(dst.begin(), dst.end(), &packet[16]);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += getU16(&packet[i]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  putU16(&packet[10], static_cast<uint16_t>(~sum));
  putU16(&packet[20], srcPort);
  putU16(&packet[22], dstPort);
  putU16(&packet[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), &packet[28]);
  return packet;
}

TEST(TunDeviceNetns, OpenConfigureExchangeAndClose) {
  if (!insideNetns()) return runInNetns({});
  // Passed to openTUN so that the MTU part below can tell whether the device ran a command.
  RecordingRunner runner;
  auto opened = openTUN("10.77.0.2", 1280, runner);
  ASSERT_TRUE(opened) << opened.error().text();
  auto& tun = **opened;
  EXPECT_EQ(tun.name(), "Korvane");

  EXPECT_NE(sh({"-4", "address", "show", "dev", "Korvane"}).find("inet 10.77.0.2/24"), std::string::npos);
  EXPECT_NE(sh({"link", "show", "dev", "Korvane"}).find("mtu 1280"), std::string::npos);
  std::string routes = sh({"route", "show"});
  // The two /1 routes together cover all IPv4 addresses, and being more specific they win over a
  // default route without replacing it.
  EXPECT_NE(routes.find("0.0.0.0/1 via 10.77.0.1 dev Korvane metric 5"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 via 10.77.0.1 dev Korvane metric 5"), std::string::npos) << routes;

  {
    SCOPED_TRACE("the next free name is taken while Korvane is in use");
    auto second = openTUN("10.77.1.2", 1280, runner);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)->name(), "Korvane1");
    ASSERT_TRUE((*second)->Close());
  }

  {
    SCOPED_TRACE("system to tunnel: a datagram to the tunnel's far side is read as one packet");
    UdpSocketOptions options;
    // Bound to the tunnel's own address, which is also where the reply written further down is
    // sent.
    options.local = UdpAddress{{10, 77, 0, 2}, 0};
    auto socket = openUdpSocket(options);
    ASSERT_TRUE(socket) << socket.error().text();
    const std::vector<uint8_t> hello = {'h', 'i'};
    UdpAddress far{{10, 77, 0, 9}, 4000};
    ASSERT_TRUE((*socket)->send(hello, &far));
    std::array<uint8_t, 2048> buffer{};
    auto got = tun.Read(buffer);
    ASSERT_TRUE(got) << got.error().text();
    // 20 bytes of IPv4 header, 8 of UDP header and the 2 bytes of payload.
    ASSERT_EQ(*got, 30u);
    EXPECT_EQ(buffer[0] >> 4, 4);
    EXPECT_EQ(buffer[9], 17);
    EXPECT_EQ(std::vector<uint8_t>(&buffer[16], &buffer[20]), (std::vector<uint8_t>{10, 77, 0, 9}));
    EXPECT_EQ(getU16(&buffer[22]), 4000);
    // The system may leave the checksum for the "card" to finish; the reader
    // finishes it, so the packet leaves the PC as a valid datagram.
    uint32_t sum = 17u + 10u;
    for (size_t i = 12; i < 20; i += 2) sum += getU16(&buffer[i]);
    for (size_t i = 20; i < 30; i += 2) sum += getU16(&buffer[i]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "UDP checksum";

    SCOPED_TRACE("tunnel to system: a written packet is delivered to the local socket");
    // Source and destination are the reverse of the datagram above, so the socket must report the
    // sender as far.
    auto packet = udpPacket({10, 77, 0, 9}, {10, 77, 0, 2}, 4000, (*socket)->localAddress().port, {'y', 'o'});
    auto written = tun.Write(packet);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, packet.size());
    UdpAddress from;
    // The deadline turns a lost packet into a failure instead of a test that hangs.
    auto answer = (*socket)->receive(buffer, &from, steadyNow() + 2s);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *answer), "yo");
    EXPECT_EQ(from, far);
  }

  {
    SCOPED_TRACE("no traffic: Read gives 0 bytes after about a second");
    std::array<uint8_t, 2048> buffer{};
    auto start = steadyNow();
    auto got = tun.Read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
    // A little under a second, to leave room for timer inaccuracy.
    EXPECT_GE(steadyNow() - start, 900ms);
  }

  {
    SCOPED_TRACE("MTU outside the range is refused without a command");
    size_t before = runner.count();
    // The nearest values outside each end of the range; 1472, the upper end itself, must be
    // accepted below.
    for (int mtu : {1199, 1473}) {
      auto set = tun.SetMTU(mtu);
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().text(), "MTU must be between 1200 and 1472");
    }
    EXPECT_EQ(runner.count(), before);
    ASSERT_TRUE(tun.SetMTU(1472));
    EXPECT_NE(sh({"link", "show", "dev", "Korvane"}).find("mtu 1472"), std::string::npos);
  }

  {
    SCOPED_TRACE("Close during a blocked Read returns it at once; routes and adapter are gone");
    std::atomic<bool> readerEnded{false};
    std::atomic<bool> sawClosedError{false};
    // 0 means that the reader has not started; the main thread needs the real id to see when it
    // sleeps.
    std::atomic<pid_t> readerTid{0};
    auto reader = safeGo("test-tun-reader", [&] {
      readerTid = ::gettid();
      std::array<uint8_t, 2048> buffer{};
      while (true) {
        // A quiet second gives 0 bytes, which is still a success, so the loop goes on until Close
        // makes Read fail.
        auto got = tun.Read(buffer);
        if (!got) {
          sawClosedError = true;
          break;
        }
      }
      readerEnded = true;
    });
    // Closed only once the reader is asleep in its wait, so the wake-up path runs.
    ASSERT_TRUE(testing::waitUntil([&] { return readerTid.load() != 0 && testing::threadIsAsleep(readerTid.load()); }));
    ASSERT_TRUE(tun.Close());
    // The reader must have ended before its flag is checked, and before the locals it holds by
    // reference go away.
    ASSERT_TRUE(reader.waitFor(testing::kPatience));
    EXPECT_TRUE(sawClosedError);
    std::string after = sh({"route", "show"});
    EXPECT_EQ(after.find("0.0.0.0/1"), std::string::npos) << after;
    EXPECT_EQ(after.find("128.0.0.0/1"), std::string::npos) << after;
    // if_nametoindex gives 0 when no interface has the name.
    EXPECT_EQ(::if_nametoindex("Korvane"), 0u);
    EXPECT_TRUE(tun.Close());  // again: harmless
    std::array<uint8_t, 4> packet{};
    EXPECT_FALSE(tun.Write(packet));
  }
}

// Once closed, a device never again runs a command for its name: a newer
// adapter may carry that name, with its own routes and MTU.
TEST(TunDeviceNetns, CloseAndSetMTUActOnlyOnTheirOwnAdapter) {
  if (!insideNetns()) return runInNetns({});
  RecordingRunner runner;
  auto old = openTUN("10.77.0.2", 1280, runner);
  ASSERT_TRUE(old) << old.error().text();
  ASSERT_TRUE((*old)->Close());
  auto current = openTUN("10.77.0.3", 1280, runner);
  ASSERT_TRUE(current) << current.error().text();
  // The test proves something only if the new adapter really took over the closed one's name.
  ASSERT_EQ((*current)->name(), (*old)->name());

  // Taken after both devices are open, so any later command in the recorder comes from the old
  // one. sh() goes past the recorder and does not count.
  const size_t commands = runner.count();
  EXPECT_TRUE((*old)->Close());
  EXPECT_FALSE((*old)->SetMTU(1300));
  old->reset();  // the destructor closes too
  EXPECT_EQ(runner.count(), commands) << "a closed device ran commands on the newer adapter's name";
  const std::string routes = sh({"route", "show"});
  // The newer adapter must still have its route, and below its MTU of 1280 and not the 1300 asked
  // of the old device.
  EXPECT_NE(routes.find("0.0.0.0/1 via 10.77.0.1 dev Korvane metric 5"), std::string::npos) << routes;
  EXPECT_NE(sh({"link", "show", "dev", "Korvane"}).find("mtu 1280"), std::string::npos);
  EXPECT_TRUE((*current)->Close());
}

TEST(TunDeviceNetns, ReadAndWriteRacingClose) {
  if (!insideNetns()) return runInNetns({});
  // The wait before Close grows by 20 ms a round, from 0 to 80 ms, so it meets the two threads at
  // different points, in the first round perhaps before they have started.
  for (int round = 0; round < 5; ++round) {
    auto opened = openTUN("10.77.0.2", 1280);
    ASSERT_TRUE(opened) << opened.error().text();
    auto& tun = **opened;
    std::atomic<bool> stop{false};
    auto reader = safeGo("test-tun-reader", [&] {
      std::array<uint8_t, 2048> buffer{};
      while (tun.Read(buffer)) {
      }
    });
    auto writer = safeGo("test-tun-writer", [&] {
      auto packet = udpPacket({10, 77, 0, 9}, {10, 77, 0, 2}, 4000, 9, {1, 2, 3});
      // Ends when Write fails after Close; stop is a second way out, set once the reader has
      // ended.
      while (!stop && tun.Write(packet)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ASSERT_TRUE(tun.Close());
    ASSERT_TRUE(reader.waitFor(5s));
    stop = true;
    // Both threads use tun by reference, so they must be finished before the device is destroyed
    // at the end of the round.
    ASSERT_TRUE(writer.waitFor(5s));
  }
}

TEST(AdapterScanNetns, FindsTheVethWithGatewayAndSpeed) {
  if (!insideNetns()) {
    return runInNetns({
        "ip link add kv0 type veth peer name kv1",
        "ip address add 192.168.77.2/24 dev kv0",
        "ip link set kv0 up",
        "ip link set kv1 up",
        "ip route add default via 192.168.77.1 dev kv0",
        // Our own tunnel's name is left out even with an address.
        "ip link add Korvane7 type veth peer name kv7",
        "ip address add 10.77.0.7/24 dev Korvane7",
        "ip link set Korvane7 up",
        "ip link set kv7 up",
        // Down: left out.
        "ip link add kv8 type veth peer name kv9",
        "ip address add 192.168.78.2/24 dev kv8",
    });
  }
  auto scanned = scanAdapters();
  ASSERT_TRUE(scanned) << scanned.error().text();
  // Just kv0 may remain. Besides the two cases marked in the setup, kv1 and kv7 are up but were
  // given no address, and the loopback interface is up as well.
  ASSERT_EQ(scanned->size(), 1u);
  const auto& adapter = (*scanned)[0];
  // The kernel reports 10000 Mb/s for a veth. The index is looked up because the kernel assigns
  // it.
  EXPECT_EQ(adapter, (detectedAdapter{"kv0", "Ethernet adapter (veth)", "192.168.77.2", "192.168.77.1", "10 Gbps",
                                      static_cast<int64_t>(::if_nametoindex("kv0")), "lan", "LAN / Ethernet"}));
}

// Reads the kernel's count of packets sent by the interface, or gives -1 when its file cannot be
// opened. The file is the right one because ip netns exec gives the test its namespace's /sys.
long long txPackets(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/statistics/tx_packets");
  long long value = -1;
  in >> value;
  return value;
}

TEST(PinningNetns, PinnedSocketLeavesThroughItsInterface) {
  if (!insideNetns()) {
    return runInNetns({
        "ip link add a0 type veth peer name a1",
        "ip link add b0 type veth peer name b1",
        "ip address add 192.168.71.2/24 dev a0",
        "ip address add 192.168.72.2/24 dev b0",
        "ip link set a0 up",
        "ip link set a1 up",
        "ip link set b0 up",
        "ip link set b1 up",
        // Fixed neighbours: no ARP, so the counters show only our datagrams.
        "ip neigh replace 192.168.71.1 lladdr 02:00:00:00:71:01 dev a0 nud permanent",
        "ip neigh replace 192.168.72.1 lladdr 02:00:00:00:72:01 dev b0 nud permanent",
    });
  }
  // An address from a range reserved for documentation; no host has to answer, since the test
  // counts only what leaves.
  const std::string server = "203.0.113.5";
  PathConfig linkA;
  linkA.Gateway = "192.168.71.1";
  linkA.IfIndex = ::if_nametoindex("a0");
  PathConfig linkB;
  linkB.Gateway = "192.168.72.1";
  linkB.IfIndex = ::if_nametoindex("b0");
  auto& runner = systemCommandRunner();
  ASSERT_TRUE(preparePathRoute(runner, server, linkA));
  ASSERT_TRUE(preparePathRoute(runner, server, linkB));
  ASSERT_TRUE(preparePathRoute(runner, server, linkB));  // already there: nothing added
  std::string routes = sh({"-4", "route", "show", "exact", server + "/32"});
  EXPECT_NE(routes.find("via 192.168.71.1 dev a0 metric 1"), std::string::npos) << routes;
  EXPECT_NE(routes.find("via 192.168.72.1 dev b0 metric 1"), std::string::npos) << routes;
  // One route for each link: the repeated call above must not have added a third.
  EXPECT_EQ(splitString(trimSpace(routes), '\n').size(), 2u) << routes;

  struct Case {
    const char* out;
    const char* other;
    int64_t ifIndex;
    std::array<uint8_t, 4> local;
  } cases[] = {
      {"b0", "a0", linkB.IfIndex, {192, 168, 72, 2}},
      {"a0", "b0", linkA.IfIndex, {192, 168, 71, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    UdpSocketOptions options;
    options.local = UdpAddress{c.local, 0};
    options.ifIndex = static_cast<int>(c.ifIndex);
    // With the remote address fixed here, send() below needs no destination and is given nullptr.
    options.remote = UdpAddress{{203, 0, 113, 5}, 47823};
    auto socket = openUdpSocket(options);
    ASSERT_TRUE(socket) << socket.error().text();
    // Differences are compared, not totals, because earlier traffic, such as that of the first
    // case, stays in the counters.
    long long outBefore = txPackets(c.out);
    long long otherBefore = txPackets(c.other);
    std::array<uint8_t, 100> data{};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*socket)->send(data, nullptr));
    EXPECT_EQ(txPackets(c.out) - outBefore, 5);
    EXPECT_EQ(txPackets(c.other) - otherBefore, 0);
  }

  // Each call is given one link, and after both no route to the server may be left.
  clearPathRoute(runner, server, linkA);
  clearPathRoute(runner, server, linkB);
  EXPECT_EQ(trimSpace(sh({"-4", "route", "show", "exact", server + "/32"})), "");
}

}  // namespace
}  // namespace korvane
