// Opening an address in the user's browser (the update page).
#pragma once

#include <string>

namespace korvane {

// Whether `url` is an http:// or https:// address (scheme in any case). Only
// such addresses are handed to the system's URL handler: the update address
// comes from the server, and a file path or another scheme there could start
// a program instead of showing a page.
bool isWebAddress(const std::string& url);

// Opens `url` with the system's URL handler without waiting for it; does
// nothing for an empty address and refuses (with a log line) anything that is
// not a web address.
void openURL(const std::string& url);

}  // namespace korvane
