/*
 * Finds out whether this process may manage the network and, if not, runs the program again
 * through pkexec. The relaunch builds one argument list, pkexec, env, variable assignments,
 * program path, original arguments, and then blocks until that copy ends. Its result tells a
 * refused request from one that was granted.
 */
#include "app/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/paths.h"

extern char** environ;

namespace korvane {

namespace {

constexpr int kCapNetAdmin = 12;

// Reads the hexadecimal CapEff mask and tests bit 12: a mask of 1000 has it set, a mask of 0800
// does not. If the file cannot be read, the loop never runs and the answer is no.
bool hasEffectiveNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kCapNetAdmin) & 1;
  }
  return false;
}

}  // namespace

bool isUserAnAdmin() { return ::geteuid() == 0 || hasEffectiveNetAdmin(); }

Result<void> relaunchElevated(const std::vector<std::string>& args) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return fail("the program's path is unknown");

  // pkexec clears the environment: hand the elevated copy the user's own
  // folders and display so it finds the same settings, log and screen.
  std::vector<std::string> argv{"pkexec", "env"};
  if (auto config = userConfigRoot()) argv.push_back("XDG_CONFIG_HOME=" + config->string());
  if (auto data = userDataRoot()) argv.push_back("XDG_DATA_HOME=" + data->string());
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
      argv.push_back(std::string(name) + "=" + value);
    }
  }
  // env takes the first word that is not an assignment as the command, so the path must follow
  // every NAME=value entry and precede the arguments.
  argv.push_back(self.string());
  argv.insert(argv.end(), args.begin(), args.end());

  // These pointers borrow the strings in argv, so they are collected only once argv is complete; a
  // later push_back could move the strings.
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pkexec", nullptr, nullptr, raw.data(), environ) != 0) {
    return fail("pkexec could not be started");
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // 126: the request was dismissed; 127: not authorised or no agent to ask.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    return fail("administrator rights refused");
  }
  // Any other ending is a success, even a non-zero exit code of the elevated copy itself, such as
  // 2 for a bad command line.
  return {};
}

}  // namespace korvane
