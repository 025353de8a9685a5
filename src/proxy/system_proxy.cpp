/*
 * Stands in for a desktop with no proxy setting: every switch fails, and switching on with an
 * empty address reports that error first.
 */
#include "proxy/system_proxy.h"

namespace korvane {

const Error& errSystemProxyUnsupported() {
  static const Error error("system proxy: this desktop has no proxy setting that can be switched (gsettings not found); set the proxy 127.0.0.1 in each application instead");
  return error;
}

Result<void> unsupportedSystemProxy::setSystemProxy(const std::string& address, bool on) {
  if (on && address.empty()) return fail("proxy address is empty");
  return fail(errSystemProxyUnsupported());
}

}  // namespace korvane
