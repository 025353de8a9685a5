/*
 * Reads IPv4 packets from one TUN device per link, lets a pipe decide whether and when each may go
 * on, and writes the survivors back when their time comes. A packet stays in one pool slot from
 * read to write, and only the slot number travels through the release queue. The main loop
 * releases what is due, sleeps until the next event, then reads the links and answers control
 * clients. Set requests change the same pipes between packets. The devices and the control socket
 * must exist before the loop starts.
 */
#include "emulator.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "control_protocol.h"
#include "lab_plan.h"
#include "link_pipe.h"

namespace korvane::lab {

namespace {

constexpr size_t kSlotBytes = 2048;  // the TUN MTU is 1500
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kMaxSlots = 32 * 1024;  // 64 MiB of packets at most
// Caps the packets taken from one link per wake-up, so a busy link cannot hold back the other
// links or due releases for long.
constexpr int kReadBatch = 64;
constexpr size_t kMaxControlClients = 8;
constexpr int64_t kControlDeadlineNs = 2 * kNanosPerSecond;

// Monotonic, so setting the system clock does not shift release times.
int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

void logLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

// Fixed-size packet buffers handed out by index.
class PacketPool {
 public:
  // Reserving the full cap up front means neither vector reallocates later.
  PacketPool() { free_.reserve(kMaxSlots); lengths_.reserve(kMaxSlots); }

  // A free slot, or -1 when the cap is reached.
  int64_t take() {
    if (free_.empty() && !grow()) return -1;
    uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  // Each slot must come back exactly once. Giving it back twice would put two packets in the same
  // buffer.
  void give(uint32_t slot) { free_.push_back(slot); }
  // Slot 2500 lies in chunk 2 at index 452, which is byte offset 925696.
  uint8_t* data(uint32_t slot) { return chunks_[slot / kChunkSlots].get() + (slot % kChunkSlots) * kSlotBytes; }
  uint16_t& length(uint32_t slot) { return lengths_[slot]; }
  uint32_t slots() const { return static_cast<uint32_t>(lengths_.size()); }

 private:
  bool grow() {
    uint32_t have = slots();
    if (have >= kMaxSlots) return false;
    // Adding a chunk leaves the existing ones where they are, so pointers from data() stay valid
    // while the pool grows.
    chunks_.push_back(std::make_unique<uint8_t[]>(kChunkSlots * kSlotBytes));
    lengths_.resize(have + kChunkSlots);
    // Pushed from high to low, so take(), which pops from the back, hands out the lowest new slot
    // first.
    for (uint32_t i = have + kChunkSlots; i > have; --i) free_.push_back(i - 1);
    return true;
  }
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<uint16_t> lengths_;
  std::vector<uint32_t> free_;
};

// Every counted packet ends in one place, so packets equals lost, queueDrops, delivered and
// writeErrors plus those still queued. Keep that sum intact when adding a new exit path.
struct DirectionStats {
  uint64_t packets = 0, bytes = 0, lost = 0, queueDrops = 0, delivered = 0, deliveredBytes = 0,
           writeErrors = 0;
};

// The queue may hold as many entries as the pool has slots, so one direction can use the whole
// pool.
struct Direction {
  Direction(uint64_t seed, const LinkShape& shape) : pipe(seed, shape), queue(kMaxSlots) {}
  LinkPipe pipe;
  ReleaseQueue queue;
  DirectionStats stats;
};

// Both directions share one descriptor. The shape here is the copy that status reports, and it
// must change together with the shapes in the two pipes.
struct Link {
  std::string tunName;
  int fd = -1;
  uint32_t subnetBase = 0;
  LinkShape shape;
  std::unique_ptr<Direction> up;    // client -> relay
  std::unique_ptr<Direction> down;  // relay -> client
};

// One connection carries one request; buffer gathers its bytes until the newline, since a line may
// arrive in pieces.
struct ControlClient {
  int fd = -1;
  std::string buffer;
  int64_t deadlineNs = 0;
};

// Creates or attaches to the named device and brings it up. The caller owns the returned
// descriptor; on failure it is closed here.
Result<int> openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failf("open /dev/net/tun: {}", std::strerror(errno));
  ifreq req{};
  // IFF_NO_PI leaves out the extra packet header, so a read starts at the IP header. readLink
  // relies on that for its byte offsets.
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &req) != 0) {
    int saved = errno;
    close(fd);
    return failf("create {}: {}", name, std::strerror(saved));
  }
  // Interface settings are changed through an ordinary socket, not through the TUN descriptor.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    close(fd);
    return failf("socket: {}", std::strerror(errno));
  }
  ifreq flags{};
  std::snprintf(flags.ifr_name, IFNAMSIZ, "%s", name.c_str());
  // ifr_qlen and ifr_flags share storage in ifreq, so the length must be applied before the flags
  // are fetched. Its result is ignored: a refusal just leaves the device's queue length as it was.
  flags.ifr_qlen = 1000;
  ioctl(sock, SIOCSIFTXQLEN, &flags);
  bool up = ioctl(sock, SIOCGIFFLAGS, &flags) == 0;
  if (up) {
    // Adds to the flags just read, so the others keep their values.
    flags.ifr_flags |= IFF_UP;
    up = ioctl(sock, SIOCSIFFLAGS, &flags) == 0;
  }
  // Saved because close may overwrite errno before the message is built.
  int saved = errno;
  close(sock);
  if (!up) {
    close(fd);
    return failf("bring {} up: {}", name, std::strerror(saved));
  }
  return fd;
}

Result<int> openControl(const std::filesystem::path& path) {
  sockaddr_un addr{};
  // The >= keeps one byte for the terminator, which comes from the zeroed addr because memcpy
  // copies only the path itself.
  if (path.native().size() >= sizeof addr.sun_path) return failf("control path too long: {}", path.native());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("control socket: {}", std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  // Only root may change the links: the socket is created private.
  mode_t old = umask(0077);
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The mask applies to the whole process, so it is restored as soon as bind has created the file.
  umask(old);
  if (rc != 0 || listen(fd, 8) != 0) {
    int saved = errno;
    close(fd);
    return failf("control socket {}: {}", path.native(), std::strerror(saved));
  }
  return fd;
}

nlohmann::json statsJson(const Direction& d, int64_t now) {
  return {{"packets", d.stats.packets},
          {"bytes", d.stats.bytes},
          {"lost", d.stats.lost},
          {"queue_drops", d.stats.queueDrops},
          {"delivered", d.stats.delivered},
          {"delivered_bytes", d.stats.deliveredBytes},
          {"write_errors", d.stats.writeErrors},
          {"queued", d.queue.size()},
          {"backlog_bytes", d.pipe.backlogBytes(now)}};
}

// Holds only a reference to the options, so they must outlive the object.
class Emulator {
 public:
  explicit Emulator(const EmulatorOptions& options) : options_(options) {}

  int run() {
    if (auto ok = setUp(); !ok) {
      logLine(fmt::format("emulator: {}", ok.error()));
      return 1;
    }
    logLine(fmt::format("emulator: {} links ready, control {}", links_.size(), options_.controlPath.native()));
    loop();
    for (auto& link : links_) close(link.fd);
    for (auto& client : clients_) close(client.fd);
    close(controlFd_);
    unlink(options_.controlPath.c_str());
    logLine("emulator: stopped");
    return 0;
  }

 private:
  Result<void> setUp() {
    if (options_.tunNames.size() != options_.shapes.size() ||
        options_.tunNames.size() != options_.subnetBases.size() || options_.tunNames.empty()) {
      return fail("links, shapes and subnets do not match");
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    // Blocking the stop signals keeps their default action from ending the process; they become
    // readable on signalFd_, and the loop can return so that run() cleans up.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // A control client may hang up before its answer is written. The write then fails instead of
    // killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    signalFd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd_ < 0) return failf("signalfd: {}", std::strerror(errno));

    // Lack of permission is only logged, since the emulator still works with looser timing.
    if (options_.realtime) {
      sched_param param{};
      param.sched_priority = 20;
      if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        logLine(fmt::format("emulator: no real-time priority ({}); timing may wander under load",
                            std::strerror(errno)));
      }
    }
    // Asks for 1 ns of timer slack, so the kernel does not delay wake-ups to group them when the
    // thread runs without real-time priority.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    for (size_t i = 0; i < options_.tunNames.size(); ++i) {
      Link link;
      link.tunName = options_.tunNames[i];
      link.subnetBase = options_.subnetBases[i];
      link.shape = options_.shapes[i];
      // Distinct seeds per direction keep the two loss processes independent.
      link.up = std::make_unique<Direction>(options_.seed * 1000 + 2 * i, link.shape);
      // With seed 1, link index 2 gets 1004 up and 1005 down.
      link.down = std::make_unique<Direction>(options_.seed * 1000 + 2 * i + 1, link.shape);
      auto fd = openTun(link.tunName);
      if (!fd) return fail(fd.error());
      link.fd = *fd;
      links_.push_back(std::move(link));
    }
    // Opened last, so a client that manages to connect finds all links in place.
    auto control = openControl(options_.controlPath);
    if (!control) return fail(control.error());
    controlFd_ = *control;
    return {};
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      int64_t now = nowNs();
      int64_t next = releaseDue(now);
      fds.clear();
      // The order is fixed: links, signal, control socket, clients. The index sums after ppoll
      // depend on it.
      for (auto& link : links_) fds.push_back({link.fd, POLLIN, 0});
      fds.push_back({signalFd_, POLLIN, 0});
      fds.push_back({controlFd_, POLLIN, 0});
      for (auto& client : clients_) {
        fds.push_back({client.fd, POLLIN, 0});
        next = std::min(next, client.deadlineNs);
      }
      timespec timeout{};
      timespec* timeoutPtr = nullptr;
      // INT64_MAX means nothing is pending, and the null timeout then waits for an event without
      // limit.
      if (next != INT64_MAX) {
        // The clock is read again because the releases took time. A moment already past becomes 0,
        // as a negative timeout is invalid.
        int64_t wait = std::max<int64_t>(0, next - nowNs());
        timeout.tv_sec = wait / kNanosPerSecond;
        timeout.tv_nsec = wait % kNanosPerSecond;
        timeoutPtr = &timeout;
      }
      int n = ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
      if (n < 0 && errno != EINTR) {
        logLine(fmt::format("emulator: ppoll: {}", std::strerror(errno)));
        return;
      }
      if (n <= 0) continue;
      for (size_t i = 0; i < links_.size(); ++i) {
        if (fds[i].revents & POLLIN) readLink(links_[i]);
      }
      // Packets still waiting in the queues are not delivered after this.
      if (fds[links_.size()].revents & POLLIN) return;  // a stop signal
      if (fds[links_.size() + 1].revents & POLLIN) acceptControl();
      // Runs after acceptControl, so clients_ may now be longer than its part of fds.
      serveControl(fds, links_.size() + 2);
    }
  }

  // Writes every packet whose time has come; returns the earliest pending
  // release time (INT64_MAX when nothing waits).
  int64_t releaseDue(int64_t now) {
    int64_t next = INT64_MAX;
    for (auto& link : links_) {
      for (Direction* d : {link.up.get(), link.down.get()}) {
        while (!d->queue.empty() && d->queue.top().releaseNs <= now) {
          // Copied before pop, which removes the entry it is read from.
          uint32_t slot = d->queue.top().slot;
          d->queue.pop();
          ssize_t wrote = write(link.fd, pool_.data(slot), pool_.length(slot));
          if (wrote < 0) {
            // A failed write is not retried: the packet is gone and its slot is freed as usual.
            ++d->stats.writeErrors;
          } else {
            ++d->stats.delivered;
            d->stats.deliveredBytes += pool_.length(slot);
          }
          pool_.give(slot);
        }
        if (!d->queue.empty()) next = std::min(next, d->queue.top().releaseNs);
      }
    }
    return next;
  }

  void readLink(Link& link) {
    for (int i = 0; i < kReadBatch; ++i) {
      int64_t slot = pool_.take();
      // With the pool exhausted the packet is read into scratch_ instead. It must still be taken
      // off the device, or ppoll would report the link readable again at once.
      uint8_t* buf = slot >= 0 ? pool_.data(static_cast<uint32_t>(slot)) : scratch_;
      ssize_t got = read(link.fd, buf, kSlotBytes);
      // The descriptor does not block, so this is the normal end once the device is empty. The
      // unused slot goes back.
      if (got <= 0) {
        if (slot >= 0) pool_.give(static_cast<uint32_t>(slot));
        return;
      }
      // 20 bytes is the shortest IPv4 header, so the destination at bytes 16 to 19 is known to be
      // present. The top four bits of byte 0 hold the IP version.
      if (got < 20 || (buf[0] >> 4) != 4) {
        // Only IPv4 crosses the lab; anything else is counted and dropped.
        ++nonIpv4_;
        if (slot >= 0) pool_.give(static_cast<uint32_t>(slot));
        continue;
      }
      // Built from network order into a host-order number, the form subnetBase has.
      uint32_t dst = (uint32_t{buf[16]} << 24) | (uint32_t{buf[17]} << 16) | (uint32_t{buf[18]} << 8) | buf[19];
      Direction& d = (dst & 0xffffff00u) == link.subnetBase ? *link.down : *link.up;
      ++d.stats.packets;
      d.stats.bytes += static_cast<uint64_t>(got);
      // Dropped before admit, so the pipe does not see this packet.
      if (slot < 0) {
        ++d.stats.queueDrops;
        continue;
      }
      // The time is read per packet, so those in one batch keep their own arrival times.
      PipeVerdict verdict = d.pipe.admit(nowNs(), static_cast<size_t>(got));
      if (verdict.kind == PipeVerdict::Kind::kPass) {
        // Must be set before the slot is queued, because releaseDue writes exactly this many
        // bytes.
        pool_.length(static_cast<uint32_t>(slot)) = static_cast<uint16_t>(got);
        // A successful push passes the slot to the queue, and continue skips the give() below. All
        // other outcomes fall through to it.
        if (d.queue.push(verdict.releaseNs, static_cast<uint32_t>(slot))) continue;
        ++d.stats.queueDrops;
      } else if (verdict.kind == PipeVerdict::Kind::kLost) {
        ++d.stats.lost;
      } else {
        ++d.stats.queueDrops;
      }
      pool_.give(static_cast<uint32_t>(slot));
    }
  }

  void acceptControl() {
    for (;;) {
      int fd = accept4(controlFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Surplus clients are accepted and closed at once; left waiting, they would keep the
      // listening socket readable and wake the loop again and again.
      if (clients_.size() >= kMaxControlClients) {
        close(fd);
        continue;
      }
      clients_.push_back({fd, {}, nowNs() + kControlDeadlineNs});
    }
  }

  void serveControl(const std::vector<pollfd>& fds, size_t first) {
    int64_t now = nowNs();
    std::vector<ControlClient> keep;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ControlClient& client = clients_[i];
      bool done = false;
      // A client accepted in this pass has no pollfd yet and waits for the next one. Any event
      // counts, since a hang-up or error also shows up in the read.
      if (first + i < fds.size() && fds[first + i].revents != 0) {
        char buf[512];
        ssize_t got = read(client.fd, buf, sizeof buf);
        if (got > 0) client.buffer.append(buf, static_cast<size_t>(got));
        auto newline = client.buffer.find('\n');
        // A client that closes its sending side without a newline still gets an answer to what it
        // sent; substr then takes the whole buffer.
        if (newline != std::string::npos || got == 0) {
          std::string line = client.buffer.substr(0, newline);
          // dump() without indentation puts no line breaks in its text, so this newline is the
          // only one and marks the end of the answer.
          std::string answer = handleRequest(line) + "\n";
          (void)write(client.fd, answer.data(), answer.size());
          done = true;
        } else if (client.buffer.size() > kMaxControlLine || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          // Closed without an answer: the line grew past the limit with no newline, or the read
          // failed for good.
          done = true;
        }
      }
      if (done || now >= client.deadlineNs) {
        close(client.fd);
      } else {
        keep.push_back(std::move(client));
      }
    }
    clients_ = std::move(keep);
  }

  std::string handleRequest(const std::string& line) {
    auto request = parseControlRequest(line, static_cast<int>(links_.size()));
    if (!request) return nlohmann::json{{"ok", false}, {"error", request.error().text()}}.dump();
    switch (request->kind) {
      case ControlRequest::Kind::kPing:
        return R"({"ok":true})";
      case ControlRequest::Kind::kStatus:
        return statusJson().dump();
      case ControlRequest::Kind::kSet: {
        // Changes are tried on copies, so a refused request leaves every link as it was.
        std::vector<LinkShape> shapes;
        for (auto& link : links_) shapes.push_back(link.shape);
        if (auto ok = applySetRequest(*request, shapes); !ok) {
          return nlohmann::json{{"ok", false}, {"error", ok.error().text()}}.dump();
        }
        for (size_t i = 0; i < links_.size(); ++i) {
          // Links whose shape stays the same are neither touched nor logged.
          if (shapes[i] == links_[i].shape) continue;
          links_[i].shape = shapes[i];
          // Only the pipes change. Packets already in the release queues keep the times they were
          // given.
          links_[i].up->pipe.setShape(shapes[i]);
          links_[i].down->pipe.setShape(shapes[i]);
          logLine(fmt::format("emulator: link {} now {}", i + 1, formatShape(shapes[i])));
        }
        return R"({"ok":true})";
      }
    }
    return R"({"ok":false,"error":"unhandled request"})";
  }

  nlohmann::json statusJson() {
    // One reading serves all links, so their backlogs refer to the same moment.
    int64_t now = nowNs();
    nlohmann::json links = nlohmann::json::array();
    for (size_t i = 0; i < links_.size(); ++i) {
      const Link& link = links_[i];
      // A queue limit of INT64_MAX is reported as -1.
      links.push_back({{"link", i + 1},
                       {"tun", link.tunName},
                       {"rate", link.shape.rateMbit},
                       {"delay", link.shape.delayMs},
                       {"jitter", link.shape.jitterMs},
                       {"loss", link.shape.lossPct},
                       {"reorder", link.shape.reorder},
                       {"queue_limit_bytes", queueLimitBytes(link.shape) == INT64_MAX ? -1 : queueLimitBytes(link.shape)},
                       {"up", statsJson(*link.up, now)},
                       {"down", statsJson(*link.down, now)}});
    }
    // pool_slots counts the slots allocated so far, not those in use: it rises in steps of 1024
    // and never falls.
    return {{"ok", true}, {"links", links}, {"pool_slots", pool_.slots()}, {"non_ipv4", nonIpv4_}};
  }

  const EmulatorOptions& options_;
  std::vector<Link> links_;
  std::vector<ControlClient> clients_;
  PacketPool pool_;
  uint8_t scratch_[kSlotBytes] = {};
  uint64_t nonIpv4_ = 0;
  int signalFd_ = -1;
  int controlFd_ = -1;
};

}  // namespace

int runEmulator(const EmulatorOptions& options) {
  Emulator emulator(options);
  return emulator.run();
}

}  // namespace korvane::lab
