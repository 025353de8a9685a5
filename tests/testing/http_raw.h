// A bare HTTP/1.1 exchange over loopback TCP, so a test controls every byte of
// the request (Host header present, absent or odd; any method) and sees every
// header line of the reply, duplicates included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace korvane::testing {

struct rawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of header `name` (any case), in order.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (equalFoldAscii(key, name)) out.push_back(value);
    }
    return out;
  }
  std::string header(const std::string& name) const {
    auto all = values(name);
    return all.empty() ? std::string() : all.front();
  }
};

// A TCP connection to 127.0.0.1:`port`, or -1 when nothing accepts it.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as is and reads the reply until the server closes the
// connection (the request should say "Connection: close"), at most 10 s.
inline rawReply httpExchange(int port, const std::string& request) {
  rawReply reply;
  const int fd = connectLoopback(port);
  if (fd < 0) return reply;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);

  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  reply.body = raw.substr(headEnd + 4);
  const auto lines = splitString(raw.substr(0, headEnd), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (i == 0) {
      // "HTTP/1.1 200 OK"
      if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    reply.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
  }
  return reply;
}

struct rawRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string host;  // empty: no Host header at all
  std::string key;   // empty: no key header
  std::string body;
  std::string keyHeader = "X-Korvane-Key";

  std::string text() const {
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) out += "Host: " + host + "\r\n";
    if (!key.empty()) out += keyHeader + ": " + key + "\r\n";
    if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + body;
    return out;
  }
};

}  // namespace korvane::testing
