/*
 * Blocks and waits for the same signal set, built in one place, because sigwait can only reliably
 * take signals that are already blocked.
 */
#include <pthread.h>
#include <signal.h>

#include "app/shutdown_signals.h"
#include "common/log.h"
#include "common/task.h"
#include "dashboard/shutdown.h"

namespace korvane {

namespace {

sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockShutdownSignals() {
  const sigset_t set = shutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchShutdownSignals(std::shared_ptr<Signal> shutdown) {
  safeGo("signal-wait", [shutdown = std::move(shutdown)] {
    const sigset_t set = shutdownSet();
    int received = 0;
    // sigwait returns zero on success, and only then does `received` hold a signal number.
    while (sigwait(&set, &received) != 0) {
    }
    writeLogf("signal {} received - shutting down", received);
    requestShutdown(*shutdown);
  });
}

}  // namespace korvane
