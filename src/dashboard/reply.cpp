/*
 * Builds HTTP replies and reads JSON request bodies. Outgoing values are dumped, escaped and
 * handed to jsonTextReply, which sets headers, status and body. Incoming bodies go through
 * firstJsonValue, which cuts out the first value, and decodeBody, which parses only that piece, so
 * text after it is ignored. decodeStopBody builds on both and reads a single flag; bad input comes
 * back as a failed Result.
 */
#include "dashboard/reply.h"

#include "common/strings.h"

namespace korvane {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// <, > and & can only appear inside strings of a JSON text, so replacing them
// everywhere escapes exactly the string contents.
std::string escapeMarkup(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename Json>
std::string dumpJson(const Json& value) {
  // Invalid UTF-8 becomes the replacement character; the library's default handler would throw
  // here instead. The indent of -1 keeps the text on one line.
  return escapeMarkup(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// The headers are a multimap, so emplace alone would leave an earlier value beside the new one.
// Names are compared without regard to case, so "content-type" is removed for "Content-Type" too.
void replaceHeader(httplib::Response& w, const std::string& key, const std::string& value) {
  for (auto it = w.headers.begin(); it != w.headers.end();) {
    it = equalFoldAscii(it->first, key) ? w.headers.erase(it) : std::next(it);
  }
  w.headers.emplace(key, value);
}

std::string jsonText(const nlohmann::json& value) { return dumpJson(value); }
std::string jsonText(const nlohmann::ordered_json& value) { return dumpJson(value); }

// The document must already be finished JSON text, since it is sent as given, without escaping or
// checking.
void jsonTextReply(httplib::Response& w, int status, std::string_view document) {
  replaceHeader(w, "Content-Type", kJsonType);
  replaceHeader(w, "Cache-Control", "no-store");
  w.status = status;
  w.body.assign(document);
  w.body += '\n';
}

void jsonReply(httplib::Response& w, int status, const nlohmann::json& value) {
  jsonTextReply(w, status, jsonText(value));
}

void jsonReply(httplib::Response& w, int status, const nlohmann::ordered_json& value) {
  jsonTextReply(w, status, jsonText(value));
}

void textReply(httplib::Response& w, int status, std::string_view text) {
  replaceHeader(w, "Content-Type", kTextType);
  w.status = status;
  w.body.assign(text);
}

void notFoundReply(httplib::Response& w) {
  replaceHeader(w, "Content-Type", kTextType);
  replaceHeader(w, "X-Content-Type-Options", "nosniff");
  w.status = 404;
  w.body = "404 page not found\n";
}

// Finds only where the value ends and leaves its validity to the parser: both bracket kinds share
// one depth count, so "[}" is returned whole. For {"a":"}"} x the brace inside the string is
// skipped and the first 9 characters come back. The result is a view into `body`, which must
// outlive it.
Result<std::string_view> firstJsonValue(std::string_view body) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size()) return fail("EOF");

  const char first = body[start];
  if (first != '{' && first != '[' && first != '"') {
    // A literal or a number ends at the first character that cannot belong to it.
    size_t end = start;
    while (end < body.size() && !isSpace(body[end]) && body[end] != ',' && body[end] != ']' &&
           body[end] != '}' && body[end] != '{' && body[end] != '[' && body[end] != '"' &&
           body[end] != ':') {
      ++end;
    }
    // Nothing was consumed, so the body starts with a delimiter such as a comma; "true,1" would
    // have given "true".
    if (end == start) return failf("invalid character '{}' looking for beginning of value", first);
    return body.substr(start, end - start);
  }

  size_t depth = 0;
  bool inString = false;
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        // At depth 0 the string is itself the whole value.
        if (depth == 0) return body.substr(start, i + 1 - start);
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      if (--depth == 0) return body.substr(start, i + 1 - start);
    }
  }
  return fail("unexpected EOF");
}

Result<nlohmann::json> decodeBody(std::string_view body) {
  auto value = firstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  // With exceptions turned off, a syntax error yields a discarded value, tested next.
  auto parsed = nlohmann::json::parse(*value, nullptr, false);
  if (parsed.is_discarded()) return fail("invalid JSON value");
  return parsed;
}

// An exact match wins over one that differs in case; among several of the latter, the first in the
// object's key order is taken. The pointer refers into `object` and lasts no longer than it.
const nlohmann::json* findKey(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A null body, a missing key and a null flag all mean false, while an empty body fails with "EOF"
// and a quoted "true" is refused as not a boolean. The size is checked before any parsing.
Result<bool> decodeStopBody(std::string_view body) {
  if (body.size() > kStopBodyLimit) return fail("http: request body too large");
  auto value = decodeBody(body);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return false;
  if (!value->is_object()) return fail("not an object");
  const nlohmann::json* closeApp = findKey(*value, "close_app");
  if (closeApp == nullptr || closeApp->is_null()) return false;
  if (!closeApp->is_boolean()) return fail("close_app is not a boolean");
  return closeApp->get<bool>();
}

}  // namespace korvane
