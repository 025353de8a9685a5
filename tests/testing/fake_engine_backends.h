// Fakes of the engine's backends (ProxyBackend, BondBackend) with behaviour:
// they record what the engine asked of them and let a test script the answers.
// Thread-safe, so lifecycle tests may drive the engine from several tasks.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace korvane::testing {

class FakeProxyBackend : public ProxyBackend {
 public:
  // The answer of the next start() calls; success when unset.
  void failStartWith(std::string text) {
    std::lock_guard lock(mu_);
    startError_ = std::move(text);
  }

  Result<void> start(const Config& config) override {
    std::lock_guard lock(mu_);
    started_.push_back(config);
    if (!startError_.empty()) return fail(startError_);
    running_ = true;
    return {};
  }
  // stop() reports `text` from now on (and still counts as stopped: the
  // engine has nothing else to try).
  void failStopWith(std::string text) {
    std::lock_guard lock(mu_);
    stopError_ = std::move(text);
  }
  Result<void> stop() override {
    std::lock_guard lock(mu_);
    ++stops_;
    running_ = false;
    if (!stopError_.empty()) return fail(stopError_);
    return {};
  }
  bool isRunning() override {
    std::lock_guard lock(mu_);
    return running_;
  }
  void applyLive(const Config& config) override {
    std::lock_guard lock(mu_);
    live_.push_back(config);
  }

  std::vector<Config> startedWith() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  std::vector<Config> appliedLive() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  std::mutex mu_;
  std::string startError_;
  std::string stopError_;
  bool running_ = false;
  int stops_ = 0;
  std::vector<Config> started_;
  std::vector<Config> live_;
};

// Brings a connection up the way a successful bring-up leaves the engine:
// running, not reconnecting, activeMode = the configured mode ("bond" for any
// text but "proxy"), error cleared.
inline Result<void> markRunning(engine& e, const Config& config) {
  std::lock_guard lock(e.mu);
  e.running = true;
  e.reconnecting = false;
  e.startAt = steadyNow();
  e.err.clear();
  e.activeMode = config.Mode == "proxy" ? "proxy" : "bond";
  e.modeNotice.clear();
  return {};
}

class FakeBondBackend : public BondBackend {
 public:
  using BringUp = std::function<Result<void>(engine&, const Config&)>;

  // The bring-up to run; markRunning when unset.
  void onStart(BringUp bringUp) {
    std::lock_guard lock(mu_);
    bringUp_ = std::move(bringUp);
  }
  // Every bring-up fails with `text`.
  void failStartWith(const std::string& text) {
    onStart([text](engine&, const Config&) -> Result<void> { return fail(text); });
  }

  Result<void> startInternal(engine& owner, const Config& config) override {
    BringUp bringUp;
    {
      std::lock_guard lock(mu_);
      ++starts_;
      bringUp = bringUp_;
    }
    return bringUp ? bringUp(owner, config) : markRunning(owner, config);
  }
  void closeSession(session&) override {
    std::lock_guard lock(mu_);
    ++closedSessions_;
  }
  std::string sessionStrategy(session&) override {
    std::lock_guard lock(mu_);
    return strategy_;
  }
  void setSessionStrategy(session&, const std::string& strategy) override {
    std::lock_guard lock(mu_);
    strategy_ = strategy;
  }
  void sendSessionConfig(session&, int mtu) override {
    std::lock_guard lock(mu_);
    sentMTUs_.push_back(mtu);
  }
  void removeHostRoute(const std::string& serverIP, const PathConfig& link) override {
    std::lock_guard lock(mu_);
    removedRoutes_.push_back(serverIP + " via " + link.LocalIP);
  }

  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int closedSessions() {
    std::lock_guard lock(mu_);
    return closedSessions_;
  }
  std::string strategy() {
    std::lock_guard lock(mu_);
    return strategy_;
  }
  std::vector<int> sentMTUs() {
    std::lock_guard lock(mu_);
    return sentMTUs_;
  }
  std::vector<std::string> removedRoutes() {
    std::lock_guard lock(mu_);
    return removedRoutes_;
  }

 private:
  std::mutex mu_;
  BringUp bringUp_;
  int starts_ = 0;
  int closedSessions_ = 0;
  std::string strategy_ = "auto";
  std::vector<int> sentMTUs_;
  std::vector<std::string> removedRoutes_;
};

}  // namespace korvane::testing
