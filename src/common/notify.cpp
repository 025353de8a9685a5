/*
 * Sends error messages to the installed message box, or to stderr without one.
 */
#include "common/notify.h"

#include <cstdio>
#include <mutex>

namespace korvane {

namespace {
std::mutex gBoxMutex;
std::shared_ptr<MessageBox> gBox;  // guarded by gBoxMutex
}  // namespace

void setMessageBox(std::shared_ptr<MessageBox> box) {
  std::lock_guard lock(gBoxMutex);
  gBox = std::move(box);
}

void notifyError(const std::string& title, const std::string& text) {
  std::shared_ptr<MessageBox> box;
  {
    std::lock_guard lock(gBoxMutex);
    // The copy keeps the box alive if it is replaced meanwhile, and lets showError block without
    // holding the mutex.
    box = gBox;
  }
  if (box) {
    box->showError(title, text);
    return;
  }
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

}  // namespace korvane
