/*
 * Starts a child process with its output and error streams on two pipes and collects both in one
 * poll loop until they close or time runs out. It then reaps the child and turns its status into
 * an exit code. The stricter wrappers build on that call: one turns a non-zero code into an error
 * with a readable command line, the other puts a namespace in front of the arguments for ip.
 */
#include "command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

extern char** environ;

namespace korvane::lab {

namespace {

// Owns both pipe ends, so early returns leak nothing. A descriptor closed by hand must be set to
// -1, or the destructor would close that number a second time.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

}  // namespace

Result<CommandOutput> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds deadline) {
  if (argv.empty()) return fail("no command");
  Pipe out, err;
  // Close-on-exec keeps these four descriptors out of the child; the dup2 copies made below on 1
  // and 2 do not inherit the flag and stay open there.
  if (pipe2(out.fds, O_CLOEXEC) != 0 || pipe2(err.fds, O_CLOEXEC) != 0) {
    return failf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input sees end of file at once instead of taking the caller's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. Its entries point into argv, which outlives the
  // spawn call.
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return failf("cannot run {}: {}", argv[0], std::strerror(rc));
  // While the parent holds a write end, read never reports end of file and the loop below would
  // run to the deadline.
  close(out.fds[1]);
  out.fds[1] = -1;
  close(err.fds[1]);
  err.fds[1] = -1;

  CommandOutput result;
  auto until = std::chrono::steady_clock::now() + deadline;
  bool killed = false;
  int open = 2;
  // Both streams are watched together, so a child that fills one pipe cannot block while the
  // parent waits on the other.
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[4096];
  while (open > 0) {
    // Worked out anew on each pass, so output or interrupted polls do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor; the Pipe still holds the real number and
        // closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The killed flag keeps the code at -1 even if the child managed to exit normally just before
  // the signal.
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// On success only standard output is returned; whatever the program wrote to standard error is
// dropped.
Result<std::string> runChecked(const std::vector<std::string>& argv,
                               std::chrono::milliseconds deadline) {
  auto result = runCommand(argv, deadline);
  if (!result) return fail(result.error());
  if (result->exitCode != 0) {
    std::string joined;
    for (const auto& a : argv) joined += (joined.empty() ? "" : " ") + a;
    std::string detail(trimSpace(result->err));
    if (result->exitCode < 0) detail = "killed at its deadline";
    return failf("{} failed ({}): {}", joined, result->exitCode, detail);
  }
  return std::move(result->out);
}

Result<std::string> ipIn(const std::string& ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", ns};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChecked(argv);
}

}  // namespace korvane::lab
