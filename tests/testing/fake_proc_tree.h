// A synthetic /proc tree in a folder: socket tables under net/, and per
// process a stat file, an exe link and fd links "socket:[inode]", laid out
// as the kernel shows them. For the Linux connection table's tests and its
// benchmark.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace korvane::testing {

struct fakeProcess {
  uint32_t pid = 0;
  uint64_t startTime = 0;
  std::string exe;               // "" for no exe link (a kernel thread)
  std::vector<uint64_t> inodes;  // socket descriptors
  int otherFds = 0;              // descriptors that are not sockets
  bool hidden = false;           // fd folder unreadable (another user's)
};

struct fakeSocket {
  uint16_t port = 0;
  uint64_t inode = 0;
  // Local address as the table prints it: 8 hex digits for IPv4, 32 for IPv6.
  std::string address = "0100007F";
};

class FakeProcTree {
 public:
  explicit FakeProcTree(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "net");
  }

  void writeTable(const std::string& name, const std::vector<fakeSocket>& rows) {
    std::ofstream out(root_ / "net" / name);
    out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int sl = 0;
    for (const auto& row : rows) {
      const std::string remote = row.address.size() == 32 ? std::string(32, '0') : "00000000";
      out << fmt::format("{:4}: {}:{:04X} {}:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 {} 1 "
                         "0000000000000000 100 0 0 10 0\n",
                         sl++, row.address, row.port, remote, row.inode);
    }
  }

  void addProcess(const fakeProcess& p) {
    const auto dir = root_ / std::to_string(p.pid);
    std::filesystem::create_directories(dir / "fd");
    std::ofstream(dir / "stat") << fmt::format(
        "{} (some (odd) name) S 1 {} {} 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000000 100 "
        "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
        p.pid, p.pid, p.pid, p.startTime);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
    int fd = 0;
    for (uint64_t inode : p.inodes) {
      std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), dir / "fd" / std::to_string(fd++));
    }
    for (int i = 0; i < p.otherFds; ++i) {
      std::filesystem::create_symlink("/dev/null", dir / "fd" / std::to_string(fd++));
    }
    if (p.hidden) std::filesystem::permissions(dir / "fd", std::filesystem::perms::none);
  }

  void removeProcess(uint32_t pid) {
    const auto dir = root_ / std::to_string(pid);
    std::error_code ec;
    std::filesystem::permissions(dir / "fd", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace korvane::testing
