// Reply and body helpers shared by every dashboard endpoint.
//
// Successes are JSON ("application/json; charset=utf-8", "no-store"); failures
// are plain text with a status code, shown by the page unchanged. The JSON
// writer escapes <, > and & inside strings as \u003c, \u003e and \u0026, writes
// the keys of maps (nlohmann::json objects) in sorted order and the keys of
// records (nlohmann::ordered_json objects) in the order they were added, and
// turns invalid UTF-8 into U+FFFD. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace korvane {

// Replaces every earlier value of the response header `key` (httplib keeps a
// multimap, and a second set_header would add a second line).
void replaceHeader(httplib::Response& w, const std::string& key, const std::string& value);

// One JSON document without a line feed.
std::string jsonText(const nlohmann::json& value);
std::string jsonText(const nlohmann::ordered_json& value);

// Status, the two JSON headers, and the document followed by a line feed.
void jsonReply(httplib::Response& w, int status, const nlohmann::json& value);
void jsonReply(httplib::Response& w, int status, const nlohmann::ordered_json& value);
// The same with a document that is already JSON text (records encoded by
// their own writer, such as the configuration).
void jsonTextReply(httplib::Response& w, int status, std::string_view document);

// Status, "text/plain; charset=utf-8" and the text exactly: no line feed, no
// cache header.
void textReply(httplib::Response& w, int status, std::string_view text);

// The standard not-found reply: 404, "404 page not found" and a line feed.
void notFoundReply(httplib::Response& w);

// The first JSON value of a request body, as text; whatever follows it is
// ignored. An empty body fails with "EOF", a value cut short with
// "unexpected EOF". The value itself is not validated beyond its extent.
Result<std::string_view> firstJsonValue(std::string_view body);

// decodeBody: parses the first JSON value of `body`. Fails on an empty body,
// a syntax error, or text that is not valid UTF-8.
Result<nlohmann::json> decodeBody(std::string_view body);

// Looks up a key of a decoded object the way the request records match their
// keys: exactly, else without regard to ASCII case. nullptr when absent.
const nlohmann::json* findKey(const nlohmann::json& object, std::string_view key);

// The "/api/stop" body: {"close_app": boolean}, absent (or null) meaning
// false. Bodies over kStopBodyLimit bytes fail, as does anything that is not
// an object (or null) or a close_app that is not a boolean.
inline constexpr size_t kStopBodyLimit = 1024;
Result<bool> decodeStopBody(std::string_view body);

}  // namespace korvane
