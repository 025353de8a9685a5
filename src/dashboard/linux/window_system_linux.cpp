// The Linux windowSystem: browsers found on PATH, started in their own session
// (as the desktop user when the client runs elevated: the browser refuses to
// run as root without giving up its sandbox), the profile's owner read from
// the browser's singleton lock, and questions asked through zenity or kdialog.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "common/task.h"
#include "dashboard/window_linux.h"

extern char** environ;

namespace korvane {

namespace {

namespace fs = std::filesystem;

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// The user whose desktop the windows belong to.
struct desktopUser {
  bool switchUser = false;  // the client runs as root for another user
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;
};

// When the client runs as root on behalf of a user (pkexec or sudo), that
// user; otherwise the process's own user.
desktopUser findDesktopUser() {
  desktopUser user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  if (user.uid != 0) return user;
  for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') continue;
    char* end = nullptr;
    const unsigned long uid = std::strtoul(value, &end, 10);
    if (*end != '\0' || uid == 0) continue;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      continue;
    }
    user.switchUser = true;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = pw.pw_name;
    user.home = pw.pw_dir;
    int count = 64;
    user.groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &count) < 0) {
      user.groups.resize(static_cast<size_t>(count));
      ::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &count);
    }
    user.groups.resize(static_cast<size_t>(std::max(count, 0)));
    return user;
  }
  return user;
}

// The environment for a program started for `user`: as ours, but with the
// user's own home, name and runtime folder instead of root's.
std::vector<std::string> environmentFor(const desktopUser& user) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (user.switchUser) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "XDG_CONFIG_HOME" ||
          name == "XDG_DATA_HOME" || name == "XDG_CACHE_HOME" || name == "XDG_RUNTIME_DIR") {
        continue;
      }
    }
    env.push_back(entry);
  }
  if (user.switchUser) {
    env.push_back("HOME=" + user.home);
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (fs::is_directory(runtime)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  }
  return env;
}

std::vector<char*> rawList(std::vector<std::string>& items) {
  std::vector<char*> raw;
  raw.reserve(items.size() + 1);
  for (auto& item : items) raw.push_back(item.data());
  raw.push_back(nullptr);
  return raw;
}

// Starts `argv` (argv[0] an absolute path, or a name searched on PATH) in a
// session of its own, as `user`, without waiting for it.
Result<pid_t> startProgram(std::vector<std::string> argv, const desktopUser& user) {
  std::vector<std::string> env = environmentFor(user);
  if (argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    auto found = findOnPath(argv[0], path != nullptr ? path : "/usr/bin:/bin", executableFile);
    if (!found) return failf("{} not found", argv[0]);
    argv[0] = *found;
  }
  std::vector<char*> args = rawList(argv);
  std::vector<char*> envp = rawList(env);
  if (!user.switchUser) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], nullptr, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return failf("{}: {}", argv[0], std::strerror(rc));
    return pid;
  }
  // Giving up root needs the calls between fork and exec; only
  // async-signal-safe calls happen there. A pipe reports a failed exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return failf("fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();
    if (::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setgid(user.gid) == 0 &&
        ::setuid(user.uid) == 0) {
      if (user.home.empty() || ::chdir(user.home.c_str()) != 0) (void)::chdir("/");
      ::execve(args[0], args.data(), envp.data());
    }
    const int err = errno;
    (void)::write(report[1], &err, sizeof(err));
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(err))) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return failf("{}: {}", argv[0], std::strerror(err));
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Creates `folder` and its parents; when the client runs for another user,
// the folders it creates under that user's home belong to that user.
void makeFolderFor(const fs::path& folder, const desktopUser& user) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (!ec && user.switchUser) (void)::chown(it->c_str(), user.uid, user.gid);
  }
}

class linuxWindowSystem final : public windowSystem {
 public:
  linuxWindowSystem() : user_(findDesktopUser()) {}

  std::vector<std::string> findBrowsers() override {
    // Running as root with no desktop user to run it as, the browser would
    // have to drop its sandbox; the dashboard goes to the URL handler instead.
    if (user_.uid == 0) return {};
    const char* path = std::getenv("PATH");
    std::vector<std::string> found;
    for (std::string_view name : kLinuxBrowsers) {
      if (auto full = findOnPath(name, path != nullptr ? path : "", executableFile)) found.push_back(*full);
    }
    return found;
  }

  std::string profileFolder() override {
    const fs::path folder = profilePath();
    makeFolderFor(folder, user_);
    return folder.string();
  }

  Result<std::shared_ptr<browserProcess>> startBrowser(const std::string& program,
                                                       const std::vector<std::string>& args) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = startProgram(std::move(argv), user_);
    if (!pid) return fail(pid.error());
    return std::make_shared<browserProcess>(*pid);
  }

  void waitBrowser(browserProcess& process) override {
    (void)waitExit(process.pid);
    process.exited.store(true);
  }

  int profileOwner() override { return singletonOwner(profilePath()); }

  void closeBrowser(int pid) override {
    if (pid > 0) ::kill(pid, SIGTERM);
  }

  Result<> openBrowser(const std::string& url) override {
    auto pid = startProgram({"xdg-open", url}, user_);
    if (!pid) return fail(pid.error());
    safeGo("open-url-wait", [pid = *pid] { (void)waitExit(pid); });
    return {};
  }

  closeAnswer ask(const std::string& caption, const std::string& text) override {
    if (!hasDisplay()) return closeAnswer::unavailable;
    // zenity: 0 yes, 1 no (or the window closed); kdialog: 0 yes, 1 no, 2 cancel.
    const std::vector<std::vector<std::string>> dialogs{
        {"zenity", "--question", "--no-markup", "--default-cancel", "--icon-name=dialog-warning",
         "--title", caption, "--text", text},
        {"kdialog", "--title", caption, "--warningyesno", text},
    };
    for (const auto& argv : dialogs) {
      auto pid = startProgram(argv, user_);
      if (!pid) continue;
      const int code = waitExit(*pid);
      if (code == 0) return closeAnswer::yes;
      if (code == 1 || code == 2) return closeAnswer::no;
    }
    return closeAnswer::unavailable;
  }

 private:
  fs::path profilePath() const {
    fs::path root;
    if (user_.switchUser) {
      root = fs::path(user_.home) / ".local" / "share";
    } else if (auto data = userDataRoot()) {
      root = *data;
    } else {
      root = fs::temp_directory_path();
    }
    return root / "Korvane" / "jendela";
  }

  const desktopUser user_;
};

}  // namespace

int singletonOwner(const std::filesystem::path& profile) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile / "SingletonLock", ec);
  if (ec) return 0;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return 0;
  const auto owner = parseSingletonLock(target.string(), host);
  if (owner == 0) return 0;
  if (::kill(owner, 0) == 0 || errno == EPERM) return owner;
  return 0;
}

std::shared_ptr<windowSystem> makeLinuxWindowSystem() { return std::make_shared<linuxWindowSystem>(); }

}  // namespace korvane
