// posix_spawn keeps the child's start cheap and thread-safe (no fork of a
// multi-threaded process running arbitrary code). The child's stdout and
// stderr go into one pipe; a pidfd lets us wait for its exit with a deadline.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/clock.h"
#include "common/strings.h"
#include "net/command_runner.h"

extern char** environ;

namespace korvane {
namespace {

// Owns one descriptor and closes it when the scope ends, so every early return in run cleans up;
// -1 means none. Copying is deleted because a second owner would close the same number again,
// perhaps after it was reused.
class FdCloser {
 public:
  explicit FdCloser(int fd = -1) : fd_(fd) {}
  ~FdCloser() { reset(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Rounds up, so a poll that runs out its time ends past the deadline: 2.3 ms left truncates to 2
// and returns 3. Returns 0 once the deadline is at least a full millisecond behind.
int msLeft(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

struct Reaped {
  int status = 0;
  bool killed = false;  // by the deadline
  int waitError = 0;    // errno of a failed wait (the status is then unknown)
};

// Waits for the child; kills it when the deadline passes first.
Reaped reap(pid_t pid, int pidFd, SteadyTime deadline, bool killNow) {
  bool killed = killNow;
  if (killNow) ::kill(pid, SIGKILL);
  while (true) {
    int status = 0;
    // WNOHANG returns at once with 0 while the child runs, which lets the loop check the deadline.
    // Getting the pid back also frees the child's process entry.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return {status, killed, 0};
    if (done < 0 && errno != EINTR) return {0, killed, errno};
    if (!killed && steadyNow() >= deadline) {
      ::kill(pid, SIGKILL);
      // Set so that the signal is sent once; the loop then goes on until waitpid collects the dead
      // child.
      killed = true;
      continue;
    }
    // A pidfd turns readable when the process exits, so poll wakes right then. Without one
    // (pidfd_open failed and gave -1) the loop checks every 5 ms.
    if (pidFd >= 0) {
      pollfd fd{pidFd, POLLIN, 0};
      ::poll(&fd, 1, killed ? 100 : msLeft(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

class LinuxCommandRunner final : public CommandRunner {
 public:
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options) override {
    SteadyTime deadline = steadyNow() + options.deadline;
    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the copies that dup2 makes on 1 and 2
    // lack the flag and stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(commandError(program, args, ::strerror(errno), ""));
    FdCloser readEnd(pipeFds[0]);
    FdCloser writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    if (options.captureStderr) {
      posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and an empty mask, whatever
    // this process changed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // Two more than args: the program name in front and the null pointer that ends the list.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
      std::string reason = spawned == ENOENT
                               ? fmt::format("exec: \"{}\": executable file not found in $PATH", program)
                               : fmt::format("exec: \"{}\": {}", program, ::strerror(spawned));
      return fail(commandError(program, args, reason, ""));
    }
    // The parent's copy must go before reading: a pipe reports its end only when no write end is
    // open anywhere.
    writeEnd.reset();
    FdCloser pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::string output;
    bool cut = false;
    bool timedOut = false;
    char chunk[4096];
    while (true) {
      pollfd fd{readEnd.get(), POLLIN, 0};
      int ready = ::poll(&fd, 1, msLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && steadyNow() >= deadline) {
        timedOut = true;
        break;
      }
      if (ready < 0) break;
      ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
      if (got > 0) {
        // Room left under the limit: with a limit of 10 and 8 bytes held, a read of 5 leaves room
        // for 2, so 2 are appended and cut is set. Reading goes on with room 0, because a child
        // facing a full pipe would block and never exit.
        const size_t room = options.outputLimit - std::min(options.outputLimit, output.size());
        if (static_cast<size_t>(got) > room) cut = true;
        output.append(chunk, std::min(room, static_cast<size_t>(got)));
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of output
    }
    if (cut) output += kOutputCutMark;
    // The same deadline covers reading and waiting. A child that closed its output but still runs
    // gets the remaining time; after a timeout it is killed at once.
    Reaped reaped = reap(pid, pidFd.get(), deadline, timedOut);
    // Checked before the status, so a run that hit the deadline is reported as killed whatever
    // status the child left.
    if (reaped.killed) return fail(commandError(program, args, "signal: killed", output));
    if (reaped.waitError != 0) {
      return fail(commandError(program, args, fmt::format("wait: {}", ::strerror(reaped.waitError)), output));
    }
    int status = reaped.status;
    // Only a normal exit with code 0 is a success; other endings become an error that carries the
    // output read so far.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
    std::string failure = WIFSIGNALED(status) ? fmt::format("signal: {}", toLowerAscii(::strsignal(WTERMSIG(status))))
                                              : fmt::format("exit status {}", WEXITSTATUS(status));
    return fail(commandError(program, args, failure, output));
  }
};

}  // namespace

CommandRunner& systemCommandRunner() {
  // Built on the first call, which C++ makes thread-safe. The runner has no fields, so callers can
  // share it.
  static LinuxCommandRunner runner;
  return runner;
}

}  // namespace korvane
