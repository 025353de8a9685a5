// bench_relay_scale: how many packets the relay carries for many clients at
// once, and what each packet costs it in CPU.
//
// Runs a korvane-relay binary as a child in echo mode (loopback only), once
// with one receiving thread (-readers 1) and once with two. Each time it
// connects `clients` sessions, one slot each (every second client with two
// links, every link on a loopback address of its own), and then, in one phase
// per packet size (1200-byte and 100-byte UDP-in-IPv4 packets), one sender
// thread (two on a host with four cores or more) pushes packets through every
// session as fast as it can while the clients' readers count what the relay
// echoes back.
//
// Per phase it prints, as rates over the measured seconds:
//   sent/s       packets the senders handed to the sessions
//   in/s, out/s  data packets the relay took in and echoed out (its own
//                counters, scraped from its -metrics endpoint on loopback)
//   back/s       echoed packets the clients received
//   relay CPU    the relay's user + system time from /proc/<pid>/stat over
//                the wall time, as a share of one core
//   out/core     out/s divided by that share: packets echoed per second per
//                core of relay CPU (back/s when the counters cannot be read)
//   drops/s      the host's UDP receive-buffer drops (/proc/net/snmp, this
//                network namespace; the relay's socket and the clients' alike)
//   bench CPU    this program's own CPU: senders, sessions and readers
// and after each relay's phases the relay's own totals line from its log.
//
// What bounds the figures: the senders, the clients' readers and the relay
// share the host's cores, so on a small host the machine, not the relay, sets
// the rates; out/core is the figure to compare between runs and builds.
//
//   bench_relay_scale [relay binary] [seconds per phase] [clients]
//
// Defaults: the korvane-relay of the same build tree, 5 seconds, 32 clients
// (1..253). Figures only: nothing here passes or fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_link.h"
#include "bond/handshake.h"
#include "bond/loops.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "common/task.h"
#include "net/udp_socket.h"

using namespace korvane;
using namespace std::chrono_literals;

namespace {

const std::string kPsk = "bench-relay-scale-psk";
constexpr int kDefaultSeconds = 5;
constexpr int kDefaultClients = 32;
constexpr int kMaxClients = 253;  // slots 2..254
constexpr int kMaxSeconds = 120;
constexpr auto kRelayStartLimit = 5s;
constexpr auto kRelayStopLimit = 3s;
constexpr auto kLinkJoinLimit = 5s;
constexpr auto kTaskEndLimit = 3s;
// Traffic runs this long before the measured seconds start, and the relay
// gets this long to drain between phases.
constexpr auto kWarmUp = 300ms;
constexpr auto kDrain = 300ms;
constexpr int kTunnelMtu = 1360;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Set by SIGINT or SIGTERM: the benchmark stops early but still ends the relay
// and removes its folder on the way out.
volatile std::sig_atomic_t interrupted = 0;

void onStopSignal(int) { interrupted = 1; }

// Sleeps for `d`, or less when interrupted. False when interrupted.
bool sleepUnlessStopped(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!interrupted) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0ms) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 50ms));
  }
  return false;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A private folder for the PSK file and the relay's log, removed on every way
// out of main.
struct scratchDir {
  std::filesystem::path path;
  explicit scratchDir(std::filesystem::path p) : path(std::move(p)) {
    std::filesystem::create_directories(path);
  }
  ~scratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The relay as a child process on 127.0.0.1 with a UDP port and a metrics
// port it chooses (both read from its log). The child gets SIGKILL should this
// process die first, so no relay outlives the benchmark; stop() (and the
// destructor) end it with SIGTERM, then SIGKILL after kRelayStopLimit.
class relayChild {
 public:
  relayChild() = default;
  relayChild(const relayChild&) = delete;
  relayChild& operator=(const relayChild&) = delete;
  ~relayChild() { stop(); }

  bool start(const std::string& binary, const std::filesystem::path& dir, int readers, int maxSlot) {
    log_ = dir / ("relay-readers-" + std::to_string(readers) + ".log");
    std::vector<std::string> args{binary, "-listen", "127.0.0.1", "-port", "0", "-mode", "echo"};
    args.insert(args.end(), {"-readers", std::to_string(readers), "-min-slot", "2", "-max-slot",
                             std::to_string(maxSlot)});
    args.insert(args.end(),
                {"-psk-file", (dir / "psk").string(), "-log", log_.string(), "-metrics", "127.0.0.1:0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    // Everything the child touches is prepared above: between fork and exec
    // it calls only async-signal-safe functions.
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      return false;
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = child;

    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    const std::regex metrics("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    const auto limit = std::chrono::steady_clock::now() + kRelayStartLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (!running()) break;
      const std::string text = readAll(log_);
      std::smatch udp, http;
      if (std::regex_search(text, udp, listening) && std::regex_search(text, http, metrics)) {
        port = static_cast<uint16_t>(std::stoi(udp[1]));
        metricsPort = static_cast<uint16_t>(std::stoi(http[1]));
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "relay %s did not start; its log:\n%s\n", binary.c_str(), readAll(log_).c_str());
    return false;
  }

  // False once the child has exited (it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // User plus system CPU seconds so far; nothing when the child is gone.
  std::optional<double> cpuSeconds() const {
    if (pid_ <= 0) return std::nullopt;
    const std::string stat = readAll("/proc/" + std::to_string(pid_) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
      if (i == 15) return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + kRelayStopLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The relay's totals line ("stats: ..."), written to its log when it stops.
  std::string lastStatsLine() const {
    std::istringstream lines(readAll(log_));
    std::string line, last;
    while (std::getline(lines, line)) {
      if (line.find("stats: ") != std::string::npos) last = line;
    }
    return last;
  }

  uint16_t port = 0;
  uint16_t metricsPort = 0;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// One GET of the relay's metrics page on loopback, at most 2 s for each step.
std::optional<std::string> scrapeMetrics(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  std::string body;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  char chunk[16384];
  while (ok && body.size() < (8u << 20)) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0) ok = false;
    if (got <= 0) break;
    body.append(chunk, static_cast<size_t>(got));
  }
  ::close(fd);
  const size_t start = body.find("\r\n\r\n");
  if (!ok || !body.starts_with("HTTP/1.1 200") || start == std::string::npos) return std::nullopt;
  return body.substr(start + 4);
}

// Every sample of a family added up over its labels (slots, reasons).
std::map<std::string, double> sumFamilies(const std::string& text) {
  std::map<std::string, double> sums;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t nameEnd = line.find_first_of("{ ");
    const size_t valueAt = line.rfind(' ');
    if (nameEnd == std::string::npos || valueAt == std::string::npos) continue;
    sums[line.substr(0, nameEnd)] += std::strtod(line.c_str() + valueAt + 1, nullptr);
  }
  return sums;
}

// The host's UDP receive-buffer drops so far (this network namespace).
std::optional<double> udpReceiveBufferErrors() {
  std::istringstream lines(readAll("/proc/net/snmp"));
  std::string names, values, line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Udp: ")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") return std::strtod(value.c_str(), nullptr);
  }
  return std::nullopt;
}

double ownCpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// A connected client: its session, its readers and ping task, and the count
// of echoed packets its readers delivered.
struct benchClient {
  uint8_t slot = 0;
  std::vector<std::shared_ptr<pathState>> links;
  std::shared_ptr<session> s;
  std::vector<TaskHandle> tasks;
  std::shared_ptr<std::atomic<uint64_t>> back = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<uint8_t> packet;  // the phase's packet; only its sender touches it

  void close() {
    if (!s) return;
    s->close();
    for (const TaskHandle& t : tasks) {
      if (!t.waitFor(kTaskEndLimit)) std::fprintf(stderr, "slot %d: a session task did not end\n", slot);
    }
    s.reset();
  }
};

// Links on 127.0.<10 + link>.<slot>, the hello on the first; the session says
// how many links it has (sendConfig) and pings them all, so the relay learns
// the others from their authenticated source addresses.
std::unique_ptr<benchClient> connectClient(uint8_t slot, int linkCount, const UdpAddress& relay) {
  auto client = std::make_unique<benchClient>();
  client->slot = slot;
  for (int i = 0; i < linkCount; ++i) {
    auto link = openBenchLink("127.0." + std::to_string(10 + i) + "." + std::to_string(slot), relay, i);
    if (!link) return nullptr;
    client->links.push_back(link);
  }
  pathState* first[] = {client->links[0].get()};
  auto hs = clientHandshake(first, authKeyFromPsk(kPsk), slot);
  if (!hs) {
    std::fprintf(stderr, "slot %d: handshake: %s\n", slot, hs.error().text().c_str());
    return nullptr;
  }
  auto back = client->back;
  client->s = newSession(
      slot, hs->hs, client->links, 10, 1, "auto",
      [back](std::span<const uint8_t>) { back->fetch_add(1, std::memory_order_relaxed); }, nullptr);
  client->s->sendConfig(kTunnelMtu);
  // Readers and pings only: UDP traffic is direct, so the reorder task has
  // nothing to do, and the ping task runs the scheduler's housekeeping.
  client->tasks =
      startSessionLoops(client->s, sessionLoopNames{"bench-scale-read", "bench-scale-ping", "", ""});
  pingAll(*client->s);
  return client;
}

// A UDP-in-IPv4 packet of `size` bytes from the client's tunnel address
// 10.77.0.<slot> to a documentation address, header checksum filled in (the
// relay's echo keeps it valid), no UDP checksum.
std::vector<uint8_t> buildPacket(uint8_t slot, size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  putU16(p.data() + 2, static_cast<uint16_t>(size));
  p[8] = 64;
  p[9] = 17;
  p[12] = 10;
  p[13] = 77;
  p[14] = 0;
  p[15] = slot;
  p[16] = 198;
  p[17] = 51;
  p[18] = 100;
  p[19] = 7;
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += getU16(p.data() + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  putU16(p.data() + 10, static_cast<uint16_t>(~sum));
  putU16(p.data() + 20, 40000);
  putU16(p.data() + 22, 9);
  putU16(p.data() + 24, static_cast<uint16_t>(size - 20));
  for (size_t i = 28; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// One sender: its clients in turn, one packet each, until `stop`. Eight UDP
// source ports per client, so a client's flows spread over its links.
void sendUntil(const std::vector<benchClient*>& mine, const std::atomic<bool>& stop,
               std::atomic<uint64_t>& sent) {
  uint16_t round = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (benchClient* c : mine) {
      putU16(c->packet.data() + 20, static_cast<uint16_t>(40000 + (round & 7)));
      c->s->sendPacket(c->packet);
    }
    sent.fetch_add(mine.size(), std::memory_order_relaxed);
    ++round;
  }
}

struct snapshot {
  double wall = 0;
  std::optional<double> relayCpu;
  double ownCpu = 0;
  uint64_t sent = 0;
  uint64_t back = 0;
  std::optional<std::map<std::string, double>> counters;
  std::optional<double> udpDrops;
};

snapshot take(relayChild& relay, const std::vector<std::unique_ptr<benchClient>>& clients,
              const std::atomic<uint64_t>& sent) {
  snapshot s;
  s.wall = nowSeconds();
  s.relayCpu = relay.cpuSeconds();
  s.ownCpu = ownCpuSeconds();
  s.sent = sent.load();
  for (const auto& c : clients) s.back += c->back->load();
  if (auto text = scrapeMetrics(relay.metricsPort)) s.counters = sumFamilies(*text);
  s.udpDrops = udpReceiveBufferErrors();
  return s;
}

std::string rateText(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", *value);
  return text;
}

std::string shareText(std::optional<double> share) {
  if (!share) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *share * 100);
  return text;
}

// One phase: packets of `size` bytes from every client for `seconds`.
// False when the relay is gone by its end or the run was interrupted.
bool runPhase(relayChild& relay, int readers, std::vector<std::unique_ptr<benchClient>>& clients, size_t size,
              int seconds, int senders) {
  for (auto& c : clients) c->packet = buildPacket(c->slot, size);
  std::vector<std::vector<benchClient*>> shares(static_cast<size_t>(senders));
  for (size_t i = 0; i < clients.size(); ++i) shares[i % shares.size()].push_back(clients[i].get());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  // The senders use `stop` and `sent`: they end before this frame does, on
  // every way out of it.
  struct senderTasks {
    std::atomic<bool>& stop;
    std::vector<TaskHandle> tasks;
    void end() {
      stop.store(true);
      for (const TaskHandle& t : tasks) t.wait();  // a sender ends within one round
      tasks.clear();
    }
    ~senderTasks() { end(); }
  } sending{stop, {}};
  for (size_t i = 0; i < shares.size(); ++i) {
    sending.tasks.push_back(safeGo("bench-scale-send-" + std::to_string(i),
                                   [&stop, &sent, mine = shares[i]] { sendUntil(mine, stop, sent); }));
  }
  if (!sleepUnlessStopped(kWarmUp)) return false;
  const snapshot a = take(relay, clients, sent);
  if (!sleepUnlessStopped(std::chrono::seconds(seconds))) return false;
  const snapshot b = take(relay, clients, sent);
  sending.end();
  std::this_thread::sleep_for(kDrain);

  const double wall = b.wall - a.wall;
  auto perSecond = [&](double from, double to) { return (to - from) / wall; };
  std::optional<double> in, out, drops, relayShare;
  if (a.counters && b.counters) {
    auto delta = [&](const char* name) {
      const auto from = a.counters->find(name), to = b.counters->find(name);
      return from == a.counters->end() || to == b.counters->end() ? NAN : perSecond(from->second, to->second);
    };
    in = delta("korvane_relay_slot_data_received_total");
    out = delta("korvane_relay_slot_data_sent_total");
  }
  if (a.udpDrops && b.udpDrops) drops = perSecond(*a.udpDrops, *b.udpDrops);
  if (a.relayCpu && b.relayCpu) relayShare = perSecond(*a.relayCpu, *b.relayCpu);
  const double backRate = perSecond(static_cast<double>(a.back), static_cast<double>(b.back));
  std::optional<double> perCore;
  if (relayShare && *relayShare > 0) perCore = (out && std::isfinite(*out) ? *out : backRate) / *relayShare;

  std::printf("%7d %7zu %10s %10s %10s %10s %9s %10s %9s %9s\n", readers, size,
              rateText(perSecond(static_cast<double>(a.sent), static_cast<double>(b.sent))).c_str(),
              rateText(in).c_str(), rateText(out).c_str(), rateText(backRate).c_str(),
              shareText(relayShare).c_str(), rateText(perCore).c_str(), rateText(drops).c_str(),
              shareText(perSecond(a.ownCpu, b.ownCpu)).c_str());
  std::fflush(stdout);
  return relay.running();
}

// One relay with `readers` receiving threads: connect, run every phase,
// disconnect, stop it. False on a failure that ends the benchmark.
bool runRelay(const std::string& binary, const std::filesystem::path& dir, int readers, int clientCount,
              int seconds, int senders) {
  relayChild relay;
  if (!relay.start(binary, dir, readers, 1 + clientCount)) return false;
  const UdpAddress relayAddress{{127, 0, 0, 1}, relay.port};

  std::vector<std::unique_ptr<benchClient>> clients;
  struct closeAll {
    std::vector<std::unique_ptr<benchClient>>& clients;
    ~closeAll() {
      for (auto& c : clients) c->close();
    }
  } closer{clients};
  for (int i = 0; i < clientCount; ++i) {
    const auto slot = static_cast<uint8_t>(2 + i);
    if (interrupted) return false;
    if (auto c = connectClient(slot, 1 + i % 2, relayAddress)) clients.push_back(std::move(c));
  }
  size_t linkCount = 0, joined = 0;
  const auto limit = std::chrono::steady_clock::now() + kLinkJoinLimit;
  while (true) {
    linkCount = joined = 0;
    for (const auto& c : clients) {
      for (const auto& l : c->links) {
        ++linkCount;
        if (l->rtt.load() > 0) ++joined;
      }
    }
    if (joined == linkCount || std::chrono::steady_clock::now() >= limit) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("-readers %d: %zu of %d clients connected, %zu of %zu links answered by the relay\n", readers,
              clients.size(), clientCount, joined, linkCount);
  std::fflush(stdout);
  if (clients.empty()) return false;

  bool alive = true;
  for (size_t size : {size_t{1200}, size_t{100}}) {
    alive = runPhase(relay, readers, clients, size, seconds, senders);
    if (!alive) {
      std::fprintf(stderr, interrupted ? "interrupted\n" : "the relay exited during the phase\n");
      break;
    }
  }
  for (auto& c : clients) c->close();
  relay.stop();
  if (const std::string stats = relay.lastStatsLine(); !stats.empty()) {
    std::printf("  relay totals: %s\n", stats.substr(stats.find("stats: ") + 7).c_str());
  }
  return alive;
}

int run(int argc, char** argv) {
  const std::string binary =
      argc > 1 ? argv[1]
               : (std::filesystem::path(argv[0]).parent_path().parent_path() / "src/korvane-relay").string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : kDefaultSeconds;
  const int clientCount = argc > 3 ? std::atoi(argv[3]) : kDefaultClients;
  if (seconds < 1 || seconds > kMaxSeconds || clientCount < 1 || clientCount > kMaxClients) {
    std::fprintf(stderr,
                 "usage: bench_relay_scale [relay binary] [seconds per phase, 1..%d] [clients, 1..%d]\n",
                 kMaxSeconds, kMaxClients);
    return 2;
  }
  // Two senders where the host has cores for them beside the relay.
  const int senders = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);

  scratchDir dir(std::filesystem::temp_directory_path() / ("relay-scale-" + std::to_string(::getpid())));
  std::ofstream(dir.path / "psk") << kPsk << "\n";
  std::filesystem::permissions(dir.path / "psk",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The host's load before the run: the figures are only as quiet as the host.
  std::istringstream load(readAll("/proc/loadavg"));
  std::string load1 = "-";
  load >> load1;
  std::printf(
      "relay %s (echo mode), %d clients (every second one with two links), %d sender thread%s, "
      "%d s per phase, %u cores, load average %s\n",
      binary.c_str(), clientCount, senders, senders == 1 ? "" : "s", seconds,
      std::thread::hardware_concurrency(), load1.c_str());
  std::printf("%7s %7s %10s %10s %10s %10s %9s %10s %9s %9s\n", "readers", "packet", "sent/s", "in/s",
              "out/s", "back/s", "relay CPU", "out/core", "drops/s", "bench CPU");
  std::fflush(stdout);
  for (int readers : {1, 2}) {
    if (!runRelay(binary, dir.path, readers, clientCount, seconds, senders)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Caught here so every destructor runs: the relay child is stopped and the
    // scratch folder removed.
    std::fprintf(stderr, "bench_relay_scale: %s\n", e.what());
    return 1;
  }
}
