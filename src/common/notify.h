// Error message boxes. The composition root installs the platform's MessageBox;
// tests install a recording fake. Without one, notifyError writes to stderr.
#pragma once

#include <memory>
#include <string>

namespace korvane {

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  // Shows a modal error box and returns when the user dismisses it. Must be
  // safe to call from any thread; blocks only the caller.
  virtual void showError(const std::string& title, const std::string& text) = 0;
};

// Installs the process-wide message box (nullptr restores the stderr fallback).
void setMessageBox(std::shared_ptr<MessageBox> box);

void notifyError(const std::string& title, const std::string& text);

}  // namespace korvane
