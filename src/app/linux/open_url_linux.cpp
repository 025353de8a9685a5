/*
 * Hands a web address to xdg-open without a shell and leaves a background task to collect the
 * child's exit status, so that no zombie process remains.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "app/open_url.h"
#include "common/log.h"
#include "common/task.h"

extern char** environ;

namespace korvane {

void openURL(const std::string& url) {
  if (url.empty()) return;
  if (!isWebAddress(url)) {
    writeLogf("refusing to open a non-web address: {}", url);
    return;
  }
  std::string program = "xdg-open";
  // argv needs writable char pointers, hence the local copies; they have to last only until
  // posix_spawnp returns.
  std::string address = url;
  std::vector<char*> argv{program.data(), address.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
    writeLogf("could not start xdg-open for {}", url);
    return;
  }
  // Reaped in the background: the caller does not wait for the browser.
  safeGo("open-url-wait", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  });
}

}  // namespace korvane
