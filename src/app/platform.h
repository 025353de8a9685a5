// Platform services of the desktop client that only the composition root uses.
#pragma once

#include <memory>

#include "common/notify.h"

namespace korvane {

// The platform's error dialog: on Linux zenity or kdialog when a display is
// present, and always the text on standard error.
std::shared_ptr<MessageBox> makePlatformMessageBox();

}  // namespace korvane
