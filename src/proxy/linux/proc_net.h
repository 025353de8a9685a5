// Readers of the /proc texts behind the Linux connection table: the socket
// tables of /proc/net (tcp, udp and their IPv6 twins), the socket links of
// /proc/<pid>/fd and the start time in /proc/<pid>/stat. Pure functions over
// text; the file access is in proc_conn_table.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane {

// One row of a /proc/net socket table: the local port and the socket's inode.
struct procSocket {
  uint16_t localPort = 0;
  uint64_t inode = 0;

  bool operator==(const procSocket&) const = default;
};

// The rows of /proc/net/tcp or /proc/net/udp (ipv6 false) or of tcp6/udp6
// (ipv6 true). From the IPv6 tables only sockets that can carry IPv4 are
// kept: those bound to an IPv4-mapped address (::ffff:a.b.c.d) and those bound
// to the unspecified address (dual-stack unless the program asked for IPv6
// only, which the table does not show). Rows without an inode (sockets in
// TIME_WAIT, owned by no process) are left out, as are malformed lines.
std::vector<procSocket> parseProcNetTable(std::string_view text, bool ipv6);

// The inode of a descriptor link "socket:[12345]", or nothing for any other
// link text.
std::optional<uint64_t> socketInode(std::string_view link);

// The start time (field 22, clock ticks since boot) of a /proc/<pid>/stat
// text; the command name in parentheses may hold spaces and parentheses.
std::optional<uint64_t> statStartTime(std::string_view stat);

}  // namespace korvane
