#include "dashboard/link_target.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <optional>

#include "common/strings.h"

namespace korvane {

namespace {

constexpr size_t kMaxTargetBytes = 300;
constexpr const char* kErrEnterOne = "enter one hostname, IP address, or HTTP(S) URL";
constexpr const char* kErrUrl = "use an HTTP(S) URL without embedded credentials";
constexpr const char* kErrExplicitPort = "use hostname:port for a target with an explicit port";
constexpr const char* kErrHostPort = "invalid hostname or TCP port";

bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct hostPort {
  std::string host;
  std::string port;
};

// The host of an address as the usual URL rules read it: letters, digits
// and the few marks a host may hold; percent escapes only for bytes beyond
// ASCII (and "%25" for the percent sign itself). Nothing for anything else.
std::optional<std::string> urlHostName(std::string_view text) {
  constexpr std::string_view kMarks = "-._~!$&'()*+,;=:<>\"";
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      const int byte = high * 16 + low;
      if (byte < 0x80 && byte != '%') return std::nullopt;
      out += static_cast<char>(byte);
      i += 2;
      continue;
    }
    if (c < 0x80 && !std::isalnum(c) && kMarks.find(static_cast<char>(c)) == std::string_view::npos) {
      return std::nullopt;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// An http or https address: its host (without brackets) and port (explicit,
// else the scheme's). Nothing for anything else, including an address that
// names a user.
std::optional<hostPort> parseWebAddress(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = toLowerAscii(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t last = authority.rfind(':'); last != std::string_view::npos) {
    host = authority.substr(0, last);
    port = authority.substr(last + 1);
  }
  if (!allDigits(port)) return std::nullopt;
  auto name = urlHostName(host);
  if (!name || name->empty()) return std::nullopt;
  return hostPort{std::move(*name), port.empty() ? (scheme == "http" ? "80" : "443") : std::string(port)};
}

// The standard host:port split: a bracketed host holds the colons of an IPv6
// address, an unbracketed one holds none.
std::optional<hostPort> splitHostPort(std::string_view text) {
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t hostStart = 0;
  size_t afterHost = 0;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != last) return std::nullopt;
    host = text.substr(1, close - 1);
    hostStart = 1;
    afterHost = close + 1;
  } else {
    host = text.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.substr(hostStart).find('[') != std::string_view::npos) return std::nullopt;
  if (text.substr(afterHost).find(']') != std::string_view::npos) return std::nullopt;
  return hostPort{std::string(host), std::string(text.substr(last + 1))};
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run
// of two or more zero groups (the first of equal runs) as "::". Unlike the C
// library's form, an address in ::/96 is not written with a dotted tail.
std::string ipv6Text(const in6_addr& address) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

// The canonical text of an IP address (an IPv4-mapped IPv6 address as IPv4),
// or nothing.
std::optional<std::string> canonicalIP(const std::string& text) {
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return std::string(out);
  }
  return ipv6Text(v6);
}

std::string_view trimBrackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> parseLinkTestTarget(std::string_view input) {
  const std::string_view text = trimSpace(input);
  if (text.empty() || text.size() > kMaxTargetBytes || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(kErrEnterOne);
  }

  hostPort target;
  if (text.find("://") != std::string_view::npos) {
    auto web = parseWebAddress(text);
    if (!web) return fail(kErrUrl);
    target = std::move(*web);
  } else if (auto split = splitHostPort(text)) {
    target = std::move(*split);
  } else if (auto ip = canonicalIP(std::string(trimBrackets(text)))) {
    target = {std::move(*ip), "443"};
  } else if (text.find(':') != std::string_view::npos) {
    return fail(kErrExplicitPort);
  } else {
    target = {std::string(text), "443"};
  }

  // Leading zeros are allowed; more than five significant digits never fit.
  std::string_view digits = target.port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  long long port = 0;
  if (target.port.empty() || !allDigits(target.port) || digits.size() > 5 || !parseInt64(digits, port) || port < 1 ||
      port > 65535 || target.host.empty() || target.host.find_first_of(" /\\") != std::string::npos) {
    return fail(kErrHostPort);
  }
  const std::string portText = std::to_string(port);
  if (target.host.find(':') != std::string::npos) return "[" + target.host + "]:" + portText;
  return target.host + ":" + portText;
}

}  // namespace korvane
