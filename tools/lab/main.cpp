// korvane-lab: builds a network-namespace lab (client, router, relay) with N
// emulated links and runs its link emulator. See README.md, "The lab".
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "common/flag_set.h"
#include "emulator.h"
#include "lab.h"
#include "lab_plan.h"
#include "link_shape.h"
#include "netns.h"

namespace korvane::lab {
namespace {

// Codes shared by the commands. 1 means the work failed, 2 means the command line was refused, and
// 3 is returned by status alone, so a script can tell a lab that is down from a failure.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDown = 3;

const char* kUsage =
    "usage: korvane-lab <command> [flags]\n"
    "  up [--links N] [--rate R,...] [--delay D,...] [--jitter J,...] [--loss L,...]\n"
    "     [--id ID] [--seed S] [--no-main-default] [--direct]\n"
    "                     build the lab (or apply new settings to a lab that is up);\n"
    "                     --direct: unshaped links forwarded by the kernel, not the emulator\n"
    "  down [--id ID]     remove the lab: processes, namespaces, devices, state\n"
    "  status [--id ID] [--json]   show the lab; exit code 3 when it is down\n"
    "  set [--id ID] <link|all> rate=R delay=D jitter=J loss=L reorder=on|off\n"
    "                     change a running link (any subset of the settings)\n"
    "  exec [--id ID] <client|router|relay> -- command [args...]\n"
    "                     run a command in one of the lab's namespaces\n"
    "  check [--id ID] [--link N] [--probes N]\n"
    "                     measure every link's rate, delay and loss against its settings\n"
    "Rates are Mbit/s of IP bytes (0 = unlimited), delay and jitter ms one way, loss\n"
    "percent; each applies to both directions. A list gives one value per link, a single\n"
    "value applies to every link.\n";

void printError(const Error& error) { std::fprintf(stderr, "korvane-lab: %s\n", error.text().c_str()); }

// Lets flags follow the positional arguments too ("set 2 rate=5 --id x").
std::vector<std::string> flagsFirst(const std::vector<std::string>& args, const std::set<std::string>& valueFlags) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and the separator "--" count as positional and keep their place among the other
    // positional words.
    if (a.size() > 1 && a[0] == '-' && a != "--") {
      flags.push_back(a);
      std::string name = a.substr(a.find_first_not_of('-'));
      // A flag that takes a value in the next word must move together with it. {"2", "rate=5",
      // "--id", "x"} becomes {"--id", "x", "2", "rate=5"}; without valueFlags the "x" would stay
      // behind as a positional. "--id=x" already holds its value, so the word after it is left
      // alone.
      if (name.find('=') == std::string::npos && valueFlags.count(name) && i + 1 < args.size()) {
        flags.push_back(args[++i]);
      }
    } else {
      positional.push_back(a);
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

// Parses flags; on help or error prints and sets `exitCode`.
bool parseFlags(FlagSet& flags, const std::vector<std::string>& args, int& exitCode) {
  switch (flags.parse(args)) {
    case FlagSet::Outcome::kOk:
      return true;
    case FlagSet::Outcome::kHelp:
      // Requested help is normal output, so it goes to stdout with exit code 0. The error case
      // below prints the same usage text to stderr with code 2.
      std::fputs(flags.usage().c_str(), stdout);
      exitCode = 0;
      return false;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "korvane-lab: %s\n%s", flags.error().c_str(), flags.usage().c_str());
      exitCode = kExitUsage;
      return false;
  }
  return false;
}

// Turns the four per-link flags into one LinkShape per link. Each flag's text is expanded to one
// value per link, and each value is then applied as a "key=value" assignment, for example
// "rate=5", the same form the set command takes. The first bad value ends the work, with the
// flag's name in front of the error. The link count sizes the vector, so callers must have refused
// zero and negative counts before.
Result<std::vector<LinkShape>> shapesFromFlags(int links, const std::string& rate, const std::string& delay,
                                               const std::string& jitter, const std::string& loss) {
  std::vector<LinkShape> shapes(static_cast<size_t>(links));
  struct Field {
    const char* key;
    const std::string* text;
  };
  for (Field field : {Field{"rate", &rate}, Field{"delay", &delay}, Field{"jitter", &jitter}, Field{"loss", &loss}}) {
    auto values = parsePerLinkList(*field.text, links);
    if (!values) return wrapFail(fmt::format("--{}: %w", field.key), values.error());
    for (size_t i = 0; i < shapes.size(); ++i) {
      if (auto ok = applyAssignment(shapes[i], fmt::format("{}={}", field.key, (*values)[i])); !ok) {
        return wrapFail(fmt::format("--{}: %w", field.key), ok.error());
      }
    }
  }
  // Settings that have no flag here, such as reorder, keep the LinkShape default.
  return shapes;
}

// Returns the path of the running binary, or an empty string when the link cannot be read.
// readlink does not write a terminating zero, so the string is built from the returned length.
std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Rebuilds the shapes from the emulator's status answer, in the order of its "links" array, so
// link 1 is at index 0. A missing key or a value of the wrong type throws a json exception and is
// not returned as an error.
Result<std::vector<LinkShape>> shapesFromEmulator(const nlohmann::json& status) {
  std::vector<LinkShape> shapes;
  for (const auto& link : status.at("links")) {
    LinkShape shape;
    shape.rateMbit = link.at("rate").get<double>();
    shape.delayMs = link.at("delay").get<double>();
    shape.jitterMs = link.at("jitter").get<double>();
    shape.lossPct = link.at("loss").get<double>();
    shape.reorder = link.at("reorder").get<bool>();
    shapes.push_back(shape);
  }
  return shapes;
}

void printStatus(const LabPlan& plan, const nlohmann::json& status, bool direct) {
  fmt::print("lab {}: up{}\n", plan.id, direct ? ", links direct (forwarded by the router, not the emulator)" : "");
  fmt::print("  namespaces  {} {} {}\n", plan.clientNs, plan.routerNs, plan.relayNs);
  fmt::print("  relay       {} ({} in {})\n", kRelayAddr, plan.relayIf, plan.relayNs);
  for (const auto& link : plan.links) {
    const auto& s = status.at("links").at(static_cast<size_t>(link.index - 1));
    auto shape = shapesFromEmulator(status);
    fmt::print("  link {}      {} {} gw {} table {}  {}\n", link.index, link.clientIf, link.clientAddr, link.gateway,
               link.table, formatShape((*shape)[static_cast<size_t>(link.index - 1)]));
    for (const char* dir : {"up", "down"}) {
      const auto& d = s.at(dir);
      fmt::print("              {:<4} {} pkts {} bytes, lost {}, queue drops {}, delivered {}, queued {}\n", dir,
                 d.at("packets").get<uint64_t>(), d.at("bytes").get<uint64_t>(), d.at("lost").get<uint64_t>(),
                 d.at("queue_drops").get<uint64_t>(), d.at("delivered").get<uint64_t>(),
                 d.at("queued").get<uint64_t>());
    }
  }
}

nlohmann::json statusJson(const LabPlan& plan, const LabState& state, const nlohmann::json& emulator) {
  nlohmann::json links = nlohmann::json::array();
  for (const auto& link : plan.links) {
    nlohmann::json entry = emulator.at("links").at(static_cast<size_t>(link.index - 1));
    entry["client_if"] = link.clientIf;
    entry["client_addr"] = link.clientAddr;
    entry["gateway"] = link.gateway;
    entry["table"] = link.table;
    links.push_back(entry);
  }
  return {{"id", plan.id},          {"up", true},
          {"client_ns", plan.clientNs}, {"router_ns", plan.routerNs},
          {"relay_ns", plan.relayNs},   {"relay", kRelayAddr},
          {"main_default", state.mainDefault}, {"direct", state.direct},
          {"emulator_pid", state.emulatorPid},
          {"links", links}};
}

int commandUp(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab up");
  std::string id, rate, delay, jitter, loss;
  int64_t links = 0, seed = 0;
  bool noMainDefault = false, direct = false;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id (1-8 of a-z0-9)");
  flags.addInt("links", &links, kDefaultLinks, "number of links");
  flags.addString("rate", &rate, "50", "rate per link, Mbit/s (0 = unlimited)");
  flags.addString("delay", &delay, "10", "one-way delay per link, ms");
  flags.addString("jitter", &jitter, "0", "jitter per link, ms");
  flags.addString("loss", &loss, "0", "loss per link, percent");
  flags.addInt("seed", &seed, 1, "seed of the loss and jitter draws");
  flags.addBool("no-main-default", &noMainDefault, false,
                "leave the client's main table without the per-link default routes");
  flags.addBool("direct", &direct, false,
                "forward the links in the router's kernel, not through the emulator (needs --rate 0 --delay 0)");
  int exitCode = 0;
  if (!parseFlags(flags, args, exitCode)) return exitCode;
  if (!flags.rest().empty()) {
    std::fprintf(stderr, "korvane-lab: up takes no arguments\n");
    return kExitUsage;
  }
  if (links < 1 || links > kMaxLinks) {
    std::fprintf(stderr, "korvane-lab: --links must be 1 to %d\n", kMaxLinks);
    return kExitUsage;
  }
  auto shapes = shapesFromFlags(static_cast<int>(links), rate, delay, jitter, loss);
  if (!shapes) {
    printError(shapes.error());
    return kExitUsage;
  }
  if (direct && !std::all_of(shapes->begin(), shapes->end(), unshaped)) {
    std::fprintf(stderr, "korvane-lab: --direct links take no rate, delay, jitter or loss: give --rate 0 --delay 0\n");
    return kExitUsage;
  }
  UpOptions options;
  options.id = id;
  options.direct = direct;
  options.shapes = *shapes;
  options.mainDefault = !noMainDefault;
  options.seed = static_cast<uint64_t>(seed);
  options.selfExe = selfExe();
  auto plan = labUp(options);
  if (!plan) {
    printError(plan.error());
    return kExitError;
  }
  auto status = controlRequest(*plan, "status");
  if (status) printStatus(*plan, *status, options.direct);
  return 0;
}

int commandDown(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab down");
  std::string id;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  int exitCode = 0;
  if (!parseFlags(flags, args, exitCode)) return exitCode;
  if (auto ok = labDown(id); !ok) {
    printError(ok.error());
    return kExitError;
  }
  fmt::print("lab {}: down\n", id);
  return 0;
}

int commandStatus(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab status");
  std::string id;
  bool json = false;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  flags.addBool("json", &json, false, "print JSON");
  int exitCode = 0;
  if (!parseFlags(flags, flagsFirst(args, {"id"}), exitCode)) return exitCode;
  if (auto ok = validateLabId(id); !ok) {
    printError(ok.error());
    return kExitUsage;
  }
  auto state = loadLabState(id);
  auto plan = state ? makeLabPlan(id, state->links) : Result<LabPlan>(fail("down"));
  auto status = plan ? controlRequest(*plan, "status") : Result<nlohmann::json>(fail("down"));
  if (!status) {
    if (json) {
      fmt::print("{}\n", nlohmann::json{{"id", id}, {"up", false}}.dump());
    } else {
      fmt::print("lab {}: down\n", id);
    }
    return kExitDown;
  }
  if (json) {
    fmt::print("{}\n", statusJson(*plan, *state, *status).dump(2));
  } else {
    printStatus(*plan, *status, state->direct);
  }
  return 0;
}

int commandSet(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab set");
  std::string id;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  int exitCode = 0;
  if (!parseFlags(flags, flagsFirst(args, {"id"}), exitCode)) return exitCode;
  const auto& rest = flags.rest();
  if (rest.size() < 2) {
    std::fprintf(stderr, "usage: korvane-lab set [--id ID] <link|all> key=value ...\n");
    return kExitUsage;
  }
  auto state = loadLabState(id);
  auto plan = state ? makeLabPlan(id, state->links) : Result<LabPlan>(fail(state.error()));
  if (!plan) {
    printError(plan.error());
    return kExitError;
  }
  if (state->direct) {
    std::fprintf(stderr,
                 "korvane-lab: lab %s has direct links, which the emulator does not shape"
                 " (bring it up without --direct)\n",
                 id.c_str());
    return kExitError;
  }
  std::string line = "set";
  for (const auto& word : rest) {
    // One word per argument: the request is a space-separated line.
    if (word.find_first_of(" \t\r\n") != std::string::npos) {
      std::fprintf(stderr, "korvane-lab: bad argument \"%s\"\n", word.c_str());
      return kExitUsage;
    }
    line += " " + word;
  }
  if (auto answer = controlRequest(*plan, line); !answer) {
    printError(answer.error());
    return kExitError;
  }
  auto status = controlRequest(*plan, "status");
  if (status) printStatus(*plan, *status, false);
  return 0;
}

// Replaces this process with "ip netns exec", so on success the caller gets the exit status of
// that command and not one of the codes above.
int commandExec(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab exec");
  std::string id;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  int exitCode = 0;
  // The arguments must not go through flagsFirst here. It would pull the flags of the command to
  // run to the front: in "client -- ping -c 3 host" the "-c" would be parsed as a flag of this
  // tool.
  if (!parseFlags(flags, args, exitCode)) return exitCode;
  std::vector<std::string> rest = flags.rest();
  // Drops just the separator directly after the namespace word. A later "--" belongs to the
  // command and is passed on.
  if (rest.size() >= 2 && rest[1] == "--") rest.erase(rest.begin() + 1);
  if (rest.size() < 2) {
    std::fprintf(stderr, "usage: korvane-lab exec [--id ID] <client|router|relay> -- command [args...]\n");
    return kExitUsage;
  }
  // Only the namespace names are read from this plan, so a link count of 1 is enough and the saved
  // state is not needed.
  auto plan = makeLabPlan(id, 1);
  if (!plan) {
    printError(plan.error());
    return kExitUsage;
  }
  std::string ns = plan->namespaceFor(rest[0]);
  if (ns.empty()) {
    std::fprintf(stderr, "korvane-lab: no namespace \"%s\" (client, router or relay)\n", rest[0].c_str());
    return kExitUsage;
  }
  if (!netnsExists(ns)) {
    std::fprintf(stderr, "korvane-lab: lab %s is not up\n", id.c_str());
    return kExitError;
  }
  std::vector<std::string> argv = {"ip", "netns", "exec", ns};
  argv.insert(argv.end(), rest.begin() + 1, rest.end());
  // execvp wants an array of char pointers that ends with a null pointer. The pointers refer to
  // the strings in argv, so argv must not change after this loop.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // A successful exec discards the stdio buffers of this process, so pending output has to be
  // written first.
  std::fflush(stdout);
  execvp("ip", raw.data());
  // Reached only when execvp failed, for example because "ip" is not in the PATH.
  std::perror("korvane-lab: ip");
  return kExitError;
}

int commandCheck(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab check");
  std::string id;
  int64_t link = 0, probes = 0;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  flags.addInt("link", &link, 0, "check only this link (0 = all)");
  flags.addInt("probes", &probes, 1000, "latency probes per link, 2 ms apart");
  int exitCode = 0;
  if (!parseFlags(flags, args, exitCode)) return exitCode;
  // With probes 2 ms apart, the default of 1000 takes about 2 s per link, the lower bound 0.1 s
  // and the upper bound 200 s.
  if (probes < 50 || probes > 100000) {
    std::fprintf(stderr, "korvane-lab: --probes must be 50 to 100000\n");
    return kExitUsage;
  }
  auto plan = planOfRunningLab(id);
  if (!plan) {
    printError(plan.error());
    return kExitError;
  }
  auto status = controlRequest(*plan, "status");
  if (!status) {
    printError(status.error());
    return kExitError;
  }
  // The links are judged against the settings the emulator reports now, so changes made with set
  // since the lab came up are taken into account.
  auto shapes = shapesFromEmulator(*status);
  CheckOptions options;
  options.onlyLink = static_cast<int>(link);
  options.probes = static_cast<int>(probes);
  fmt::print("lab {}: checking {} ({} probes per link, {} s rate tests per direction)\n", id,
             link == 0 ? fmt::format("{} links", plan->links.size()) : fmt::format("link {}", link), probes,
             options.rateSeconds);
  // The measurement takes a while, and stdout is buffered when it is a pipe or file. The flush
  // makes the heading appear before the wait.
  std::fflush(stdout);
  auto results = runCheck(*plan, *shapes, options);
  if (!results) {
    printError(results.error());
    return kExitError;
  }
  // A false result from printCheck exits with 1, the same code as a check that could not be run.
  return printCheck(*results, stdout) ? 0 : kExitError;
}

// Runs the link emulator itself in this process, inside the router namespace. It is left out of
// kUsage, and its shape flags have the same names and defaults as those of up.
int commandEmulate(const std::vector<std::string>& args) {
  FlagSet flags("korvane-lab emulate");
  std::string id, rate, delay, jitter, loss;
  int64_t links = 0, seed = 0;
  bool noRealtime = false;
  flags.addString("id", &id, std::string(kDefaultLabId), "lab id");
  flags.addInt("links", &links, kDefaultLinks, "number of links");
  flags.addString("rate", &rate, "50", "rate per link");
  flags.addString("delay", &delay, "10", "delay per link");
  flags.addString("jitter", &jitter, "0", "jitter per link");
  flags.addString("loss", &loss, "0", "loss per link");
  flags.addInt("seed", &seed, 1, "seed");
  flags.addBool("no-realtime", &noRealtime, false, "stay at normal scheduling priority");
  int exitCode = 0;
  if (!parseFlags(flags, args, exitCode)) return exitCode;
  // The plan refuses a link count of 0 or above kMaxLinks, so it has to be made before
  // shapesFromFlags sizes its vector with that count.
  auto plan = makeLabPlan(id, static_cast<int>(links));
  if (!plan) {
    printError(plan.error());
    return kExitUsage;
  }
  auto shapes = shapesFromFlags(static_cast<int>(links), rate, delay, jitter, loss);
  if (!shapes) {
    printError(shapes.error());
    return kExitUsage;
  }
  // Has to happen before runEmulator, because network devices and sockets belong to the namespace
  // the thread is in when it opens them.
  if (auto ok = joinNetns(plan->routerNs); !ok) {
    printError(ok.error());
    return kExitError;
  }
  EmulatorOptions options;
  // tunNames, subnetBases and shapes are parallel lists: position i in each of them describes link
  // i + 1.
  for (const auto& link : plan->links) {
    options.tunNames.push_back(link.tunIf);
    options.subnetBases.push_back(link.subnetBase);
  }
  options.shapes = *shapes;
  options.controlPath = plan->controlPath;
  options.seed = static_cast<uint64_t>(seed);
  options.realtime = !noRealtime;
  return runEmulator(options);
}

// Picks the command from the first word and gives it the rest. Asked-for help goes to stdout with
// code 0; a call with no words gets the same text on stderr with code 2.
int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? kExitUsage : 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& command = args[0];
  if (command == "up") return commandUp(rest);
  if (command == "down") return commandDown(rest);
  if (command == "status") return commandStatus(rest);
  if (command == "set") return commandSet(rest);
  if (command == "exec") return commandExec(rest);
  if (command == "check") return commandCheck(rest);
  if (command == "emulate") return commandEmulate(rest);
  std::fprintf(stderr, "korvane-lab: unknown command \"%s\"\n%s", command.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace
}  // namespace korvane::lab

int main(int argc, char** argv) {
  // A call with no arguments or with a top-level help word passes without root, so the usage text
  // can be read by any user. "up --help" is still refused, since only the first word is looked at.
  if (geteuid() != 0 && argc > 1 && std::string(argv[1]) != "help" && std::string(argv[1]) != "-h" &&
      std::string(argv[1]) != "--help") {
    std::fprintf(stderr, "korvane-lab: needs root (network namespaces)\n");
    return 1;
  }
  return korvane::lab::run(std::vector<std::string>(argv + 1, argv + argc));
}
