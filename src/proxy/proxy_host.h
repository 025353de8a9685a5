// What proxy mode needs of the program around it: the activity log and the
// current configuration (read per connection, so app rules apply without a
// restart). The engine provides it through engineProxyHost.
#pragma once

#include <string>

#include "engine/config_model.h"

namespace korvane {

class engine;

class ProxyHost {
 public:
  virtual ~ProxyHost() = default;
  // One activity-log line (also written to the log file). Thread-safe.
  virtual void log(const std::string& message) = 0;
  // A copy of the current configuration. Thread-safe.
  virtual Config currentConfig() = 0;
};

class engineProxyHost : public ProxyHost {
 public:
  explicit engineProxyHost(engine& owner) : owner_(owner) {}
  void log(const std::string& message) override;
  Config currentConfig() override;

 private:
  engine& owner_;
};

}  // namespace korvane
