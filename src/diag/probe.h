// -probe and -loop: test a bonding server over the links given by -paths,
// without the tunnel device, the dashboard or a log file. Both print to
// standard output only and return the process exit code: 0 pass, 1 failure,
// 2 usage error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// The command-line values both modes take.
struct diagTarget {
  std::string server;
  int64_t port = 47823;
  std::string psk;
  int64_t slot = 2;
  std::string paths;  // the raw -paths text
};

// The current Unix time in nanoseconds; seeds lastPong of the links built here.
int64_t nowStamp();

// Handshake, version report, MTU search (1460 down to 1220 in 40-byte steps)
// and a line per link; 0 when every link is alive at the end.
int runProbe(const diagTarget& target, std::FILE* out = stdout);

// Sends `count` synthetic UDP packets through a session against a server in
// echo mode and counts what comes back; `dropEvery` drops every n-th returning
// data datagram, `fec` is the FEC setting text ("10:1", "8:2", "off").
int runLoop(const diagTarget& target, int64_t count, int64_t dropEvery, const std::string& fec,
            std::FILE* out = stdout);

// Loop test packet k: IPv4/UDP, 60 + (17 k mod 700) bytes, from 10.77.0.<slot>
// to 93.184.216.(k mod 251), source port 0x30 (k + 1000 mod 256), destination
// port 53, payload bytes (k + j) mod 256 with k in its first four bytes.
void buildLoopPacket(uint32_t k, uint8_t slot, std::vector<uint8_t>& out);

// The packet number an echoed loop packet carries (bytes 28..31), or -1 for a
// packet shorter than 32 bytes.
int64_t loopPacketNumber(std::span<const uint8_t> packet);

// The minimum number of packets that must return: count, less every
// dropEvery-th when dropEvery >= 1.
int64_t loopMinimum(int64_t count, int64_t dropEvery);

}  // namespace korvane
