// The connection table over /proc: the socket tables of /proc/net, matched to
// their processes through the descriptor links in /proc/<pid>/fd.
//
// One reading walks every process's descriptors once for both tables, so its
// cost grows with the number of descriptors on the system, not with the
// number of sockets times processes. Processes the caller may not inspect
// (another user's, when not root) are skipped without a word.
#include "proxy/linux/proc_conn_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "proxy/app_tracker.h"
#include "proxy/linux/proc_net.h"

namespace korvane {

namespace {

std::optional<std::string> readWhole(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool allDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

class dirHandle {
 public:
  explicit dirHandle(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  ~dirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  dirHandle(const dirHandle&) = delete;
  dirHandle& operator=(const dirHandle&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

procConnTable::procConnTable(std::string root) : root_(std::move(root)) {}

std::optional<uint64_t> procConnTable::startTimeOf(int pidDirFd) const {
  auto stat = readWhole(pidDirFd, "stat");
  if (!stat) return std::nullopt;
  return statStartTime(*stat);
}

connTables procConnTable::readTables() {
  const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return {};
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } rootGuard{rootFd};

  // The socket tables: v6 first, so a v4 row for the same port is the one kept.
  struct table {
    const char* file;
    bool ipv6;
    bool udp;
  };
  constexpr table kTables[] = {{"net/tcp6", true, false}, {"net/tcp", false, false},
                               {"net/udp6", true, true},  {"net/udp", false, true}};
  std::vector<procSocket> sockets[4];
  bool readable[4] = {};
  std::unordered_map<uint64_t, uint32_t> owners;  // inode -> pid, 0 until found
  for (size_t i = 0; i < 4; ++i) {
    auto text = readWhole(rootFd, kTables[i].file);
    if (!text) continue;
    readable[i] = true;
    sockets[i] = parseProcNetTable(*text, kTables[i].ipv6);
    for (const procSocket& s : sockets[i]) owners.emplace(s.inode, 0);
  }

  std::unordered_map<uint32_t, uint64_t> startTimes;
  if (!owners.empty()) {
    dirHandle procDir(::dup(rootFd));
    if (procDir.get() != nullptr) {
      ::rewinddir(procDir.get());
      size_t unresolved = owners.size();
      char link[64];
      while (dirent* entry = ::readdir(procDir.get())) {
        if (unresolved == 0) break;
        if (!allDigits(entry->d_name)) continue;
        const int pidFd = ::openat(rootFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pidFd < 0) continue;
        struct closer pidGuard{pidFd};
        dirHandle fdDir(::openat(pidFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fdDir.get() == nullptr) continue;  // gone, or not ours to inspect
        const int fdDirFd = ::dirfd(fdDir.get());
        const uint32_t pid = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        bool owns = false;
        while (dirent* fdEntry = ::readdir(fdDir.get())) {
          if (fdEntry->d_name[0] == '.') continue;
          const ssize_t n = ::readlinkat(fdDirFd, fdEntry->d_name, link, sizeof link - 1);
          if (n <= 0) continue;
          auto inode = socketInode(std::string_view(link, static_cast<size_t>(n)));
          if (!inode) continue;
          auto found = owners.find(*inode);
          if (found == owners.end() || found->second != 0) continue;
          found->second = pid;
          owns = true;
          --unresolved;
        }
        if (owns) {
          if (auto start = startTimeOf(pidFd)) startTimes[pid] = *start;
        }
      }
    }
  }

  connTables out;
  std::vector<connRow> rows[2];
  for (size_t i = 0; i < 4; ++i) {
    if (!readable[i]) continue;
    auto& target = rows[kTables[i].udp ? 1 : 0];
    for (const procSocket& s : sockets[i]) {
      const uint32_t pid = owners[s.inode];
      if (pid == 0) continue;
      auto start = startTimes.find(pid);
      if (start == startTimes.end()) continue;  // ended while we looked
      target.push_back(connRow{s.localPort, pid, start->second});
    }
  }
  if (readable[0] || readable[1]) out.tcp = std::move(rows[0]);
  if (readable[2] || readable[3]) out.udp = std::move(rows[1]);
  return out;
}

std::string procConnTable::processImage(uint32_t pid, uint64_t startTime) {
  const std::string dir = root_ + "/" + std::to_string(pid);
  const int pidFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pidFd < 0) return {};
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{pidFd};
  std::string path(4096, '\0');
  const ssize_t n = ::readlinkat(pidFd, "exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return {};
  path.resize(static_cast<size_t>(n));
  // A program replaced on disk while it runs still has its name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  // The id may have passed to another process since the tables were read.
  if (startTimeOf(pidFd) != startTime) return {};
  return path;
}

appTracker& systemAppTracker() {
  static auto* table = new procConnTable();
  static auto* tracker = new appTracker(*table);
  return *tracker;
}

}  // namespace korvane
