/*
 * Turns raw text into ports, inodes and start times by cutting it into views and parsing the
 * numbers in them. Table rows and stat text go through one field splitter that eats its input from
 * the front, so fields must be taken in order. Every number passes one strict parser, which
 * refuses a partly numeric field. A bad table row costs only that row, while a bad link or stat
 * text yields no value.
 */
#include "proxy/linux/proc_net.h"

#include <charconv>

namespace korvane {

namespace {

// Cuts the next blank-separated field off the front of line; an empty result means none is left.
std::string_view nextField(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  size_t end = line.find_first_of(" \t", start);
  if (end == std::string_view::npos) end = line.size();
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// Succeeds only when the number fills the whole text: "12x", a 0x prefix and a value too large for
// T all fail.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// An IPv6 table address is four 32-bit words, each printed in host byte
// order. The IPv4-mapped form has words 0, 0, 0xffff (network order), addr.
bool carriesIPv4(std::string_view address) {
  if (address.size() != 32) return false;
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) {
    if (!parseNumber(address.substr(static_cast<size_t>(i) * 8, 8), words[i], 16)) return false;
  }
  if (words[0] != 0 || words[1] != 0) return false;
  // The bytes 00 00 ff ff read as one host-order number, hence a value for each byte order.
  constexpr uint32_t kMappedWord = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0xffff0000u : 0x0000ffffu;
  if (words[2] == kMappedWord) return true;
  // The unspecified address; ::1 fails here because its last word is not zero.
  return words[2] == 0 && words[3] == 0;
}

}  // namespace

std::vector<procSocket> parseProcNetTable(std::string_view text, bool ipv6) {
  std::vector<procSocket> rows;
  bool header = true;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view fields[10];
    bool complete = true;
    for (auto& field : fields) {
      field = nextField(line);
      if (field.empty()) complete = false;
    }
    if (!complete) continue;
    const std::string_view local = fields[1];
    const size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view address = local.substr(0, colon);
    // An IPv4 address is one word of 8 hex digits: 0100007F:1F90 passes and gives port 8080.
    if (ipv6 ? !carriesIPv4(address) : address.size() != 8) continue;
    uint16_t port = 0;
    uint64_t inode = 0;
    if (!parseNumber(local.substr(colon + 1), port, 16)) continue;
    if (!parseNumber(fields[9], inode, 10) || inode == 0) continue;
    rows.push_back(procSocket{port, inode});
  }
  return rows;
}

std::optional<uint64_t> socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  // At least one character must stand between the brackets, so the shortest link accepted has 10.
  if (link.size() <= kPrefix.size() + 1 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return std::nullopt;
  }
  uint64_t inode = 0;
  if (!parseNumber(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), inode, 10)) return std::nullopt;
  return inode;
}

std::optional<uint64_t> statStartTime(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the command: state (field 3) ... starttime (field 22).
  std::string_view field;
  // Twenty fields are read, and the last one stays in field.
  for (int i = 3; i <= 22; ++i) {
    field = nextField(rest);
    if (field.empty()) return std::nullopt;
  }
  uint64_t start = 0;
  if (!parseNumber(field, start, 10)) return std::nullopt;
  return start;
}

}  // namespace korvane
