// The metrics endpoint on arbitrary request heads: every head gets one
// well-formed status line and a Content-Length that matches the body, and
// only a read of /metrics renders the counters. Also the -metrics address
// parser: whatever it accepts without the opt-in is loopback.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/linux/metrics_server.h"
#include "relay/metrics_address.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  bool rendered = false;
  const std::string reply = metricsReply(head, [&] {
    rendered = true;
    return std::string("korvane_relay_sessions 0\n");
  });
  if (!reply.starts_with("HTTP/1.1 ")) std::abort();
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  const bool ok = reply.starts_with("HTTP/1.1 200 ");
  if (rendered != ok) std::abort();
  const size_t length = reply.find("Content-Length: ");
  if (length == std::string::npos || length > end) std::abort();
  const size_t declared = std::strtoul(reply.c_str() + length + 16, nullptr, 10);
  const size_t body = reply.size() - end - 4;
  if (body != declared && !(body == 0 && head.starts_with("HEAD "))) std::abort();

  if (auto at = parseMetricsAddress(head, false); at && at->ip[0] != 127) std::abort();
  return 0;
}
