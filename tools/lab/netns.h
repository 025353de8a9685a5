// Entering a named network namespace (/run/netns/<name>) for the calling
// thread. Sockets and devices created while inside stay in that namespace
// after the thread leaves it.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace korvane::lab {

// Restores the thread's previous namespace when destroyed.
class NetnsScope {
 public:
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

 private:
  friend Result<std::unique_ptr<NetnsScope>> enterNetns(const std::string& name);
  explicit NetnsScope(int previous) : previous_(previous) {}
  int previous_;
};

Result<std::unique_ptr<NetnsScope>> enterNetns(const std::string& name);

// Moves the calling thread into the namespace for good (the emulator does this
// once at start).
Result<void> joinNetns(const std::string& name);

bool netnsExists(const std::string& name);

}  // namespace korvane::lab
