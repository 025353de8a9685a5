// procConnTable: the Linux ConnTable over a /proc tree (the real /proc, or a
// synthetic copy in tests and benchmarks). Thread-safe: readTables runs one
// at a time under mu_, which guards the owners remembered from the last
// reading.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "proxy/conn_table.h"

namespace korvane {

class procConnTable final : public ConnTable {
 public:
  explicit procConnTable(std::string root = "/proc");
  connTables readTables() override;
  std::string processImage(uint32_t pid, uint64_t startTime) override;

 private:
  std::optional<uint64_t> startTimeOf(int pidDirFd) const;
  const std::string root_;
  std::mutex mu_;
  // Socket inode -> (process id, start time) of the last reading; mu_.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint64_t>> lastOwners_;
};

}  // namespace korvane
