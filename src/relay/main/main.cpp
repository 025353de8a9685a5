// korvane-relay: the bonding relay that clients connect to.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "common/version.h"
#include "relay/linux/metrics_server.h"
#include "relay/metrics_address.h"
#include "relay/metrics_text.h"
#include "relay/plane_factory.h"
#include "relay/relay_config.h"
#include "relay/relay_log.h"
#include "relay/relay_runner.h"

using namespace korvane;

namespace {

// Looks for a path in the source label that the command line parser builds as "-psk-file " plus
// the file name. Labels for the other two sources lack that prefix and return at once. The prefix
// here and the label there must change together, or the warning goes silent.
void warnAboutPskFile(const std::string& source) {
  constexpr std::string_view kPrefix = "-psk-file ";
  if (!source.starts_with(kPrefix)) return;
  struct stat st {};
  // The mask 077 covers the group and other bits: mode 0640 gives 040 and warns, 0600 gives 0. A
  // failed stat stays quiet, as this is advice and the key has been read already.
  if (::stat(source.c_str() + kPrefix.size(), &st) == 0 && (st.st_mode & 077) != 0) {
    relayLog("warning: the PSK file can be read by other users; chmod 600 it");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  relayCommandLine cl = parseRelayCommandLine(args, [](const char* name) { return std::getenv(name); });
  switch (cl.what) {
    case relayCommandLine::action::help:
      std::fputs(cl.message.c_str(), stdout);
      return 0;
    case relayCommandLine::action::version:
      std::printf("korvane-relay %s (protocol %d, %s/%s)\n", kClientVersion, kProtocolVersion, kBuildOS, kBuildArch);
      return 0;
    // A bad command line exits with 2, which lets a supervisor tell it from the 1 used for
    // failures at start or while running.
    case relayCommandLine::action::error:
      std::fprintf(stderr, "korvane-relay: %s\n", cl.message.c_str());
      return 2;
    case relayCommandLine::action::run:
      break;
  }
  relayConfig& config = cl.config;
  if (auto opened = openRelayLog(config.logPath); !opened) {
    std::fprintf(stderr, "korvane-relay: %s\n", opened.error().text().c_str());
    return 1;
  }

  // Signals are taken by this thread alone: block them before any task starts
  // so every task inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Declared before the runner, so on every return path the runner is destroyed first and the
  // plane it was given is still there.
  auto plane = makePacketPlane(config);
  if (!plane) {
    relayLogf("korvane-relay: {}", plane.error());
    return 1;
  }
  relayRunner runner;
  // The result is kept and tested after the key text is wiped, so a failed start wipes it too.
  auto started = runner.start(config, **plane);
  // The key is derived; the PSK text is no longer needed.
  OPENSSL_cleanse(config.psk.data(), config.psk.size());
  config.psk.clear();
  if (!started) {
    relayLogf("korvane-relay: {}", started.error());
    return 1;
  }
  relayLogf("korvane-relay {} listening on {} ({} mode, slots {}..{}, FEC {}, PSK from {})", kClientVersion,
            runner.localAddress().toString(), (*plane)->name(), config.minSlot, config.maxSlot,
            config.fecK > 0 ? std::to_string(config.fecK) + ":" + std::to_string(config.fecP) : "off",
            config.pskSource);
  if (config.pskSource == "-psk") relayLog("warning: -psk is visible in the process list; prefer -psk-file");
  warnAboutPskFile(config.pskSource);

  metricsServer metrics;
  if (!config.metrics.empty()) {
    // Checked by the command line already.
    const UdpAddress at = *parseMetricsAddress(config.metrics, config.metricsPublic);
    // The scrape callback holds a plain reference to the runner's server. It must not run once the
    // runner has let the server go, which sets the stopping order at the end.
    relayServer& server = *runner.server();
    if (auto served = metrics.start(at, [&server] { return renderRelayMetrics(collectRelayMetrics(server)); });
        !served) {
      relayLogf("korvane-relay: {}", served.error());
      runner.stop();
      closeRelayLog();
      return 1;
    }
    relayLogf("metrics on http://{}/metrics", metrics.localAddress().toString());
  }

  int exitCode = 0;
  while (true) {
    // The 200 ms limit makes the wait return without a signal, so a failed task is noticed within
    // about that time instead of at the next signal.
    timespec wait{0, 200'000'000};
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) {
      relayLogf("stopping on signal {}", sig);
      break;
    }
    if (runner.failed().isClosed()) {
      relayLog("a relay task failed; stopping");
      exitCode = 1;
      break;
    }
  }
  // The metrics server goes first because its callback reads the relay server. The closing
  // statistics are logged after the runner has stopped.
  metrics.stop();
  runner.stop();
  if (runner.server() != nullptr) relayLog(runner.server()->statsLine());
  relayLog("stopped");
  closeRelayLog();
  return exitCode;
}
