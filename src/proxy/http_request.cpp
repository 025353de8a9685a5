/*
 * Turns the first bytes of a client connection into a decision: wait for more, refuse, open a
 * tunnel, or forward with a rewritten head. The parser keeps nothing between calls and starts
 * again from the first byte each time, so the caller must pass the whole buffer until a decision
 * comes. Header lines are collected before the method is looked at; only a forward request then
 * has its URL split and its head rebuilt.
 */
#include "proxy/http_request.h"

#include <vector>

#include "common/strings.h"

namespace korvane {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits on runs of white space and never yields an empty field, so repeated blanks or the line's
// trailing CR LF do not add fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFoldAscii(text.substr(0, prefix.size()), prefix);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters that may stand unescaped in a path as sent on the wire.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@[]/%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: "%41" passes, while "%4" and "%zz" fail.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
  }
  return true;
}

// '%' counts as safe, so escapes already present pass through unchanged: "/a%20b c" becomes
// "/a%20b%20c". The caller has checked them with validEscapes.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (pathSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Host part checks: a bracketed literal may be followed by ":port", any other
// host by an optional ":port"; the port is digits only.
bool validHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && isDigits(rest.substr(1));
  }
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return true;
  if (colon == 0) return false;
  // An empty port passes, since isDigits is true for no characters; a host such as "example.org:"
  // keeps its colon.
  return isDigits(host.substr(colon + 1));
}

bool removedHeader(std::string_view line) {
  return startsWithFold(line, "proxy-connection:") || startsWithFold(line, "connection:") ||
         startsWithFold(line, "keep-alive:");
}

}  // namespace

std::optional<absoluteHttpUrl> parseAbsoluteHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!startsWithFold(url, kScheme)) return std::nullopt;
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  // A fragment is for the client alone and is not sent to a server.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view afterAuthority = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!validHost(authority) || !validEscapes(authority)) return std::nullopt;

  std::string_view path = afterAuthority;
  std::string_view query;
  if (const size_t q = afterAuthority.find('?'); q != std::string_view::npos) {
    path = afterAuthority.substr(0, q);
    query = afterAuthority.substr(q + 1);
  }
  if (!validEscapes(path)) return std::nullopt;

  absoluteHttpUrl out;
  out.host.assign(authority);
  out.requestTarget = path.empty() ? "/" : escapePath(path);
  // The query is copied as written, without escaping; a '?' with nothing after it is dropped.
  if (!query.empty()) {
    out.requestTarget += '?';
    out.requestTarget.append(query);
  }
  return out;
}

httpRequest parseHttpRequest(std::string_view bytes, size_t limit) {
  httpRequest out;
  // With no complete head, the number of bytes held decides: below the limit more may come, at the
  // limit the client is refused, so the caller's buffer need not grow further.
  auto incomplete = [&]() {
    out.what = bytes.size() >= limit ? httpRequest::kind::headTooLarge : httpRequest::kind::needMore;
    return out;
  };
  const size_t lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos || lineEnd >= limit) return incomplete();
  const std::vector<std::string_view> request = fields(bytes.substr(0, lineEnd + 1));
  if (request.size() < 2) {
    out.what = httpRequest::kind::badRequest;
    // Only the request line is consumed here, since the headers have not been read.
    out.consumed = lineEnd + 1;
    return out;
  }

  std::string kept;
  size_t pos = lineEnd + 1;
  for (;;) {
    const size_t end = bytes.find('\n', pos);
    // `end` counts from the start of the buffer, so the request line and headers share one limit.
    if (end == std::string_view::npos || end >= limit) return incomplete();
    // Trimming removes the CR as well, so lines ending in a bare LF are accepted too and go out
    // with CR LF.
    const std::string_view line = trimSpace(bytes.substr(pos, end + 1 - pos));
    pos = end + 1;
    if (line.empty()) break;
    // These would contradict the "Connection: close" line added at the end.
    if (removedHeader(line)) continue;
    kept.append(line);
    kept.append("\r\n");
  }
  out.consumed = pos;

  // Checked only after the headers are read, so `consumed` covers the full head and what follows
  // it belongs to the tunnel.
  if (equalFoldAscii(request[0], "CONNECT")) {
    out.what = httpRequest::kind::connect;
    out.target.assign(request[1]);
    if (out.target.find(':') == std::string::npos) out.target += ":443";
    return out;
  }

  auto url = parseAbsoluteHttpUrl(request[1]);
  if (!url) {
    out.what = httpRequest::kind::badRequest;
    return out;
  }
  out.what = httpRequest::kind::forward;
  out.target = url->host;
  // The URL's host may lack a port, but a dial target needs one: "example.org" becomes
  // "example.org:80".
  if (out.target.find(':') == std::string::npos) out.target += ":80";
  out.head.reserve(kept.size() + 64 + url->requestTarget.size());
  out.head.append(request[0]);
  out.head += ' ';
  out.head += url->requestTarget;
  out.head += ' ';
  out.head.append(request.size() >= 3 ? request[2] : std::string_view("HTTP/1.1"));
  out.head += "\r\n";
  out.head += kept;
  out.head += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace korvane
