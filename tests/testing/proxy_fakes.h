// Fakes for proxy-mode tests: a host that records the activity log, a dialer
// scripted per attempt, a recording system-proxy switch, a settable clock and
// a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/strings.h"
#include "proxy/proxy_host.h"
#include "proxy/system_proxy.h"
#include "proxy/tcp_dialer.h"

namespace korvane::testing {

// One mutex guards both the lines and the config, so the code under test may log from its own
// threads while the test reads. The getters return copies made under the lock, so a list already
// fetched does not change when more is logged.
class RecordingHost : public ProxyHost {
 public:
  void log(const std::string& message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  Config currentConfig() override {
    std::lock_guard lock(mu_);
    return config_;
  }
  void setConfig(Config config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds `part` twice adds one.
  size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return containsText(l, part); }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Config config_;
};

// Answers each dial with the script's verdict for that attempt; records them.
class ScriptedDialer : public TcpDialer {
 public:
  using script = std::function<std::expected<dialedSocket, dialFault>(const dialSpec&)>;
  void setScript(script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // The request is recorded before the verdict is known, so calls() lists failed dials too, in the
  // order they took the lock.
  std::expected<dialedSocket, dialFault> dial(const dialSpec& request) override {
    script s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(request);
      // The script is copied under the lock and run after it is released. It may therefore block,
      // or call back into calls() or setScript(), without deadlocking on this non-recursive mutex.
      s = script_;
    }
    if (s) return s(request);
    dialedSocket ok;
    ok.localIP = request.source.value_or(ipv4Address{10, 9, 9, 9});
    return ok;
  }
  Result<ipv4Address> resolve(std::string_view host) override {
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(host).c_str(), &a) != 1) return failf("lookup {}: no such host", host);
    ipv4Address out;
    ::memcpy(out.data(), &a.s_addr, 4);
    return out;
  }
  std::vector<dialSpec> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  script script_;
  std::vector<dialSpec> calls_;
};

class RecordingSystemProxy : public SystemProxy {
 public:
  struct call {
    std::string address;
    bool on;
  };
  // The call is recorded even when it is refused. The order of checks matters: an empty address or
  // the unsupported state returns first and leaves a pending failNext() armed for a later call.
  Result<void> setSystemProxy(const std::string& address, bool on) override {
    std::lock_guard lock(mu_);
    calls_.push_back({address, on});
    if (on && address.empty()) return fail("proxy address is empty");
    if (unsupported_) return fail(errSystemProxyUnsupported());
    if (failNext_) {
      failNext_ = false;
      return fail("RegSetValueEx(ProxyEnable) failed (code 5)");
    }
    return {};
  }
  void failNext() {
    std::lock_guard lock(mu_);
    failNext_ = true;
  }
  // Stays in force for the object's lifetime, unlike failNext(), which is used up by one failure.
  void setUnsupported() {
    std::lock_guard lock(mu_);
    unsupported_ = true;
  }
  std::vector<call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<call> calls_;
  bool failNext_ = false;
  bool unsupported_ = false;
};

// Time stands still until advance() is called, so a test decides exactly when a timeout is due.
class ManualClock {
 public:
  SteadyTime now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  // Starts an hour past the epoch, so a first reading differs from a default-constructed
  // SteadyTime.
  SteadyTime now_ = SteadyTime(std::chrono::hours(1));
};

// A loopback port that was free a moment ago.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero, which makes bind choose an unused port; getsockname then reads the choice
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Fields not set here keep PathConfig's own defaults.
inline PathConfig link(int64_t id, std::string name, std::string ip, int64_t ifIndex) {
  PathConfig p;
  p.ID = id;
  p.Name = std::move(name);
  p.LocalIP = std::move(ip);
  p.IfIndex = ifIndex;
  p.Enabled = true;
  return p;
}

}  // namespace korvane::testing
