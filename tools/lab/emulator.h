// The link emulator daemon. It runs in the router namespace and owns one TUN
// device per link (kt<i>). Policy routes in that namespace send every packet
// crossing link i, in either direction, into kt<i>; the emulator reads it,
// passes it through that direction's LinkPipe (loss, drop-tail queue, rate,
// delay, jitter), and at its release time writes it back into kt<i>, from
// where the kernel forwards it on to the client or the relay side.
//
// One thread does everything (TUN reads and writes, timers, control requests)
// with ppoll, so no locks exist. Packet buffers come from a pool that grows in
// chunks up to a cap and is reused, so steady traffic allocates nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "link_shape.h"

namespace korvane::lab {

struct EmulatorOptions {
  std::vector<std::string> tunNames;   // one per link
  std::vector<uint32_t> subnetBases;   // link i's client-side /24, host byte order
  std::vector<LinkShape> shapes;       // initial shapes, one per link
  std::filesystem::path controlPath;   // Unix socket for control requests
  uint64_t seed = 1;                   // loss and jitter are reproducible per seed
  bool realtime = true;                // ask for SCHED_FIFO so timers stay tight on a busy host
};

// Runs in the calling thread's network namespace until SIGTERM, SIGINT or
// SIGHUP; returns the process exit code. Messages go to standard error.
int runEmulator(const EmulatorOptions& options);

}  // namespace korvane::lab
