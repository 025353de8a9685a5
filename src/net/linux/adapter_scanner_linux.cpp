// The adapter scan over getifaddrs, /proc/net/route and sysfs. The routing
// table is read through /proc/thread-self so that a task running in another
// network namespace sees that namespace's routes.
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/datagram_socket.h"
#include "common/strings.h"
#include "net/adapter_facts.h"
#include "net/adapters.h"
#include "net/linux/sockaddr.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string readRoutes() {
  std::string text = readText("/proc/thread-self/net/route");
  if (text.empty()) text = readText("/proc/net/route");
  return text;
}

// The driver through ethtool (also answers for virtual devices without a
// sysfs device link), else the sysfs driver link.
std::string driverOf(const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    ::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    bool ok = ::ioctl(fd, SIOCETHTOOL, &request) == 0;
    ::close(fd);
    if (ok && info.driver[0] != '\0') return std::string(info.driver, ::strnlen(info.driver, sizeof info.driver));
  }
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/sys/class/net") / name / "device" / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

bool isWireless(const std::string& name) {
  std::error_code ec;
  fs::path base = fs::path("/sys/class/net") / name;
  return fs::exists(base / "wireless", ec) || fs::exists(base / "phy80211", ec);
}

std::string speedOf(const std::string& name) {
  long long mbps = 0;
  // Reading fails (EINVAL) for adapters that do not report a speed.
  if (!parseInt64(trimSpace(readText(fs::path("/sys/class/net") / name / "speed")), mbps)) return "";
  return formatLinkSpeed(mbps);
}

class LinuxAdapterScanner final : public AdapterScanner {
 public:
  Result<std::vector<detectedAdapter>> scanAdapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return failf("getifaddrs: {}", ::strerror(errno));
    auto gateways = defaultGateways(readRoutes());
    std::vector<detectedAdapter> out;
    std::set<std::string> seen;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
      unsigned flags = entry->ifa_flags;
      if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
      std::string name = entry->ifa_name;
      // Our own tunnel adapters, and address aliases ("eth0:1") beyond the first address.
      if (name.starts_with("Korvane") || !seen.insert(name).second) continue;
      detectedAdapter adapter;
      adapter.Name = name;
      adapter.LocalIP = linuxnet::fromSockaddr(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)).toString();
      adapter.LocalIP.resize(adapter.LocalIP.rfind(':'));  // drop the ":0" port
      if (auto gw = gateways.find(name); gw != gateways.end()) adapter.Gateway = gw->second;
      adapter.Speed = speedOf(name);
      adapter.IfIndex = ::if_nametoindex(name.c_str());
      adapter.Desc = describeAdapter(name, driverOf(name), isWireless(name));
      auto kind = classify(adapter.Desc);
      adapter.Kind = kind.kind;
      adapter.Label = kind.label;
      out.push_back(std::move(adapter));
    }
    ::freeifaddrs(list);
    return out;
  }
};

}  // namespace

AdapterScanner& systemAdapterScanner() {
  static LinuxAdapterScanner scanner;
  return scanner;
}

}  // namespace korvane
