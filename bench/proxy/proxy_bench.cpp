// Loopback benchmark of the local proxy. Three figures, each measured in the
// same run for the client talking to the target directly, through this
// program's proxy (a child process running proxyMode) and through microsocks
// when it is installed:
//   1. bulk download throughput over one connection;
//   2. connections per second with 64 concurrent clients, each connecting
//      (SOCKS5 CONNECT through a proxy), sending one byte, reading its echo and
//      closing;
//   3. resident memory of the proxy process per idle tunnelled connection,
//      with 1000 open.
// The servers (a source that sends without end, an echo server on epoll) run
// in this process; the proxies run in their own, so their memory is theirs.
//
//   bench_proxy [seconds per measurement, default 1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/task.h"
#include "net/adapters.h"
#include "proxy/pinned_path.h"
#include "proxy/proxy_mode.h"

// Every measurement reaches its target through open, where a proxy port of 0 means a direct
// connection, so the same client code times each row. main starts the source and echo servers as
// tasks, launches each proxy as a child on a port picked beforehand, runs the speed rounds, stops
// those children and then starts fresh ones for the memory figure. Results are kept per row and
// per round: index 0 is the direct row, and the ratios divide by its value from the same round.
// When started with --serve-proxy, the binary instead becomes the proxy child and skips all of
// this.
extern char** environ;

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

int listenOn(int port) {
  // Close-on-exec keeps the spawned proxies from inheriting this listener and holding its port
  // open.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which portOf then reads back from the socket.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // With Nagle's algorithm off, the small handshake messages and one-byte echoes go out at once
  // instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because recv on a stream may return fewer bytes than asked for. Returns false on end of
// stream or an error, and buf may then be partly filled.
bool readExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A connection to 127.0.0.1:target, through the SOCKS5 proxy on proxyPort when it is not 0.
int open(int proxyPort, int target) {
  if (proxyPort == 0) return connectTo(target);
  const int fd = connectTo(proxyPort);
  if (fd < 0) return -1;
  // SOCKS version 5, offering one authentication method: 0, no authentication.
  const char greeting[3] = {5, 1, 0};
  char reply[10];
  if (::send(fd, greeting, 3, MSG_NOSIGNAL) != 3 || !readExactly(fd, reply, 2)) {
    ::close(fd);
    return -1;
  }
  const char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
  // A reply carrying an IPv4 address is 10 bytes long, and its second byte is the result, 0 for
  // success. All 10 are consumed here, so the next byte the caller reads belongs to the target.
  if (::send(fd, request, 10, MSG_NOSIGNAL) != 10 || !readExactly(fd, reply, 10) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The source: every accepted connection receives data until it closes.
void runSource(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    safeGo("bench-source", [fd] {
      std::vector<char> data(256 * 1024, 'x');
      // The socket is blocking, so send waits while the receiver is behind. Once the peer has
      // closed, it returns an error, which MSG_NOSIGNAL keeps from raising SIGPIPE, and the task
      // closes its end and finishes.
      while (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    });
  }
}

// The echo server: one epoll loop; echoes what arrives and closes at EOF.
void runEcho(int listenFd) {
  ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL, 0) | O_NONBLOCK);
  // The listener was made non-blocking above because the accept loop below runs until accept4
  // fails; on a blocking socket it would stall there and stop echoing.
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    // An interrupted wait returns -1, so the loop over events runs zero times and the wait starts
    // again.
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd) {
        for (;;) {
          const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      // Epoll is level-triggered here, so one recv per event is enough: bytes left over are
      // reported again by the next wait. EAGAIN and EINTR leave the connection registered.
      if (r > 0) {
        (void)::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
      }
    }
  }
}

double throughput(int proxyPort, int sourcePort, double seconds) {
  const int fd = open(proxyPort, sourcePort);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  // The clock starts after open has returned, so connecting and the SOCKS handshake are not part
  // of the figure.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    total += static_cast<uint64_t>(r);
  }
  // The deadline is checked only between reads, and the last one may end after it, so the division
  // uses the time that really passed. 1.25e9 bytes in 1 s give 1.25e9 * 8 / 1 / 1e9 = 10 Gbit/s.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(total) * 8 / elapsed / 1e9;  // Gbit/s
}

double connectionRate(int proxyPort, int echoPort, double seconds, int clients) {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < clients; ++i) {
    // The tasks capture the counters, the deadline and the ports by reference, so each must be
    // waited for before this function returns.
    tasks.push_back(safeGo("bench-client", [&] {
      while (Clock::now() < end) {
        const int fd = open(proxyPort, echoPort);
        char b = 'e';
        if (fd < 0 || ::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || !readExactly(fd, &b, 1)) {
          failed++;
        } else {
          done++;
        }
        if (fd >= 0) ::close(fd);
      }
    }));
  }
  for (auto& t : tasks) t.wait();
  if (failed.load() > 0) std::printf("    (%llu failed connections)\n", static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / seconds;
}

// Reads word by word: when the first word of a line is not VmRSS:, getline drops the rest of that
// line, reusing key as scratch space. Returns -1 when the process is gone or has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return -1;
}

// KiB of the proxy's resident memory per idle tunnelled connection, 1000 open.
double memoryPerConnection(pid_t pid, int proxyPort, int echoPort, int count) {
  // Twenty connections are opened and closed first, so memory the proxy keeps after its first use
  // counts in the baseline and not against the held connections.
  std::vector<int> warm;
  for (int i = 0; i < 20; ++i) warm.push_back(open(proxyPort, echoPort));
  for (int fd : warm) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = rssKiB(pid);
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    const int fd = open(proxyPort, echoPort);
    if (fd < 0) break;
    char b = 'm';
    // The echoed byte shows that the tunnel carries data in both directions before the connection
    // is counted as held.
    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || !readExactly(fd, &b, 1)) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long after = rssKiB(pid);
  if (held.size() != static_cast<size_t>(count)) std::printf("    (only %zu connections opened)\n", held.size());
  for (int fd : held) ::close(fd);
  // Divides by the connections actually held. Growth from 4000 to 20000 KiB over 1000 connections
  // gives 16 KiB each.
  return held.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(held.size());
}

pid_t spawn(std::vector<std::string> argv) {
  // These pointers refer to the strings in argv, which is taken by value and outlives the
  // posix_spawnp call. The list must end with a null pointer.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, raw[0], &quiet, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

// Tries up to 200 times, 25 ms apart, so a child that does not come up is given up on after about
// 5 seconds.
bool waitListening(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Lets the kernel choose a port, then closes the listener so that the child can bind that number
// itself.
int freePort() {
  const int fd = listenOn(0);
  const int port = portOf(fd);
  ::close(fd);
  return port;
}

class quietHost : public ProxyHost {
 public:
  void log(const std::string&) override {}
  Config currentConfig() override { return {}; }
};

class noAdapters : public AdapterScanner {
 public:
  Result<std::vector<detectedAdapter>> scanAdapters() override { return std::vector<detectedAdapter>{}; }
};

// Child mode: this program's proxy on `port` (the default-route path) until killed.
int serveProxy(int port) {
  static quietHost host;
  static noAdapters scanner;
  static unsupportedSystemProxy desktop;
  static noPinnedPath apps;
  static proxyMode proxy(host, scanner, systemTcpDialer(), desktop, apps);
  Config config;
  config.ProxyListen = port;
  config.SystemProxy = false;
  if (auto started = proxy.start(config); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  // pause returns after a handled signal, hence the loop. This function returns only when start
  // has failed.
  for (;;) ::pause();
}

constexpr int kRounds = 5;

struct figures {
  double gbps = 0;
  double rate = 0;
  double gbpsRatio = 0;
  double rateRatio = 0;
  // -1 means not measured, and printRow then leaves the column out, as for the direct row.
  double kibPerConn = -1;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With five values this is the third smallest; with an even count it is the upper of the middle
  // two.
  return values[values.size() / 2];
}

// Pairs values by round, so load that slows a whole round largely cancels out. Rounds of 8 and 6
// against direct 10 and 12 give 0.8 and 0.5. Rounds whose direct value is 0 are skipped.
double medianRatio(const std::vector<double>& row, const std::vector<double>& direct) {
  std::vector<double> ratios;
  for (size_t i = 0; i < row.size() && i < direct.size(); ++i) {
    if (direct[i] > 0) ratios.push_back(row[i] / direct[i]);
  }
  return median(ratios);
}

void printRow(const char* name, const figures& f) {
  std::printf("%-12s %8.2f Gbit/s (%.2f)   %9.0f conn/s (%.2f)", name, f.gbps, f.gbpsRatio, f.rate, f.rateRatio);
  if (f.kibPerConn >= 0) std::printf("   %6.1f KiB/conn", f.kibPerConn);
  std::printf("\n");
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  using namespace korvane;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::string(argv[1]) == "--serve-proxy") return serveProxy(std::atoi(argv[2]));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft descriptor limit to the hard one, and the children inherit it. The memory test
  // alone needs about 2000 descriptors in this process: 1000 client ends and 1000 accepted by the
  // echo server.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const int sourceFd = listenOn(0);
  const int echoFd = listenOn(0);
  const int sourcePort = portOf(sourceFd);
  const int echoPort = portOf(echoFd);
  safeGo("bench-source-accept", [sourceFd] { runSource(sourceFd); });
  safeGo("bench-echo", [echoFd] { runEcho(echoFd); });

  struct proxyUnderTest {
    const char* name;
    std::vector<std::string> argv;  // empty: direct
  };
  // The direct row must stay first: the launch loops start at 1, its port stays 0, and the ratios
  // use it as their base.
  std::vector<proxyUnderTest> runs = {{"direct", {}}};
  runs.push_back({"korvane", {"/proc/self/exe", "--serve-proxy", "PORT"}});
  if (::access("/usr/bin/microsocks", X_OK) == 0) {
    runs.push_back({"microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "PORT"}});
  } else {
    std::printf("microsocks is not installed: its row is left out\n");
  }

  std::printf("loopback; %d rounds, each measuring every row for %.1f s in turn (throughput over one connection,\n"
              "then connections/s with 64 clients); ratios are medians of the per-round ratios to direct.\n"
              "Memory: a fresh proxy process, 1000 idle tunnelled connections.\n",
              kRounds, seconds);
  std::string self;
  {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    self.assign(path, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Fills in the port and the binary's own path, then waits until the child accepts connections.
  // Returns -1 on failure, which makes the caller skip that row's measurements.
  auto launch = [&](const proxyUnderTest& run, int& port) -> pid_t {
    port = freePort();
    std::vector<std::string> command = run.argv;
    for (auto& a : command) {
      if (a == "PORT") a = std::to_string(port);
      if (a == "/proc/self/exe") a = self;
    }
    const pid_t pid = spawn(command);
    if (pid <= 0 || !waitListening(port)) {
      std::printf("%s did not start\n", run.name);
      if (pid > 0) ::kill(pid, SIGTERM);
      return -1;
    }
    return pid;
  };
  // Every proxy runs for the speed rounds; the rows take turns so that the
  // load of a shared machine falls on all of them alike.
  std::vector<int> ports(runs.size(), 0);
  std::vector<pid_t> pids(runs.size(), -1);
  for (size_t i = 1; i < runs.size(); ++i) pids[i] = launch(runs[i], ports[i]);
  std::vector<std::vector<double>> gbps(runs.size()), rate(runs.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0 && pids[i] < 0) continue;
      gbps[i].push_back(throughput(ports[i], sourcePort, seconds));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (i > 0 && pids[i] < 0) continue;
      rate[i].push_back(connectionRate(ports[i], echoPort, seconds, 64));
    }
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    if (pids[i] > 0) {
      ::kill(pids[i], SIGTERM);
      ::waitpid(pids[i], nullptr, 0);
    }
  }
  std::vector<figures> results(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    figures& f = results[i];
    f.gbps = median(gbps[i]);
    f.rate = median(rate[i]);
    f.gbpsRatio = medianRatio(gbps[i], gbps[0]);
    f.rateRatio = medianRatio(rate[i], rate[0]);
    if (i == 0) continue;
    int port = 0;
    // A new process is used so that memory retained from the speed rounds does not affect the
    // baseline.
    const pid_t pid = launch(runs[i], port);
    if (pid > 0) {
      f.kibPerConn = memoryPerConnection(pid, port, echoPort, 1000);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::printf("%-12s %-24s %-22s %s\n", "", "throughput (ratio)", "connections (ratio)", "memory");
  for (size_t i = 0; i < runs.size(); ++i) printRow(runs[i].name, results[i]);
  std::fflush(stdout);
  // The server tasks loop forever, so the process ends without waiting for them. _Exit need not
  // flush stdio, which is why stdout is flushed just before.
  std::_Exit(0);
}
