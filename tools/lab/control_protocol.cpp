/*
 * Turns a line of text into a checked request, and applies a set request to a list of shapes.
 * Parsing goes from cheap checks on length and characters to the words, then the link number and
 * the assignments. Applying works on a copy that replaces the caller's list only after every
 * change has succeeded.
 */
#include "control_protocol.h"

#include "common/strings.h"

namespace korvane::lab {

namespace {

// Runs of spaces and tabs count as one separator, so no empty words come out: "set  1" gives two.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<ControlRequest> parseControlRequest(std::string_view line, int links) {
  // Checked before trimming, so a line ending and surrounding blanks count towards the limit.
  if (line.size() > kMaxControlLine) return fail("request too long");
  line = trimSpace(line);
  for (char c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and wrongly
    // match. Tabs pass because words() splits on them.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail("control character in request");
  }
  auto parts = words(line);
  if (parts.empty()) return fail("empty request");
  ControlRequest request;
  if (parts[0] == "ping" || parts[0] == "status") {
    if (parts.size() != 1) return failf("{} takes no arguments", parts[0]);
    request.kind = parts[0] == "ping" ? ControlRequest::Kind::kPing : ControlRequest::Kind::kStatus;
    return request;
  }
  if (parts[0] != "set") return failf("unknown request \"{}\"", parts[0]);
  if (parts.size() < 3) return fail("usage: set <link|all> key=value ...");
  request.kind = ControlRequest::Kind::kSet;
  if (parts[1] == "all") {
    request.link = 0;
  } else {
    long long n = 0;
    // The range is checked before narrowing to int. With three links, "0" and "4" are both
    // refused, so 0 can only come from "all".
    if (!parseInt64(parts[1], n) || n < 1 || n > links) {
      return failf("no link \"{}\" (links are 1 to {}, or all)", parts[1], links);
    }
    request.link = static_cast<int>(n);
  }
  request.assignments.assign(parts.begin() + 2, parts.end());
  // Validate the assignments now so a bad request is refused as a whole.
  LinkShape probe;
  if (auto ok = applyAssignments(probe, request.assignments); !ok) return fail(ok.error());
  return request;
}

Result<void> applySetRequest(const ControlRequest& request, std::vector<LinkShape>& shapes) {
  if (request.kind != ControlRequest::Kind::kSet) return fail("not a set request");
  if (request.link < 0 || request.link > static_cast<int>(shapes.size())) {
    return failf("no link {}", request.link);
  }
  std::vector<LinkShape> next = shapes;
  for (size_t i = 0; i < next.size(); ++i) {
    // Links count from 1 and the vector from 0: link 2 changes next[1], while 0 lets every shape
    // through.
    if (request.link != 0 && static_cast<int>(i) + 1 != request.link) continue;
    if (auto ok = applyAssignments(next[i], request.assignments); !ok) return ok;
  }
  shapes = std::move(next);
  return {};
}

}  // namespace korvane::lab
