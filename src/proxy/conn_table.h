// ConnTable: the system's connection tables as the app tracker reads them —
// which local TCP and UDP ports exist and which process owns each — and the
// executable of a process.
//
// Processes are named by id and start time together: ids are reused, and a
// new program must never inherit the name of an old one that had the same id.
// Implementations are thread-safe (the tracker serialises its own calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// One local socket: its port and the process that owns it.
struct connRow {
  uint16_t localPort = 0;
  uint32_t pid = 0;
  // The process's start time in the system's own unit (clock ticks since
  // boot on Linux); with `pid` it names one process for good.
  uint64_t startTime = 0;

  bool operator==(const connRow&) const = default;
};

// One reading of both tables. A table that could not be read is absent; a
// table that was read and had no rows is an empty list.
struct connTables {
  std::optional<std::vector<connRow>> tcp;
  std::optional<std::vector<connRow>> udp;
};

class ConnTable {
 public:
  virtual ~ConnTable() = default;
  // The IPv4 TCP (all states) and UDP sockets with their owners. Sockets
  // whose owner the caller may not inspect are left out.
  virtual connTables readTables() = 0;
  // The full path of the executable of process `pid` that started at
  // `startTime`, or "" when it cannot be read or the id now names another
  // process.
  virtual std::string processImage(uint32_t pid, uint64_t startTime) = 0;
};

}  // namespace korvane
