/*
 * Moves threads between network namespaces by opening the namespace's file under /run/netns and
 * passing the descriptor to setns. enterNetns first opens the thread's current namespace and gives
 * that descriptor to a NetnsScope, whose destructor switches back; joinNetns keeps nothing to
 * return to. Since setns acts on the calling thread alone, a scope must be destroyed on the thread
 * that created it.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace korvane::lab {

namespace {

Result<int> openNetns(const std::string& name) {
  // The name becomes one path component, so a slash would lead out of /run/netns.
  if (name.empty() || name.find('/') != std::string::npos) return failf("bad namespace name \"{}\"", name);
  std::string path = "/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failf("namespace {}: {}", name, std::strerror(errno));
  return fd;
}

}  // namespace

NetnsScope::~NetnsScope() {
  if (previous_ >= 0) {
    // Going back can only fail if the namespace of origin vanished, which
    // cannot happen while we hold its descriptor.
    (void)setns(previous_, CLONE_NEWNET);
    close(previous_);
  }
}

Result<std::unique_ptr<NetnsScope>> enterNetns(const std::string& name) {
  int previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return failf("current namespace: {}", std::strerror(errno));
  auto target = openNetns(name);
  if (!target) {
    close(previous);
    return fail(target.error());
  }
  int rc = setns(*target, CLONE_NEWNET);
  // close may overwrite errno, so the setns error is saved first.
  int saved = errno;
  close(*target);
  if (rc != 0) {
    close(previous);
    return failf("enter namespace {}: {}", name, std::strerror(saved));
  }
  return std::unique_ptr<NetnsScope>(new NetnsScope(previous));
}

Result<void> joinNetns(const std::string& name) {
  auto target = openNetns(name);
  if (!target) return fail(target.error());
  int rc = setns(*target, CLONE_NEWNET);
  int saved = errno;
  close(*target);
  if (rc != 0) return failf("enter namespace {}: {}", name, std::strerror(saved));
  return {};
}

// The error_code overload does not throw; a failed lookup counts as absent.
bool netnsExists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists("/run/netns/" + name, ec);
}

}  // namespace korvane::lab
