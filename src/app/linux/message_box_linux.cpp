/*
 * Shows error messages on Linux through whichever dialog program works, with stderr as the record
 * that needs no screen. showError prints first, then tries zenity and after it kdialog, each
 * through runDialog, which blocks until the dialog is closed.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/platform.h"

extern char** environ;

namespace korvane {

namespace {

bool hasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// Runs a dialog program without a shell and waits for it; false when it could
// not be started or failed.
bool runDialog(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  // The cast only satisfies the char* const[] parameter; posix_spawnp does not modify the strings.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Exit code 127 is how a spawned child reports that the program could not be run. Other codes
  // count as shown: zenity exits with 1 when its window is closed, and that must not bring up a
  // second dialog.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

class LinuxMessageBox final : public MessageBox {
 public:
  void showError(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
    if (!hasDisplay()) return;
    // Without --no-markup, zenity would read characters such as < and & in the text as Pango
    // markup.
    if (runDialog({"zenity", "--error", "--no-markup", "--title", title, "--text", text})) return;
    runDialog({"kdialog", "--title", title, "--error", text});
  }
};

}  // namespace

std::shared_ptr<MessageBox> makePlatformMessageBox() { return std::make_shared<LinuxMessageBox>(); }

}  // namespace korvane
