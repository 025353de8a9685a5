// The built korvane-relay as a child process for integration tests: listening
// on 127.0.0.1 with a port the system chooses (read back from its log), a PSK
// file, a log and its standard error in the test's folder, stopped with
// SIGTERM at the end. A relay that does not end cleanly (exit status 0, nothing
// on standard error: a sanitizer's report or a crash lands there) fails the
// test that started it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/build_dir.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace korvane::testing {

class RelayProcess {
 public:
  // `extra` flags follow the common ones. When the relay is not built or does
  // not start, port() stays 0.
  RelayProcess(const std::filesystem::path& dir, std::string_view psk, std::vector<std::string> extra = {})
      : logPath_(dir / "relay.log"), stderrPath_(dir / "relay.stderr") {
    writeFile(dir / "psk", std::string(psk) + "\n");
    std::vector<std::string> args{testing::buildDir() + "/src/korvane-relay",
                                  "-listen", "127.0.0.1", "-port", "0",
                                  "-psk-file", (dir / "psk").string(),
                                  "-log", logPath_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!std::filesystem::exists(args[0])) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    started_ = pid_ > 0;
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
  ~RelayProcess() {
    if (!started_) return;
    const bool clean = stop();
    const std::string errors = stderrText();
    EXPECT_TRUE(clean && errors.empty()) << "korvane-relay did not end cleanly (" << ending_ << ")\n"
                                         << "standard error:\n" << errors << "\nlog:\n" << log();
  }

  // SIGTERM, then SIGKILL after 30 s (a sanitizer's report can take a while
  // to write); true when the relay exited with status 0. Later calls give the
  // first one's answer.
  bool stop() {
    if (pid_ <= 0) return clean_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 600 && ended == 0; ++i) {
      ended = waitpid(pid_, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ended != pid_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ending_ = "killed after not ending within 30 s of SIGTERM";
    } else if (WIFEXITED(status)) {
      ending_ = "exit status " + std::to_string(WEXITSTATUS(status));
      clean_ = WEXITSTATUS(status) == 0;
    } else if (WIFSIGNALED(status)) {
      ending_ = "ended by signal " + std::to_string(WTERMSIG(status));
    }
    pid_ = -1;
    return clean_;
  }

  uint16_t port() const { return port_; }
  std::string log() const { return readFile(logPath_); }
  std::string stderrText() const { return readFile(stderrPath_); }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool clean_ = false;
  std::string ending_ = "not stopped";
  uint16_t port_ = 0;
  std::filesystem::path logPath_;
  std::filesystem::path stderrPath_;
};

}  // namespace korvane::testing
