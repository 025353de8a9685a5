/*
 * Prepares the links for the two diagnostic modes: it checks the target, opens one UDP socket per
 * adapter address and runs a single handshake over all of them. The result holds either the links
 * with code 0, or no links with code 2 for missing arguments and 1 for a failed step. Once sockets
 * may be open, the error paths close them before returning.
 */
#include "diag/diag_links.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "net/udp_socket.h"

namespace korvane {

namespace {

constexpr const char* kProbeUsage =
    "usage: korvane -probe -server IP -psk KEY -paths IP1,IP2 [ -port 47823 -slot 2 ]";
constexpr const char* kLoopUsage = "usage: korvane -loop 200 -server IP -psk KEY -paths IP1,IP2";

void printLine(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  // Flushing after each line makes progress visible at once, even when the output is a buffered
  // pipe or file.
  std::fflush(out);
}

void closeAll(const std::vector<std::shared_ptr<pathState>>& paths) {
  for (const auto& link : paths) link->closeConn();
}

}  // namespace

int64_t nowStamp() { return unixNanos(); }

std::vector<std::string> diagPathEntries(const std::string& paths) {
  std::vector<std::string> out;
  for (const std::string& piece : splitString(paths, ',')) {
    std::string_view entry = trimSpace(piece);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

diagSetup setUpDiagLinks(diagMode mode, const diagTarget& target, std::FILE* out) {
  const bool probe = mode == diagMode::probe;
  if (target.server.empty() || target.psk.empty()) {
    printLine(out, probe ? kProbeUsage : kLoopUsage);
    return {std::nullopt, 2};
  }
  auto server = resolveUdpAddress(fmt::format("{}:{}", target.server, target.port));
  if (!server) {
    printLine(out, fmt::format("invalid server address: {}", server.error()));
    return {std::nullopt, 1};
  }
  const std::vector<std::string> entries = diagPathEntries(target.paths);
  if (probe && entries.empty()) {
    printLine(out, "at least one adapter IP via -paths");
    return {std::nullopt, 2};
  }

  diagLinks links;
  // The cast keeps the low eight bits, so slot 258 would become 2.
  links.slot = static_cast<uint8_t>(target.slot);
  for (size_t j = 0; j < entries.size(); ++j) {
    const std::string& ip = entries[j];
    // Port 0 lets the system pick a free local port, while the address ties the socket to that
    // adapter's IP.
    auto local = resolveUdpAddress(ip + ":0");
    if (!local) {
      printLine(out, probe ? fmt::format("invalid adapter IP: {} {}", ip, local.error())
                           : fmt::format("invalid adapter IP: {}", local.error()));
      closeAll(links.paths);
      return {std::nullopt, 1};
    }
    UdpSocketOptions options;
    options.local = *local;
    options.remote = *server;
    auto socket = openUdpSocket(options);
    if (!socket) {
      printLine(out, probe ? fmt::format("cannot open link {} {}", ip, socket.error())
                           : fmt::format("cannot open link: {}", socket.error()));
      closeAll(links.paths);
      return {std::nullopt, 1};
    }
    auto link = std::make_shared<pathState>();
    link->ID = static_cast<int64_t>(j);
    link->Name = ip;
    link->LocalIP = ip;
    link->Kind = "lan";
    link->Enabled = true;
    link->started.store(true);
    link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
    // No pong has arrived yet; the current time gives the link a fresh starting point instead of a
    // zero stamp.
    link->lastPong.store(nowStamp());
    links.paths.push_back(std::move(link));
  }

  // These pointers are only borrowed: links.paths owns the objects and has to keep them until the
  // handshake returns.
  std::vector<pathState*> raw;
  for (const auto& link : links.paths) raw.push_back(link.get());
  auto hs = clientHandshake(raw, authKeyFromPsk(target.psk), links.slot);
  if (!hs) {
    printLine(out, fmt::format("HANDSHAKE FAILED: {}", hs.error()));
    closeAll(links.paths);
    return {std::nullopt, 1};
  }
  links.hs = std::move(hs->hs);
  return {std::move(links), 0};
}

}  // namespace korvane
