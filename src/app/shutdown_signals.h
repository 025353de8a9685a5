// SIGINT and SIGTERM as shutdown requests. The signals are blocked in every
// thread and taken by one waiting task with sigwait, so no code runs inside a
// signal handler.
#pragma once

#include <memory>

#include "common/signal.h"

namespace korvane {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards
// inherit the mask. Call before any other thread is started.
void blockShutdownSignals();

// Starts the task "signal-wait", which closes `shutdown` (requestShutdown) at
// the first SIGINT or SIGTERM.
void watchShutdownSignals(std::shared_ptr<Signal> shutdown);

}  // namespace korvane
