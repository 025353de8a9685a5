// bench_relay_flood: what junk from many (spoofed) sources costs the relay,
// and whether a real client's extra links still join meanwhile.
//
// Runs a korvane-relay binary as a child (loopback only), gives it background
// client sessions (so that junk has sessions to be tried against), then in
// each phase floods it at a fixed rate (a tenth of it for 60000-byte junk)
// with junk datagrams from random source
// addresses 127.x.y.z (a raw socket writes the source; needs root) while a
// client connects again and again with four links and times how long its
// three extra links take to be answered by the relay. Prints, per phase, the
// relay's CPU (share of one core, from /proc) and the joins.
//
//   bench_relay_flood [relay binary] [seconds per phase] [junk per second]
//
// Figures only: nothing here passes or fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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
#include "net/udp_socket.h"

extern char** environ;

using namespace korvane;
using namespace std::chrono_literals;

namespace {

const std::string kPsk = "bench-relay-flood-psk";

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The relay as a child process on 127.0.0.1 with a port it chooses.
struct relayChild {
  pid_t pid = -1;
  uint16_t port = 0;

  bool start(const std::string& binary, const std::filesystem::path& dir) {
    std::ofstream(dir / "psk") << kPsk << "\n";
    std::filesystem::permissions(dir / "psk", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::filesystem::path log = dir / "relay.log";
    std::vector<std::string> args{binary,      "-listen", "127.0.0.1", "-port", "0", "-psk-file",
                                  (dir / "psk").string(), "-log", log.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 100; ++i) {
      std::smatch m;
      const std::string text = readAll(log);
      if (std::regex_search(text, m, listening)) {
        port = static_cast<uint16_t>(std::stoi(m[1]));
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // User plus system CPU seconds so far.
  double cpuSeconds() const {
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
      if (i == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  ~relayChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// A client session that stays up: after the handshake its ping task keeps the
// relay's session for its slot confirmed and its link alive.
struct backgroundClient {
  std::shared_ptr<pathState> link;
  std::shared_ptr<session> s;
  std::vector<TaskHandle> tasks;
};

std::optional<backgroundClient> connectBackground(uint8_t slot, const UdpAddress& relay) {
  auto link = openBenchLink("127.0.2." + std::to_string(slot), relay, 0);
  if (!link) return std::nullopt;
  pathState* links[] = {link.get()};
  auto hs = clientHandshake(links, authKeyFromPsk(kPsk), slot);
  if (!hs) return std::nullopt;
  auto s = newSession(slot, hs->hs, {link}, 10, 1, "auto", nullptr, nullptr);
  pingAll(*s);
  auto tasks = startSessionLoops(s, sessionLoopNames{"", "bench-bg-ping", "", ""});
  return backgroundClient{link, s, std::move(tasks)};
}

// One join: a client with four links connects (the hello on link 0); the
// time until the relay answers each of the three others, or nothing when it
// does not within `limit`.
std::vector<std::optional<double>> timeJoins(const UdpAddress& relay, std::chrono::milliseconds limit) {
  std::vector<std::optional<double>> out;
  std::vector<std::shared_ptr<pathState>> links;
  for (int i = 0; i < 4; ++i) {
    auto link = openBenchLink("127.0.1." + std::to_string(i + 1), relay, i);
    if (!link) return out;
    links.push_back(link);
  }
  std::vector<pathState*> raw;
  for (auto& l : links) raw.push_back(l.get());
  clientHandshakeOptions once;
  once.attempts = 1;
  once.attemptTimeout = 1800ms;
  auto hs = clientHandshake(std::span<pathState* const>(raw.data(), 1), authKeyFromPsk(kPsk), 2, once);
  if (!hs) {
    out.assign(3, std::nullopt);
    return out;
  }
  auto s = newSession(2, hs->hs, links, 10, 1, "auto", nullptr, nullptr);
  s->sendConfig(1360);
  auto tasks = startSessionLoops(s, sessionLoopNames{"bench-read", "bench-ping", "", ""});
  const auto start = std::chrono::steady_clock::now();
  pingAll(*s);
  std::vector<std::optional<double>> joined(4);
  while (std::chrono::steady_clock::now() - start < limit) {
    bool all = true;
    for (int i = 1; i < 4; ++i) {
      if (!joined[i] && links[i]->rtt.load() > 0) {
        joined[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
      all = all && joined[i].has_value();
    }
    if (all) break;
    std::this_thread::sleep_for(5ms);
  }
  s->close();
  for (const TaskHandle& t : tasks) t.wait();
  return {joined.begin() + 1, joined.end()};
}

// Sends junk UDP datagrams of `size` bytes to the relay from random sources
// 127.x.y.z at `perSecond`, until `stop`. Returns how many went out.
uint64_t flood(uint16_t port, size_t size, double perSecond, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) {
    std::perror("raw socket (needs root)");
    return 0;
  }
  std::mt19937_64 rng(size);
  std::vector<uint8_t> packet(sizeof(iphdr) + sizeof(udphdr) + size);
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  uint8_t* body = packet.data() + sizeof(iphdr) + sizeof(udphdr);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(packet.size()));
  ip->daddr = htonl(INADDR_LOOPBACK);
  udp->dest = htons(port);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + size));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!stop.load()) {
    // Paced in 1 ms steps.
    const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * perSecond;
    if (static_cast<double>(sent) >= due) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const uint64_t r = rng();
    ip->saddr = htonl((127u << 24) | static_cast<uint32_t>(r & 0xffffff) | 1u);
    ip->id = static_cast<uint16_t>(r >> 24);
    udp->source = htons(static_cast<uint16_t>(1024 + (r >> 40) % 60000));
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(body + i, &v, std::min<size_t>(8, size - i));
    }
    body[0] = kMsgData;  // claims a type a client sends once its session is up
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
  }
  ::close(fd);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary =
      argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "src/korvane-relay").string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 8;
  const double perSecond = argc > 3 ? std::atof(argv[3]) : 20000;
  if (::geteuid() != 0) {
    std::puts("bench_relay_flood: needs root (raw socket for the junk's source addresses)");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const auto dir = std::filesystem::temp_directory_path() / ("relay-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  relayChild relay;
  if (!relay.start(binary, dir)) {
    std::fprintf(stderr, "relay %s did not start\n", binary.c_str());
    return 1;
  }
  const UdpAddress relayAddress{{127, 0, 0, 1}, relay.port};

  std::vector<backgroundClient> background;
  for (uint8_t slot = 3; slot <= 22; ++slot) {
    if (auto c = connectBackground(slot, relayAddress)) background.push_back(std::move(*c));
  }
  std::printf("relay %s, %zu background sessions, junk at %.0f/s for %d s per phase\n", binary.c_str(),
              background.size(), perSecond, seconds);
  std::printf("%-14s %10s %12s %14s %16s\n", "junk", "sent/s", "relay CPU", "links joined", "median join ms");

  struct phase {
    const char* name;
    size_t size;  // 0: no junk
  };
  for (const phase& p : {phase{"none", 0}, phase{"26 B", 26}, phase{"2000 B", 2000}, phase{"2048 B", 2048},
                         phase{"60000 B", 60000}}) {
    std::atomic<bool> stop{false};
    uint64_t sent = 0;
    // Jumbo junk at a tenth of the rate: the loopback carries it all the same.
    const double rate = p.size > 10000 ? perSecond / 10 : perSecond;
    std::thread flooder([&] {
      if (p.size > 0) sent = flood(relay.port, p.size, rate, stop);
    });
    std::this_thread::sleep_for(300ms);  // let the flood reach its rate
    const double cpu0 = relay.cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    int joined = 0, tried = 0;
    std::vector<double> times;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
      for (const auto& t : timeJoins(relayAddress, 2000ms)) {
        ++tried;
        if (t) {
          ++joined;
          times.push_back(*t);
        }
      }
      std::this_thread::sleep_for(300ms);  // within the relay's hello rate per source
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = (relay.cpuSeconds() - cpu0) / wall;
    stop.store(true);
    flooder.join();
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0 : times[times.size() / 2];
    char joinedText[32];
    std::snprintf(joinedText, sizeof joinedText, "%d/%d", joined, tried);
    std::printf("%-14s %10.0f %11.1f%% %14s %16.1f\n", p.name, static_cast<double>(sent) / (wall + 0.3), cpu * 100,
                joinedText, median);
    std::fflush(stdout);
  }
  for (auto& c : background) {
    c.s->close();
    for (const TaskHandle& t : c.tasks) t.wait();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
