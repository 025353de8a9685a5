/*
 * Turns a Config into JSON text and back, with a streaming encoder and a table-driven decoder.
 * Encoding pushes fields through Writer, which tracks commas and indentation. Decoding runs in
 * stages: the text is made valid UTF-8, the JSON library's event parser feeds TreeBuilder, and the
 * resulting Node tree is matched against tables of Field entries that store values into the
 * record. Key names are spelled out once for each direction, so the write functions and the tables
 * must be kept in step. Calls share no state except the constant tables, which are built on first
 * use.
 */
#include "engine/config_json.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deepest nesting TreeBuilder accepts: 10000 open arrays and objects pass, one more fails the
// parse. Destroying a Node tree recurses once per level, so the limit also bounds stack use.
constexpr size_t kMaxNesting = 10000;

// Decodes one UTF-8 sequence at `at`: the code point and its length, or
// (U+FFFD, 1) for a byte that does not start a valid, shortest-form sequence.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // This read is unchecked, so `at` must be below s.size(); the loops of both callers ensure it.
  const uint8_t b0 = byte(at);
  const size_t left = s.size() - at;
  // The length tells two cases apart: a real U+FFFD in the text decodes with length 3, so callers
  // also test for length 1 before they treat the result as a bad byte.
  constexpr std::pair<char32_t, size_t> kInvalid{0xFFFD, 1};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return at + i < s.size() && byte(at + i) >= lo && byte(at + i) <= hi;
  };
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form. Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(1)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(at + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Two lead bytes narrow the range of the second byte: after E0 it starts at A0, or the value
    // would fit in two bytes, and after ED it ends at 9F, which keeps out the surrogates U+D800 to
    // U+DFFF.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !cont(1, lo, hi) || !cont(2)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) |
                                  (byte(at + 2) & 0x3F)),
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // The same idea for four bytes: F0 needs 90 or more, or the value would fit in three bytes,
    // and F4 allows at most 8F, which caps the result at U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !cont(1, lo, hi) || !cont(2) || !cont(3)) return kInvalid;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) |
                                  ((byte(at + 2) & 0x3F) << 6) | (byte(at + 3) & 0x3F)),
            4};
  }
  return kInvalid;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, so that a
// file with a stray byte inside a string still loads (outside strings such a
// byte is a syntax error either way).
std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, size] = decodeRune(text, i);
    // A bad sequence consumes one byte, so a valid character right after it survives: C3 41
    // becomes U+FFFD followed by "A".
    if (rune == 0xFFFD && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

// ---- writing ----

class Writer {
 public:
  // Callers must call key() before each member value and element() before each array item. Nothing
  // checks this, and a skipped call can yield malformed JSON.
  explicit Writer(bool indent) : indent_(indent) {}

  void beginObject() {
    out_ += '{';
    ++level_;
    first_ = true;
  }
  void endObject() {
    // The level drops before the line break so that the brace lines up with the line that opened
    // the object. An empty object gets no break and comes out as {}.
    --level_;
    if (!first_) newline();
    out_ += '}';
    // The closed object is itself a value in the enclosing container, so the next key() or
    // element() there has to put a comma first.
    first_ = false;
  }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
    appendJsonString(out_, name);
    out_ += indent_ ? ": " : ":";
  }
  void beginArray() {
    out_ += '[';
    ++level_;
    first_ = true;
  }
  void endArray() { endObject_(']'); }
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void string(std::string_view text) { appendJsonString(out_, text); }
  void integer(int64_t value) { out_ += std::to_string(value); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void null() { out_ += "null"; }
  std::string take() { return std::move(out_); }

 private:
  void endObject_(char close) {
    --level_;
    if (!first_) newline();
    out_ += close;
    first_ = false;
  }
  void newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(level_) * 2, ' ');
  }

  bool indent_;
  int level_ = 0;
  // True while the innermost open container is still empty. One flag does without a stack, because
  // a container that has just closed leaves its parent non-empty.
  bool first_ = true;
  std::string out_;
};

// Each key written here needs its row in pathFields(), or the value is skipped as unknown when the
// text is read back.
void writePath(Writer& w, const PathConfig& p) {
  w.beginObject();
  w.key("id");
  w.integer(p.ID);
  w.key("name");
  w.string(p.Name);
  w.key("kind");
  w.string(p.Kind);
  w.key("local_ip");
  w.string(p.LocalIP);
  w.key("gateway");
  w.string(p.Gateway);
  w.key("ifindex");
  w.integer(p.IfIndex);
  w.key("enabled");
  w.boolean(p.Enabled);
  w.key("priority");
  w.integer(p.Priority);
  w.endObject();
}

void writeRule(Writer& w, const AppRule& r) {
  w.beginObject();
  w.key("match");
  w.string(r.Match);
  w.key("path_id");
  w.integer(r.PathID);
  w.endObject();
}

// ---- reading ----

struct Node {
  // The parser reports negative integers as signed and the others as unsigned, hence kInt and
  // kUint; decodeInt joins them again.
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsignedValue = 0;
  std::string text;
  std::vector<Node> items;
  // Members in document order, duplicates kept: later ones are applied later.
  // Two parallel lists, as a pair cannot hold the still incomplete Node.
  std::vector<std::string> memberKeys;
  // memberValues[i] belongs to memberKeys[i]; place() appends to both together.
  std::vector<Node> memberValues;
};

// Builds a Node tree from the parser's events (the DOM of the JSON library
// would fold duplicate keys, whose order decides which value wins).
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return place(Node::Kind::kNull) != nullptr; }
  bool boolean(bool value) {
    place(Node::Kind::kBool)->boolean = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    place(Node::Kind::kInt)->integer = value;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    place(Node::Kind::kUint)->unsignedValue = value;
    return true;
  }
  // The value is dropped, as no field accepts a float. Integers too large for 64 bits also arrive
  // here, so decodeInt refuses them just like fractions.
  bool number_float(json::number_float_t, const json::string_t&) {
    return place(Node::Kind::kFloat) != nullptr;
  }
  bool string(json::string_t& value) {
    place(Node::Kind::kString)->text = std::move(value);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(json::string_t& value) {
    // Held until the event of its value, when place() moves it into the parent. Keys of a nested
    // object come after that, so one pending key is enough.
    pendingKey_ = std::move(value);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false makes sax_parse return false rather than throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Node& root() { return root_; }

 private:
  // Creates the node for the value that starts now: the root when nothing is open, a new item in
  // an open array, or a new member under pendingKey_ in an open object. The pointer may dangle
  // once the parent gains another child.
  Node* place(Node::Kind kind) {
    Node* slot;
    if (stack_.empty()) {
      slot = &root_;
    } else if (Node* top = stack_.back(); top->kind == Node::Kind::kArray) {
      slot = &top->items.emplace_back();
    } else {
      top->memberKeys.push_back(std::move(pendingKey_));
      slot = &top->memberValues.emplace_back();
    }
    slot->kind = kind;
    return slot;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() >= kMaxNesting) return false;
    stack_.push_back(place(kind));
    return true;
  }

  Node root_;
  // The open containers, outermost first. The pointers into the vectors stay valid because an open
  // node is the last child of its parent, and the parent gains no further child until that node is
  // popped.
  std::vector<Node*> stack_;
  std::string pendingKey_;
};

bool decodeString(const Node& n, std::string& out) {
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kString) return false;
  out = n.text;
  return true;
}

bool decodeInt(const Node& n, int64_t& out) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return true;
    case Node::Kind::kInt:
      out = n.integer;
      return true;
    case Node::Kind::kUint:
      // 9223372036854775807 is the largest value that fits; one more would turn negative in the
      // cast.
      if (n.unsignedValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(n.unsignedValue);
      return true;
    default:  // fractions, exponents, overflow and other types do not fit an integer
      return false;
  }
}

bool decodeBool(const Node& n, bool& out) {
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kBool) return false;
  out = n.boolean;
  return true;
}

// Key names match exactly first, then after folding case: ASCII letters, and
// the two non-ASCII letters whose upper case is ASCII (long s and dotless i).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // The letter takes two bytes in UTF-8, so its second byte is skipped here.
      ++i;
    } else if (key.substr(i, 2) == "\xC4\xB1") {
      out += 'i';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// One row of a decode table: a JSON key and the function that stores its value in a T. The name
// must be lower case, because findField also compares it with a folded key.
template <typename T>
struct Field {
  const char* name;
  std::function<bool(const Node&, T&)> decode;
};

// Returns a pointer into the table, or nullptr for an unknown key. "mtu" matches in the first
// pass; "MTU" misses there, is folded and matches in the second.
template <typename T>
const Field<T>* findField(std::span<const Field<T>> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (key == f.name) return &f;
  }
  const std::string folded = foldKey(key);
  for (const auto& f : fields) {
    if (folded == f.name) return &f;
  }
  return nullptr;
}

template <typename T>
bool decodeObject(const Node& n, T& out, std::span<const Field<T>> fields) {
  // This also covers the top level: a text that is just null succeeds and leaves the record as it
  // was.
  if (n.kind == Node::Kind::kNull) return true;
  if (n.kind != Node::Kind::kObject) return false;
  // Members are applied in document order, so {"mtu":1250,"MTU":1300} ends with 1300. Members
  // before a failing one have already been stored by then.
  for (size_t i = 0; i < n.memberKeys.size(); ++i) {
    const Field<T>* field = findField(fields, n.memberKeys[i]);
    if (field != nullptr && !field->decode(n.memberValues[i], out)) return false;
  }
  return true;
}

// An array decodes into the existing elements first (so a repeated key merges
// into what an earlier one set), then appends fresh ones, then trims.
template <typename T>
bool decodeArrayInto(const Node& n, std::vector<T>& list, std::span<const Field<T>> fields) {
  if (n.kind != Node::Kind::kArray) return false;
  size_t i = 0;
  for (const Node& item : n.items) {
    if (i >= list.size()) list.emplace_back();
    if (!decodeObject(item, list[i], fields)) return false;
    ++i;
  }
  // Example: a list holding two links, then "paths":[{"id":5}], leaves one link with ID 5 and the
  // first link's other values. An empty array empties the list.
  list.resize(i);
  return true;
}

// V is deduced from both the member and the decoder, so pairing a bool member with decodeInt does
// not compile.
template <typename T, typename V>
Field<T> field(const char* name, V T::*member, bool (*decode)(const Node&, V&)) {
  return {name, [member, decode](const Node& n, T& out) { return decode(n, out.*member); }};
}

const std::vector<Field<PathConfig>>& pathFields() {
  static const std::vector<Field<PathConfig>> fields = {
      field("id", &PathConfig::ID, decodeInt),
      field("name", &PathConfig::Name, decodeString),
      field("kind", &PathConfig::Kind, decodeString),
      field("local_ip", &PathConfig::LocalIP, decodeString),
      field("gateway", &PathConfig::Gateway, decodeString),
      field("ifindex", &PathConfig::IfIndex, decodeInt),
      field("enabled", &PathConfig::Enabled, decodeBool),
      field("priority", &PathConfig::Priority, decodeInt),
  };
  return fields;
}

const std::vector<Field<AppRule>>& ruleFields() {
  static const std::vector<Field<AppRule>> fields = {
      field("match", &AppRule::Match, decodeString),
      field("path_id", &AppRule::PathID, decodeInt),
  };
  return fields;
}

bool decodePaths(const Node& n, std::optional<std::vector<PathConfig>>& out) {
  if (n.kind == Node::Kind::kNull) {
    out.reset();
    return true;
  }
  // Creating the list first makes [] a present but empty list, distinct from null. A list set by
  // an earlier duplicate key is kept for merging.
  if (!out) out.emplace();
  return decodeArrayInto<PathConfig>(n, *out, pathFields());
}

bool decodeRules(const Node& n, std::vector<AppRule>& out) {
  if (n.kind == Node::Kind::kNull) {
    out.clear();
    return true;
  }
  return decodeArrayInto<AppRule>(n, out, ruleFields());
}

// A new setting needs a row here and a key in marshalConfig: without the row its saved value is
// ignored on load, and without the key it is never saved.
const std::vector<Field<Config>>& configFields() {
  static const std::vector<Field<Config>> fields = {
      field("server", &Config::Server, decodeString),
      field("port", &Config::Port, decodeInt),
      field("psk", &Config::PSK, decodeString),
      field("slot", &Config::Slot, decodeInt),
      field("fec", &Config::FEC, decodeString),
      field("mtu", &Config::MTU, decodeInt),
      field("strategy", &Config::Strategy, decodeString),
      field("mode", &Config::Mode, decodeString),
      field("proxy_direct", &Config::ProxyDirect, decodeBool),
      field("proxy_port", &Config::ProxyPort, decodeInt),
      field("proxy_listen", &Config::ProxyListen, decodeInt),
      field("system_proxy", &Config::SystemProxy, decodeBool),
      field("bond_fallback_proxy", &Config::BondFallbackProxy, decodeBool),
      field("auto_connect", &Config::AutoConnect, decodeBool),
      field("auto_stop", &Config::AutoStop, decodeBool),
      field("paths", &Config::Paths, decodePaths),
      field("app_rules", &Config::AppRules, decodeRules),
  };
  return fields;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [rune, size] = decodeRune(text, i);
    if (rune == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but line terminators to script that embeds the text.
      out += "\\u202";
      out += kHex[rune & 0xF];
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

std::string marshalConfig(const Config& c, bool indent) {
  Writer w(indent);
  w.beginObject();
  w.key("server");
  w.string(c.Server);
  w.key("port");
  w.integer(c.Port);
  w.key("psk");
  w.string(c.PSK);
  w.key("slot");
  w.integer(c.Slot);
  w.key("fec");
  w.string(c.FEC);
  w.key("mtu");
  w.integer(c.MTU);
  w.key("strategy");
  w.string(c.Strategy);
  w.key("mode");
  w.string(c.Mode);
  w.key("proxy_direct");
  w.boolean(c.ProxyDirect);
  w.key("proxy_port");
  w.integer(c.ProxyPort);
  w.key("proxy_listen");
  w.integer(c.ProxyListen);
  w.key("system_proxy");
  w.boolean(c.SystemProxy);
  w.key("bond_fallback_proxy");
  w.boolean(c.BondFallbackProxy);
  w.key("auto_connect");
  w.boolean(c.AutoConnect);
  w.key("auto_stop");
  w.boolean(c.AutoStop);
  w.key("paths");
  if (!c.Paths) {
    w.null();
  } else {
    w.beginArray();
    for (const PathConfig& p : *c.Paths) {
      w.element();
      writePath(w, p);
    }
    w.endArray();
  }
  // Leaving the key out means that decoding this text into a record that already has rules keeps
  // those rules.
  if (!c.AppRules.empty()) {
    w.key("app_rules");
    w.beginArray();
    for (const AppRule& r : c.AppRules) {
      w.element();
      writeRule(w, r);
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

bool unmarshalConfig(std::string_view text, Config& into) {
  // The JSON library would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  // Must come before the parse, because the JSON library rejects invalid UTF-8 inside strings.
  const std::string clean = replaceInvalidUtf8(text);
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(clean, &builder)) return false;
  return decodeObject<Config>(builder.root(), into, configFields());
}

}  // namespace korvane
