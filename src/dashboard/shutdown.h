// The one shutdown request of the process.
#pragma once

#include "common/signal.h"

namespace korvane {

// Closes the process's shutdown channel. Only the first call closes it; later
// calls, from any task, do nothing. Every waiter on the channel wakes at once.
inline void requestShutdown(Signal& shutdown) { shutdown.close(); }

}  // namespace korvane
