#include "lab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_runner.h"
#include "common/strings.h"
#include "netns.h"

namespace korvane::lab {

namespace {

using namespace std::chrono_literals;

// A zombie counts as gone: it holds nothing and its parent may never reap it.
bool processAlive(int pid) {
  // Zero and negative pids are refused first, because kill() would take them as process groups.
  // Signal 0 only probes, and EPERM still means that the process exists.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  // The state letter follows the command name, as in "1234 (name) Z". The name may itself contain
  // ')', so the last one is the end of the name and the letter sits two characters further on. If
  // the line can't be read that way, the process counts as alive.
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Leaves out pid 1 and the calling process, so a command run from inside a lab namespace doesn't
// kill itself. A failed `ip` command gives an empty list, just like a namespace without processes.
std::vector<int> pidsInNetns(const std::string& ns) {
  std::vector<int> pids;
  auto out = runChecked({"ip", "netns", "pids", ns});
  if (!out) return pids;
  for (const auto& line : splitString(*out, '\n')) {
    long long pid = 0;
    if (parseInt64(trimSpace(line), pid) && pid > 1 && pid != getpid()) pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

// TERM first, KILL whatever is still there after a grace period.
void stopProcesses(const std::vector<std::string>& namespaces) {
  // The pids are collected afresh for each signal, so the KILL round also reaches processes that
  // appeared during the TERM round and skips those that have left. Each round waits at most 3 s
  // and ends as soon as the processes it signalled are gone.
  for (int sig : {SIGTERM, SIGKILL}) {
    std::vector<int> left;
    for (const auto& ns : namespaces) {
      if (!netnsExists(ns)) continue;
      for (int pid : pidsInNetns(ns)) left.push_back(pid);
    }
    if (left.empty()) return;
    for (int pid : left) kill(pid, sig);
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      bool any = false;
      for (int pid : left) {
        // Reap our own children (the emulator, when `up` fails halfway).
        waitpid(pid, nullptr, WNOHANG);
        // waitpid() comes before this check so that a child which has exited is already reaped.
        // For a pid that isn't our child it just fails, and the result is ignored.
        any = any || processAlive(pid);
      }
      if (!any) break;
      std::this_thread::sleep_for(20ms);
    }
  }
}

// The kernel separates the arguments with NUL bytes, and the returned string keeps them.
std::string cmdlineOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid in lab.json is only trusted when that process is our emulator for
// this lab, so a recycled pid is never signalled.
bool isOurEmulator(int pid, const std::string& id) {
  if (!processAlive(pid)) return false;
  std::string cmd = cmdlineOf(pid);
  // The explicit length 13 keeps the NULs inside the literal, which a plain C string would cut at
  // the first one. The NUL after the id makes it match as a whole argument, so lab "1" doesn't
  // match an emulator started for lab "12".
  return containsText(cmd, std::string("emulate\0--id\0", 13) + id + std::string(1, '\0'));
}

Result<void> writeState(const LabPlan& plan, const UpOptions& options, int emulatorPid) {
  nlohmann::json shapes = nlohmann::json::array();
  for (const auto& s : options.shapes) shapes.push_back(formatShape(s));
  nlohmann::json state = {{"id", plan.id},
                          {"links", plan.links.size()},
                          {"main_default", options.mainDefault},
                          {"direct", options.direct},
                          {"emulator_pid", emulatorPid},
                          {"relay", kRelayAddr},
                          {"client_ns", plan.clientNs},
                          {"router_ns", plan.routerNs},
                          {"relay_ns", plan.relayNs},
                          {"shapes", shapes}};
  std::string tmp = plan.statePath.native() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2) << "\n";
    if (!out) return failf("cannot write {}", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, plan.statePath, ec);
  if (ec) return failf("cannot write {}: {}", plan.statePath.native(), ec.message());
  return {};
}

// Runs one sysctl call inside the namespace for all the settings, so the host's own values stay as
// they are.
Result<void> sysctls(const std::string& ns, const std::vector<std::string>& settings) {
  std::vector<std::string> argv = {"ip", "netns", "exec", ns, "sysctl", "-q", "-w"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  auto out = runChecked(argv);
  if (!out) return fail(out.error());
  return {};
}

// Creates all three namespaces before any link, because each veth pair is made with one end placed
// straight into the router namespace. It stops at the first failing step and undoes nothing; labUp
// calls labDown for that.
Result<void> buildTopology(const LabPlan& plan, bool mainDefault) {
  // The "default" settings are written while the namespace has no veth devices yet, so that
  // interfaces created later start out with them.
  for (const auto& ns : plan.namespaces()) {
    if (auto ok = runChecked({"ip", "netns", "add", ns}); !ok) return fail(ok.error());
    // IPv6 stays off so that no router solicitation or DAD traffic wanders
    // through the links; the lab carries IPv4 only.
    if (auto ok = sysctls(ns, {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
                               "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"});
        !ok) {
      return ok;
    }
    if (auto ok = ipIn(ns, {"link", "set", "lo", "up"}); !ok) return fail(ok.error());
  }
  // Packets come back out of the emulator's TUN devices with source addresses
  // the reverse path check would reject, and must be forwarded, never redirected.
  if (auto ok = sysctls(plan.routerNs, {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                                        "net.ipv4.conf.default.send_redirects=0"});
      !ok) {
    return ok;
  }
  // The client end of the pair is set up from the client namespace, the other end from the
  // router's. Both ends must have addresses and be up before the routes further down can name the
  // gateway.
  for (const auto& link : plan.links) {
    std::vector<std::vector<std::string>> steps = {
        {"link", "add", link.clientIf, "type", "veth", "peer", "name", link.routerIf, "netns", plan.routerNs},
        {"addr", "add", link.clientAddr + "/24", "dev", link.clientIf},
        {"link", "set", link.clientIf, "up"}};
    for (const auto& step : steps) {
      if (auto ok = ipIn(plan.clientNs, step); !ok) return fail(ok.error());
    }
    if (auto ok = ipIn(plan.routerNs, {"addr", "add", link.gateway + "/24", "dev", link.routerIf}); !ok) return fail(ok.error());
    if (auto ok = ipIn(plan.routerNs, {"link", "set", link.routerIf, "up"}); !ok) return fail(ok.error());
  }
  std::vector<std::vector<std::string>> relaySteps = {
      {"link", "add", plan.relayIf, "type", "veth", "peer", "name", plan.routerRelayIf, "netns", plan.routerNs},
      {"addr", "add", std::string(kRelayAddr) + "/24", "dev", plan.relayIf},
      {"link", "set", plan.relayIf, "up"},
      {"route", "add", "10.201.0.0/16", "via", std::string(kRouterRelaySideAddr)}};
  for (const auto& step : relaySteps) {
    if (auto ok = ipIn(plan.relayNs, step); !ok) return fail(ok.error());
  }
  if (auto ok = ipIn(plan.routerNs, {"addr", "add", std::string(kRouterRelaySideAddr) + "/24", "dev", plan.routerRelayIf}); !ok) return fail(ok.error());
  if (auto ok = ipIn(plan.routerNs, {"link", "set", plan.routerRelayIf, "up"}); !ok) return fail(ok.error());

  for (const auto& link : plan.links) {
    std::string table = std::to_string(link.table);
    std::vector<std::vector<std::string>> client = {
        {"route", "add", "default", "via", link.gateway, "dev", link.clientIf, "table", table},
        {"rule", "add", "from", link.clientAddr, "lookup", table, "pref", std::to_string(1000 + link.index)},
        {"rule", "add", "oif", link.clientIf, "lookup", table, "pref", std::to_string(1100 + link.index)}};
    // Default routes in the same table need different metrics to exist side by side. The lowest
    // one wins, so traffic that picks no link leaves through link 1.
    if (mainDefault) {
      client.push_back({"route", "add", "default", "via", link.gateway, "dev", link.clientIf, "metric",
                        std::to_string(1000 + link.index)});
    }
    for (const auto& step : client) {
      if (auto ok = ipIn(plan.clientNs, step); !ok) return fail(ok.error());
    }
  }
  return {};
}

// Routes that need the emulator's TUN devices, so they follow its start.
Result<void> routeThroughEmulator(const LabPlan& plan) {
  for (const auto& link : plan.links) {
    std::string table = std::to_string(link.table);
    std::vector<std::vector<std::string>> router = {
        {"route", "add", "default", "dev", link.tunIf, "table", table},
        {"rule", "add", "iif", link.routerIf, "lookup", table, "pref", std::to_string(1000 + link.index)},
        {"rule", "add", "iif", plan.routerRelayIf, "to", link.subnet, "lookup", table, "pref",
         std::to_string(1100 + link.index)}};
    for (const auto& step : router) {
      if (auto ok = ipIn(plan.routerNs, step); !ok) return fail(ok.error());
    }
  }
  return {};
}

// Joins one field of all shapes in link order, for instance "50,50,20" for three rates. The text
// comes back as the only element of a vector.
std::vector<std::string> joinList(const std::vector<LinkShape>& shapes, double LinkShape::*field) {
  std::string text;
  for (const auto& s : shapes) text += (text.empty() ? "" : ",") + fmt::format("{}", s.*field);
  return {text};
}

// Starts this program again as a detached process and returns its pid once it answers a ping. The
// state folder must exist already, since the log is opened there.
Result<int> startEmulator(const LabPlan& plan, const UpOptions& options) {
  // isOurEmulator looks for "emulate", "--id" and the id as neighbouring arguments, so these three
  // must stay together in this order.
  std::vector<std::string> args = {options.selfExe, "emulate", "--id", plan.id, "--links",
                                   std::to_string(plan.links.size()), "--seed", std::to_string(options.seed)};
  for (auto [flag, field] : {std::pair{"--rate", &LinkShape::rateMbit}, std::pair{"--delay", &LinkShape::delayMs},
                             std::pair{"--jitter", &LinkShape::jitterMs}, std::pair{"--loss", &LinkShape::lossPct}}) {
    args.push_back(flag);
    args.push_back(joinList(options.shapes, field)[0]);
  }
  int log = open(plan.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return failf("cannot open {}: {}", plan.logPath.native(), std::strerror(errno));
  // These pointers refer to the strings in `args`, which must not change from here on. Building
  // the list before fork() leaves the child with little more than system calls to make.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    return failf("fork: {}", std::strerror(errno));
  }
  if (pid == 0) {
    // The daemon: its own session, no terminal, output to its log.
    setsid();
    int null = open("/dev/null", O_RDONLY);
    // dup2() clears close-on-exec on the copies, so descriptors 0 to 2 survive execv() while the
    // original log descriptor is closed by it.
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    // Also catches a failed execv(), where the child ends with status 127. The process is reaped
    // here, so no zombie remains.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      return failf("the emulator stopped at start (see {})", plan.logPath.native());
    }
    if (controlRequest(plan, "ping")) return pid;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return failf("the emulator did not answer within 5 s (see {})", plan.logPath.native());
}

Result<void> applyShapes(const LabPlan& plan, const std::vector<LinkShape>& shapes) {
  // Links are numbered from 1 on the control line, as in "set 1 rate=50 delay=10 jitter=0 loss=0
  // reorder=off". The loop stops at the first refusal, and links before it keep their new
  // settings.
  for (size_t i = 0; i < shapes.size(); ++i) {
    auto answer = controlRequest(plan, fmt::format("set {} {}", i + 1, formatShape(shapes[i])));
    if (!answer) return fail(answer.error());
  }
  return {};
}

}  // namespace

Result<nlohmann::json> controlRequest(const LabPlan& plan, const std::string& line) {
  sockaddr_un addr{};
  const std::string& path = plan.controlPath.native();
  // The path must be shorter than sun_path, which leaves room for the terminating NUL that the
  // zeroed struct supplies.
  if (path.size() >= sizeof addr.sun_path) return fail("control path too long");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Limits each send and receive to two seconds, so an emulator that hangs can't block the caller
  // for good.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    int saved = errno;
    close(fd);
    return failf("the emulator of lab {} does not answer: {}", plan.id, std::strerror(saved));
  }
  std::string request = line + "\n";
  std::string answer;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // program.
  bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char buf[4096];
  while (sent) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    answer.append(buf, static_cast<size_t>(got));
    if (answer.find('\n') != std::string::npos) break;
  }
  close(fd);
  // Parsing without exceptions yields a discarded value for bad text. An empty answer, after a
  // failed send or a timeout, therefore ends in the same "gave no answer" error.
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return failf("the emulator of lab {} gave no answer", plan.id);
  if (!json.value("ok", false)) return failf("{}", json.value("error", std::string("request refused")));
  return json;
}

Result<LabState> loadLabState(const std::string& id) {
  auto plan = makeLabPlan(id, 1);
  if (!plan) return fail(plan.error());
  std::ifstream in(plan->statePath);
  if (!in) return failf("lab {} is not up", id);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return failf("{} is damaged", plan->statePath.native());
  LabState state;
  state.links = json.value("links", 0);
  state.mainDefault = json.value("main_default", true);
  state.direct = json.value("direct", false);
  state.emulatorPid = json.value("emulator_pid", 0);
  if (state.links < 1 || state.links > kMaxLinks) return failf("{} is damaged", plan->statePath.native());
  return state;
}

Result<LabPlan> planOfRunningLab(const std::string& id) {
  auto state = loadLabState(id);
  if (!state) return fail(state.error());
  return makeLabPlan(id, state->links);
}

bool labIsHealthy(const LabPlan& plan) {
  for (const auto& ns : plan.namespaces()) {
    if (!netnsExists(ns)) return false;
  }
  return controlRequest(plan, "ping").has_value();
}

Result<LabPlan> labUp(const UpOptions& options) {
  if (options.direct && !std::all_of(options.shapes.begin(), options.shapes.end(), unshaped)) {
    return fail("direct links take no rate, delay, jitter or loss (all must be 0)");
  }
  auto plan = makeLabPlan(options.id, static_cast<int>(options.shapes.size()));
  if (!plan) return fail(plan.error());
  if (auto state = loadLabState(options.id);
      state && state->links == static_cast<int>(plan->links.size()) && state->mainDefault == options.mainDefault &&
      state->direct == options.direct && labIsHealthy(*plan)) {
    // Already up with the same layout: only the link settings may change.
    if (auto ok = applyShapes(*plan, options.shapes); !ok) return fail(ok.error());
    if (auto ok = writeState(*plan, options, state->emulatorPid); !ok) return fail(ok.error());
    return plan;
  }
  // Anything else (nothing, a half-built lab, another layout) is rebuilt.
  if (auto ok = labDown(options.id); !ok) return fail(ok.error());
  std::error_code ec;
  std::filesystem::create_directories(plan->stateDir, ec);
  if (ec) return failf("cannot create {}: {}", plan->stateDir.native(), ec.message());
  chmod(std::string(kStateRoot).c_str(), 0755);
  chmod(plan->stateDir.c_str(), 0700);

  auto built = [&]() -> Result<void> {
    if (auto ok = buildTopology(*plan, options.mainDefault); !ok) return ok;
    auto pid = startEmulator(*plan, options);
    if (!pid) return fail(pid.error());
    if (!options.direct) {
      if (auto ok = routeThroughEmulator(*plan); !ok) return ok;
    }
    return writeState(*plan, options, *pid);
  }();
  if (!built) {
    (void)labDown(options.id);
    return wrapFail(fmt::format("lab {} did not come up: %w", options.id), built.error());
  }
  return plan;
}

Result<void> labDown(const std::string& id) {
  // Namespace names and the state folder don't depend on the link count, so 1 will do even when
  // lab.json is gone.
  auto plan = makeLabPlan(id, 1);
  if (!plan) return fail(plan.error());
  // The pid has to be read before the state folder is removed below.
  if (auto state = loadLabState(id); state && isOurEmulator(state->emulatorPid, id)) {
    kill(state->emulatorPid, SIGTERM);
  }
  stopProcesses(plan->namespaces());
  // Failures are collected rather than returned at once, so one stuck namespace doesn't keep the
  // rest from being removed.
  std::vector<std::string> problems;
  for (const auto& ns : plan->namespaces()) {
    if (!netnsExists(ns)) continue;
    if (auto ok = runChecked({"ip", "netns", "del", ns}); !ok) problems.push_back(ok.error().text());
  }
  std::error_code ec;
  std::filesystem::remove_all(plan->stateDir, ec);
  if (ec) problems.push_back(fmt::format("cannot remove {}: {}", plan->stateDir.native(), ec.message()));
  // The common folder goes with the last lab (remove() leaves a non-empty one).
  std::error_code ignored;
  std::filesystem::remove(std::string(kStateRoot), ignored);
  if (!problems.empty()) return failf("lab {} not fully removed: {}", id, fmt::join(problems, "; "));
  return {};
}

}  // namespace korvane::lab
