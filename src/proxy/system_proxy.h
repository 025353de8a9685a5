// The desktop's proxy setting: switched on to point every application at the
// local proxy, switched off to put back what the user had before. On Linux
// the GNOME proxy settings through gsettings (linux/gsettings_proxy.cpp); the
// Windows registry values are built by windows/internet_settings.h.
#pragma once

#include <string>

#include "common/error.h"

namespace korvane {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // On: points the desktop at `address` ("127.0.0.1:port"); an empty address
  // fails with "proxy address is empty" and changes nothing. Off: restores
  // the settings found at switch-on. Calls are serialised by the caller.
  virtual Result<void> setSystemProxy(const std::string& address, bool on) = 0;
};

// Returned (possibly wrapped) when this desktop has no proxy setting to switch.
const Error& errSystemProxyUnsupported();

// A desktop without a proxy setting: every switch fails with errSystemProxyUnsupported.
class unsupportedSystemProxy : public SystemProxy {
 public:
  Result<void> setSystemProxy(const std::string& address, bool on) override;
};

}  // namespace korvane
