// The built korvane-relay as a child process for integration tests: listening
// on 127.0.0.1 with a port the system chooses (read back from its log), a PSK
// file and a log in the test's folder, stopped with SIGTERM at the end.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace korvane::testing {

class RelayProcess {
 public:
  // `extra` flags follow the common ones. When the relay is not built or does
  // not start, port() stays 0.
  RelayProcess(const std::filesystem::path& dir, std::string_view psk, std::vector<std::string> extra = {})
      : logPath_(dir / "relay.log") {
    writeFile(dir / "psk", std::string(psk) + "\n");
    std::vector<std::string> args{std::string(KORVANE_BUILD_DIR) + "/src/korvane-relay",
                                  "-listen", "127.0.0.1", "-port", "0",
                                  "-psk-file", (dir / "psk").string(),
                                  "-log", logPath_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!std::filesystem::exists(args[0])) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // The log names the port the system chose.
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, listening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() { stop(); }

  // SIGTERM, then SIGKILL after 5 s; true when the relay exited with status 0
  // in time.
  bool stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  uint16_t port() const { return port_; }
  std::string log() const { return readFile(logPath_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path logPath_;
};

}  // namespace korvane::testing
