/*
 * Measures the links by exchanging UDP datagrams between one relay socket and one client socket
 * per link, with both ends driven from the same thread. runCheck opens the sockets, runs the probe
 * phase and then the rate phase, and passes the counts to evaluateLink; printCheck turns the
 * verdicts into text and a yes or no. Since sender and receiver share a thread, Prober reads its
 * sockets between sends. The counters sit in the LinkRun vector, which Prober borrows, and are
 * only complete after the drain wait that follows each send phase.
 */
#include "check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/byte_order.h"
#include "link_pipe.h"
#include "netns.h"

namespace korvane::lab {

namespace {

constexpr uint32_t kMagic = 0x4b564c42;  // "KVLB"
// Layout: magic in bytes 0-3, kind in 4, link number in 5, bytes 6-7 left zero, sequence number in
// 8-11, send time in 12-19.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kProbeBytes = 64;
constexpr size_t kRateIpBytes = 1400;
constexpr size_t kUdpIpOverhead = 28;
constexpr int64_t kProbeIntervalNs = 2'000'000;
constexpr int64_t kMaxDrainNs = 5 * kNanosPerSecond;

enum Kind : uint8_t { kProbe = 1, kEcho = 2, kRateUp = 3, kRateDown = 4 };

// Deadlines and pacing use the monotonic clock, so a step of the wall clock cannot stretch or cut
// a wait.
int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Probe time stamps use the wall clock, the clock of the kernel's receive
// stamps (SO_TIMESTAMPNS), so arrival times do not depend on when this process
// got around to reading the socket.
int64_t wallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

// Receives one datagram with its kernel arrival stamp (wall clock; the read
// time when the stamp is missing). Returns the size or -1.
ssize_t receiveStamped(int fd, uint8_t* buf, size_t size, sockaddr_in* from, socklen_t* fromLen, int64_t& stamp) {
  iovec iov{buf, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from ? *fromLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The sockets are non-blocking, so an empty queue also returns -1, which is what ends the loops
  // in drain().
  ssize_t got = recvmsg(fd, &msg, 0);
  if (got < 0) return got;
  if (fromLen) *fromLen = msg.msg_namelen;
  stamp = wallNs();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      stamp = static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
    }
  }
  return got;
}

// Sole owner of a descriptor: it can be moved but not copied, so it is closed once. Move
// assignment swaps, leaving the old descriptor to be closed by the source's destructor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// A socket stays in the network namespace it was created in, so socket() has to run while scope is
// alive. Port 0 in local lets the kernel choose a port, which localPort reads back. With a peer
// the socket is connected and takes datagrams from that address only; the relay passes null
// because it talks to several clients.
Result<Fd> udpSocket(const std::string& ns, const sockaddr_in& local, const sockaddr_in* peer) {
  auto scope = enterNetns(ns);
  if (!scope) return fail(scope.error());
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failf("socket: {}", std::strerror(errno));
  int size = 4 << 20;
  // Root may exceed the namespace's buffer limits; the plain option is the fallback.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return failf("bind in {}: {}", ns, std::strerror(errno));
  }
  if (peer && connect(fd.get(), reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) {
    return failf("connect in {}: {}", ns, std::strerror(errno));
  }
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct RateReceiver {
  int64_t firstNs = 0, lastNs = 0;
  uint64_t bytes = 0, firstBytes = 0;
  int packets = 0;

  void add(int64_t now, size_t ipBytes) {
    if (packets == 0) {
      firstNs = now;
      firstBytes = ipBytes;
    }
    lastNs = now;
    bytes += ipBytes;
    ++packets;
  }
  // Mbit/s between the first and the last arrival; -1 with too few packets.
  double mbit() const {
    if (packets < 10 || lastNs <= firstNs) return -1;
    // The first packet only starts the clock, so its bytes are left out. Eleven 1400-byte packets
    // 1 ms apart give 14000 * 8 * 1000 / 10,000,000 = 11.2 Mbit/s.
    return static_cast<double>(bytes - firstBytes) * 8 * 1000 / static_cast<double>(lastNs - firstNs);
  }
};

struct LinkRun {
  int index = 0;  // 1-based link number
  LinkShape shape;
  Fd sock;
  sockaddr_in clientAddr{};
  LinkMeasurement m;
  // upRx is fed from the relay socket and downRx from this link's own socket.
  RateReceiver upRx, downRx;
};

class Prober {
 public:
  Prober(Fd relay, std::vector<LinkRun>& links) : relay_(std::move(relay)), links_(links) {}

  // Reads everything waiting on every socket, then waits until `untilNs` or
  // until something arrives, whichever is first.
  void pump(int64_t untilNs) {
    // Draining comes before the deadline test, so packets are read even when the sender is running
    // late and there is no time left to wait.
    drain();
    int64_t wait = untilNs - nowNs();
    if (wait <= 0) return;
    std::vector<pollfd> fds;
    fds.push_back({relay_.get(), POLLIN, 0});
    for (auto& link : links_) fds.push_back({link.sock.get(), POLLIN, 0});
    // ppoll takes nanoseconds; the whole milliseconds of poll would be too coarse for the 200
    // microsecond steps of blast().
    timespec timeout{wait / kNanosPerSecond, wait % kNanosPerSecond};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    drain();
  }

  // pump() returns at the first arrival, so it is repeated until the deadline has really passed.
  void pumpUntil(int64_t untilNs) {
    while (nowNs() < untilNs) pump(untilNs);
  }

  void sendProbe(LinkRun& link, uint32_t seq) {
    uint8_t buf[kProbeBytes] = {};
    header(buf, kProbe, link.index, seq);
    // Only probes the kernel accepted are counted, so a failed local send does not show up as loss
    // on the link.
    if (send(link.sock.get(), buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf)) ++link.m.probesSent;
  }

  // Sends a paced stream on one direction of a link for `seconds`; returns the
  // offered rate in Mbit/s of IP bytes.
  double blast(LinkRun& link, bool up, double offeredMbit, double seconds) {
    uint8_t buf[kRateIpBytes - kUdpIpOverhead] = {};
    double bytesPerNs = offeredMbit * 1e6 / 8 / kNanosPerSecond;
    int64_t start = nowNs();
    int64_t end = start + static_cast<int64_t>(seconds * kNanosPerSecond);
    uint64_t sent = 0;
    uint32_t seq = 0;
    for (int64_t now = start; now < end; now = nowNs()) {
      // The target follows from the time since the start, not from the previous round, so a late
      // wake-up is made good by a burst. At 13 Mbit/s, 0.001625 bytes are due per ns: 1 ms in, the
      // target is 1625 and two 1400-byte packets have gone out.
      auto target = static_cast<uint64_t>(static_cast<double>(now - start) * bytesPerNs);
      while (sent < target) {
        header(buf, up ? kRateUp : kRateDown, link.index, seq++);
        ssize_t rc = up ? send(link.sock.get(), buf, sizeof buf, 0)
                        : sendto(relay_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&link.clientAddr),
                                 sizeof link.clientAddr);
        if (rc < 0) break;  // a full socket buffer: the next round catches up
        sent += kRateIpBytes;
      }
      // Short waits keep the bursts small and empty the receive buffers while the stream is still
      // running.
      pump(std::min(end, now + 200'000));
    }
    double elapsed = static_cast<double>(nowNs() - start);
    return static_cast<double>(sent) * 8 * 1000 / elapsed;
  }

 private:
  static void header(uint8_t* buf, Kind kind, int link, uint32_t seq) {
    putU32(buf, kMagic);
    buf[4] = kind;
    buf[5] = static_cast<uint8_t>(link);
    putU32(buf + 8, seq);
    putU64(buf + 12, static_cast<uint64_t>(wallNs()));
  }

  // Searches by link number, not position: with onlyLink set to 3, the vector holds a single entry
  // whose index is 3. Null means the number belongs to no link under test.
  LinkRun* linkOf(const uint8_t* buf) {
    int index = buf[5];
    for (auto& link : links_) {
      if (link.index == index) return &link;
    }
    return nullptr;
  }

  void drain() {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int64_t stamp = 0;
      ssize_t got = receiveStamped(relay_.get(), buf, sizeof buf, &from, &len, stamp);
      if (got < 0) break;
      if (got < static_cast<ssize_t>(kHeaderBytes) || getU32(buf) != kMagic) continue;
      LinkRun* link = linkOf(buf);
      if (!link) continue;
      if (buf[4] == kProbe) {
        ++link->m.probesAtRelay;
        // Only the kind changes. The client's send time travels back untouched, so the echo's
        // arrival stamp minus that time is the full round trip.
        buf[4] = kEcho;
        sendto(relay_.get(), buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
      } else if (buf[4] == kRateUp) {
        // Adding the IP and UDP headers (1372 + 28 = 1400) gives the same unit blast() uses for
        // the offered rate.
        link->upRx.add(stamp, static_cast<size_t>(got) + kUdpIpOverhead);
      }
    }
    for (auto& link : links_) {
      for (;;) {
        int64_t stamp = 0;
        ssize_t got = receiveStamped(link.sock.get(), buf, sizeof buf, nullptr, nullptr, stamp);
        if (got < 0) break;
        if (got < static_cast<ssize_t>(kHeaderBytes) || getU32(buf) != kMagic || buf[5] != link.index) continue;
        if (buf[4] == kEcho) {
          ++link.m.echoesBack;
          link.m.rttMs.push_back(static_cast<double>(stamp - static_cast<int64_t>(getU64(buf + 12))) / 1e6);
        } else if (buf[4] == kRateDown) {
          link.downRx.add(stamp, static_cast<size_t>(got) + kUdpIpOverhead);
        }
      }
    }
  }

  Fd relay_;
  std::vector<LinkRun>& links_;
};

// How long to wait for packets still under way: a round trip plus 300 ms, and if asked, the time
// to empty a full queue. With 50 ms delay and 5 ms jitter that is 410 ms; a 125,000-byte queue at
// 10 Mbit/s adds 100 ms. A rate of 0 adds nothing, which also avoids dividing by it.
int64_t drainTimeNs(const LinkShape& shape, bool withQueue) {
  double ms = 2 * (shape.delayMs + shape.jitterMs) + 300;
  if (withQueue && shape.rateMbit > 0) {
    ms += static_cast<double>(queueLimitBytes(shape)) * 8 / (shape.rateMbit * 1e3);
  }
  return std::min<int64_t>(kMaxDrainNs, static_cast<int64_t>(ms * 1e6));
}

}  // namespace

Result<std::vector<LinkCheckResult>> runCheck(const LabPlan& plan, const std::vector<LinkShape>& shapes,
                                              const CheckOptions& options) {
  if (shapes.size() != plan.links.size()) return fail("link settings do not match the lab");
  if (options.onlyLink < 0 || options.onlyLink > static_cast<int>(plan.links.size())) {
    return failf("no link {} (links are 1 to {})", options.onlyLink, plan.links.size());
  }
  // Time stamps are taken in this process: ask for a real-time priority (below
  // the emulator's) so a busy host does not smear them. Without it the check
  // still runs, only noisier.
  sched_param param{};
  param.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO, &param);

  auto relayAddr = ipv4(std::string(kRelayAddr), 0);
  auto relay = udpSocket(plan.relayNs, relayAddr, nullptr);
  if (!relay) return fail(relay.error());
  // The clients connect to this address, so the port the kernel chose must be filled in before
  // their sockets are made.
  relayAddr.sin_port = htons(localPort(relay->get()));

  std::vector<LinkRun> links;
  links.reserve(plan.links.size());
  for (const auto& linkPlan : plan.links) {
    if (options.onlyLink != 0 && linkPlan.index != options.onlyLink) continue;
    LinkRun run;
    run.index = linkPlan.index;
    // Link numbers start at 1 and shapes at 0. The size check at the top keeps this index in
    // range.
    run.shape = shapes[static_cast<size_t>(linkPlan.index - 1)];
    auto sock = udpSocket(plan.clientNs, ipv4(linkPlan.clientAddr, 0), &relayAddr);
    if (!sock) return fail(sock.error());
    // Read the port before the socket is moved away below; blast() needs the full address to send
    // downstream.
    run.clientAddr = ipv4(linkPlan.clientAddr, localPort(sock->get()));
    run.sock = std::move(*sock);
    links.push_back(std::move(run));
  }
  Prober prober(std::move(*relay), links);

  // Latency and loss, every link at once.
  int64_t start = nowNs();
  for (int k = 0; k < options.probes; ++k) {
    // Each send time is counted from start, so delays do not add up: probe 500 is due at 1 s
    // however late probe 499 was.
    prober.pumpUntil(start + k * kProbeIntervalNs);
    for (auto& link : links) prober.sendProbe(link, static_cast<uint32_t>(k));
  }
  int64_t drain = 0;
  for (auto& link : links) drain = std::max(drain, drainTimeNs(link.shape, false));
  prober.pumpUntil(nowNs() + drain);

  // Rate, one link and one direction at a time so the tests do not share the CPU.
  for (auto& link : links) {
    if (link.shape.rateMbit <= 0 || link.shape.lossPct >= 100) continue;
    // Offer enough that, after the configured loss, the queue still fills.
    double offered = link.shape.rateMbit * 1.3 / std::max(0.5, 1 - link.shape.lossPct / 100);
    for (bool up : {true, false}) {
      double achieved = prober.blast(link, up, offered, options.rateSeconds);
      // The receiver's rate is read only after this wait, when queued packets have had time to
      // arrive. It also keeps them from overlapping with the next stream.
      prober.pumpUntil(nowNs() + drainTimeNs(link.shape, true));
      if (up) {
        link.m.upOfferedMbit = achieved;
        link.m.upRateMbit = link.upRx.mbit();
      } else {
        link.m.downOfferedMbit = achieved;
        link.m.downRateMbit = link.downRx.mbit();
      }
    }
  }

  std::vector<LinkCheckResult> results;
  for (auto& link : links) {
    LinkCheckResult result;
    result.link = link.index;
    result.shape = link.shape;
    result.measurement = std::move(link.m);
    result.verdicts = evaluateLink(result.shape, result.measurement);
    results.push_back(std::move(result));
  }
  return results;
}

bool printCheck(const std::vector<LinkCheckResult>& results, std::FILE* out) {
  int failed = 0, inconclusive = 0;
  for (const auto& result : results) {
    fmt::print(out, "link {}  {}\n", result.link, formatShape(result.shape));
    for (const auto& v : result.verdicts) {
      const char* mark = v.outcome == Verdict::Outcome::kPass ? "ok"
                         : v.outcome == Verdict::Outcome::kFail ? "FAIL"
                                                                 : "inconclusive";
      failed += v.outcome == Verdict::Outcome::kFail;
      inconclusive += v.outcome == Verdict::Outcome::kInconclusive;
      fmt::print(out, "  {:<10} expected {:<30} measured {:<48} {}\n", v.what, v.expected, v.measured, mark);
    }
  }
  // A failure outranks inconclusive verdicts, which on their own still count as a pass in the
  // return value.
  if (failed > 0) {
    fmt::print(out, "check: FAIL ({} of the measurements out of tolerance)\n", failed);
  } else if (inconclusive > 0) {
    fmt::print(out, "check: PASS with {} inconclusive rate test(s) (the host could not offer enough traffic)\n",
               inconclusive);
  } else {
    fmt::print(out, "check: PASS ({} link(s) within tolerance)\n", results.size());
  }
  return failed == 0;
}

}  // namespace korvane::lab
