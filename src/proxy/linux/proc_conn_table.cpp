// The connection table over /proc: the socket tables of /proc/net, matched to
// their processes through the descriptor links in /proc/<pid>/fd.
//
// A reading matches the sockets of both tables in one pass: sockets seen in
// the last reading keep their owner while it runs (one stat read per owner),
// and only new sockets send it through the descriptors in /proc/<pid>/fd,
// the last owners first, stopping once every socket has its owner. Processes the caller may not inspect
// (another user's, when not root) are skipped without a word.
#include "proxy/linux/proc_conn_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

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

  std::lock_guard lock(mu_);
  std::unordered_map<uint32_t, uint64_t> startTimes;  // owners found in this reading
  size_t unresolved = owners.size();

  // Owners remembered from the last reading keep their sockets while they
  // still run (same start time): a socket's inode names it for its whole
  // life. This spares the descriptor walk for every socket seen before.
  std::unordered_map<uint32_t, std::optional<uint64_t>> runningNow;
  auto startNow = [&](uint32_t pid) {
    auto found = runningNow.find(pid);
    if (found != runningNow.end()) return found->second;
    std::optional<uint64_t> start;
    const int pidFd = ::openat(rootFd, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pidFd >= 0) {
      start = startTimeOf(pidFd);
      ::close(pidFd);
    }
    runningNow.emplace(pid, start);
    return start;
  };
  for (auto& [inode, pid] : owners) {
    auto known = lastOwners_.find(inode);
    if (known == lastOwners_.end()) continue;
    const auto [ownerPid, ownerStart] = known->second;
    if (startNow(ownerPid) != ownerStart) continue;
    pid = ownerPid;
    startTimes[ownerPid] = ownerStart;
    --unresolved;
  }

  // New sockets: walk the descriptors of the processes, those that owned
  // sockets before first (they open most new ones), until all are found.
  if (unresolved > 0) {
    std::vector<uint32_t> order;
    std::unordered_set<uint32_t> listed;
    for (const auto& [inode, owner] : lastOwners_) {
      if (listed.insert(owner.first).second) order.push_back(owner.first);
    }
    dirHandle procDir(::dup(rootFd));
    if (procDir.get() != nullptr) {
      ::rewinddir(procDir.get());
      while (dirent* entry = ::readdir(procDir.get())) {
        if (!allDigits(entry->d_name)) continue;
        const auto pid = static_cast<uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
        if (listed.insert(pid).second) order.push_back(pid);
      }
    }
    char link[64];
    for (uint32_t pid : order) {
      if (unresolved == 0) break;
      const int pidFd = ::openat(rootFd, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (pidFd < 0) continue;
      struct closer pidGuard{pidFd};
      dirHandle fdDir(::openat(pidFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fdDir.get() == nullptr) continue;  // gone, or not ours to inspect
      const int fdDirFd = ::dirfd(fdDir.get());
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
      if (!owns) continue;
      if (auto start = startTimeOf(pidFd)) {
        startTimes[pid] = *start;
      } else {
        // Ended while we looked: its sockets have no owner this time.
        for (auto& [inode, owner] : owners) {
          if (owner == pid) owner = 0;
        }
      }
    }
  }

  lastOwners_.clear();
  for (const auto& [inode, pid] : owners) {
    if (pid != 0) lastOwners_.emplace(inode, std::make_pair(pid, startTimes[pid]));
  }

  connTables out;
  std::vector<connRow> rows[2];
  for (size_t i = 0; i < 4; ++i) {
    if (!readable[i]) continue;
    auto& target = rows[kTables[i].udp ? 1 : 0];
    for (const procSocket& s : sockets[i]) {
      const uint32_t pid = owners[s.inode];
      if (pid == 0) continue;
      target.push_back(connRow{s.localPort, pid, startTimes[pid]});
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
