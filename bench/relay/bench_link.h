// A client link for the relay benchmarks: a UDP socket on a loopback address
// toward the relay, as a started, enabled pathState a session can use.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "bond/path_state.h"
#include "net/udp_socket.h"

namespace korvane {

// Null (with the reason on stderr) when the socket cannot be opened.
inline std::shared_ptr<pathState> openBenchLink(const std::string& localIp, const UdpAddress& relay, int index) {
  UdpSocketOptions options;
  options.local = *UdpAddress::fromIp(localIp, 0);
  options.remote = relay;
  auto socket = openUdpSocket(options);
  if (!socket) {
    std::fprintf(stderr, "open %s: %s\n", localIp.c_str(), socket.error().text().c_str());
    return nullptr;
  }
  auto link = std::make_shared<pathState>();
  link->ID = index;
  link->Name = "bench-" + std::to_string(index);
  link->Kind = "lan";
  link->LocalIP = localIp;
  link->Enabled = true;
  link->started.store(true);
  link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
  return link;
}

}  // namespace korvane
