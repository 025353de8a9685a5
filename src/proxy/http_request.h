// The HTTP/1.x proxy requests the local proxy serves: CONNECT tunnels and
// plain "http://" requests in absolute form. A pure parser over the bytes
// received so far; the connection task feeds it its buffer until it decides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The request line and headers together may not exceed this many bytes; a
// client that sends more is answered with the bad-request reply. Browsers
// send heads of a few KiB, large cookie sets stay well below this.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

inline constexpr std::string_view kHttpBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kHttpTunnelReady = "HTTP/1.1 200 Connection Established\r\n\r\n";

struct httpRequest {
  enum class kind {
    needMore,     // the head is not complete yet
    badRequest,   // answer kHttpBadRequest and close
    headTooLarge, // more than the limit without a complete head; answered as badRequest
    connect,      // tunnel to `target`
    forward,      // dial `target`, send `head`, then relay
  };
  kind what = kind::needMore;
  size_t consumed = 0;  // bytes of the input the head took (connect, forward)
  std::string target;   // "host:port"
  std::string head;     // forward: the rewritten head to send to the target
};

// Parses the head at the start of `bytes`. The request line is decided as soon
// as it is complete (fewer than two fields is a bad request); the head ends at
// the first later line that is empty after trimming.
//
// A forwarded head carries the method, the URL's request target and the
// version (HTTP/1.1 when the line had none), the client's header lines in
// their order without Proxy-Connection, Connection and Keep-Alive, and one
// "Connection: close" line: everything the client sends after this head goes
// to the same target, so the origin must end the exchange after one answer
// and the client opens a new connection (with the right host) for its next
// request.
httpRequest parseHttpRequest(std::string_view bytes, size_t limit = kMaxRequestHead);

struct absoluteHttpUrl {
  std::string host;           // host or host:port, as written (no user info)
  std::string requestTarget;  // escaped path ("/" when empty), "?" and the query when present
};

// An absolute "http://" URL (scheme in any case) with a non-empty host, or
// nullopt for any other text, a malformed escape, a control character or a
// port that is not a number.
std::optional<absoluteHttpUrl> parseAbsoluteHttpUrl(std::string_view url);

}  // namespace korvane
