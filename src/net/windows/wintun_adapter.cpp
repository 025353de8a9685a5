/*
 * Walks the fixed adapter names until a driver call gives a nonzero handle, and turns the last
 * error into text for the user. createAdapter reaches the driver through the functions passed in;
 * describeWintunError supplies the message when no name worked.
 */
#include "net/windows/wintun_adapter.h"

#include <fmt/format.h>

#include "net/tun_setup.h"

namespace korvane {

std::string describeWintunError(uint32_t code) {
  switch (code) {
    case kWinErrorAccessDenied:
      return "Windows refused the virtual adapter (error 5: access denied).\nRun korvane.exe as administrator. If you "
             "already did, reboot once (an earlier wintun update only takes effect after a restart) and check that "
             "antivirus is not blocking driver installation.";
    case kWinErrorAlreadyExists:
      return "an old KorVane adapter is still registered (error 183). Remove it in Device Manager or reboot, then "
             "connect again.";
    case kWinErrorDriverBlocked:
      return "Windows blocked the wintun driver (error 577). Check Core isolation / memory integrity settings and "
             "antivirus, then reboot.";
    case kWinErrorNotFound:
      return "the wintun driver is not installed (error 1168). Reboot Windows once.";
    default:
      return fmt::format("cannot create the virtual adapter (win32 error {})", code);
  }
}

Result<CreatedAdapter> createAdapter(const WintunAdapterCalls& calls) {
  uint32_t lastCode = 0;
  for (std::string_view name : kTunnelNames) {
    AdapterAttempt created = calls.create(name);
    if (created.handle != 0) return CreatedAdapter{created.handle, std::string(name)};
    lastCode = created.error;
    // The error of a failed open is dropped: the code kept is that of the second create, so if
    // that one gives 5, the check below still ends the loop.
    if (lastCode == kWinErrorAlreadyExists) {
      AdapterAttempt opened = calls.open(name);
      if (opened.handle != 0) return CreatedAdapter{opened.handle, std::string(name)};
      AdapterAttempt again = calls.create(name);
      if (again.handle != 0) return CreatedAdapter{again.handle, std::string(name)};
      lastCode = again.error;
    }
    // Stopping here keeps code 5 for the message; a later name's error would otherwise replace it.
    if (lastCode == kWinErrorAccessDenied) break;
  }
  return fail(describeWintunError(lastCode));
}

}  // namespace korvane
