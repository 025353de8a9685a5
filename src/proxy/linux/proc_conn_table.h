// procConnTable: the Linux ConnTable over a /proc tree (the real /proc, or a
// synthetic copy in tests and benchmarks). Thread-safe: it keeps no state
// besides the root path.
#pragma once

#include <string>

#include "proxy/conn_table.h"

namespace korvane {

class procConnTable final : public ConnTable {
 public:
  explicit procConnTable(std::string root = "/proc");
  connTables readTables() override;
  std::string processImage(uint32_t pid, uint64_t startTime) override;

 private:
  std::optional<uint64_t> startTimeOf(int pidDirFd) const;
  std::string root_;
};

}  // namespace korvane
