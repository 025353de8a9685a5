/*
 * Turns the body of the version answer into a verdict. The JSON parser drives a handler that
 * copies known fields into a record as they go by and returns false to stop at the first fault.
 * The handler's state is the nesting depth and a pointer to the field that the next top-level
 * value fills. The finished record is then trimmed, its link repaired and its version compared.
 */
#include "app/version_document.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "common/version.h"

namespace korvane {

namespace {

using json = nlohmann::json;

// Reads the three known fields at the top level of one JSON object and skips
// everything else, without building the document in memory.
class versionFields {
 public:
  explicit versionFields(officialVersion& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() {
    target_ = nullptr;  // a null leaves the field as it is
    return true;
  }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("a number"); }
  bool binary(json::binary_t&) { return scalar("binary data"); }
  bool string(json::string_t& value) {
    if (depth_ == 0) return refuse("the document is a string, not a JSON object");
    // Strings deeper down are skipped: in {"a":{"version":"9"}} the inner value arrives at depth 2
    // and leaves the record alone.
    if (depth_ == 1 && target_ != nullptr) *target_ = value;
    target_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) {
    // A target still set at depth 1 means this object is the value of a known key. The outermost
    // object opens at depth 0 and passes.
    if (depth_ == 1 && target_ != nullptr) return wrongType("an object");
    ++depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    key_ = name;
    if (equalFoldAscii(name, "version")) {
      target_ = &out_.Version;
    } else if (equalFoldAscii(name, "url")) {
      target_ = &out_.URL;
    } else if (equalFoldAscii(name, "message")) {
      target_ = &out_.Message;
    } else {
      target_ = nullptr;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return refuse("the document is an array, not a JSON object");
    if (depth_ == 1 && target_ != nullptr) return wrongType("an array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest
    // says where and what.
    std::string_view text = failure.what();
    if (const auto tagEnd = text.find("] "); !text.empty() && text.front() == '[' &&
                                             tagEnd != std::string_view::npos) {
      text.remove_prefix(tagEnd + 2);
    }
    // The echo of the last token read can be the whole body: the place and
    // the kind of fault are enough for a message.
    text = text.substr(0, text.find("; last read: "));
    error_ = std::string(text);
    return false;
  }

 private:
  bool scalar(const char* kind) {
    // A body of just 42 ends here at depth 0. At depth 1 only a known key's value is refused, and
    // any other scalar is ignored.
    if (depth_ == 0) return refuse(std::string("the document is ") + kind + ", not a JSON object");
    if (depth_ == 1 && target_ != nullptr) return wrongType(kind);
    return true;
  }
  bool wrongType(const char* kind) {
    return refuse("the value of \"" + key_ + "\" is " + kind + ", not a string");
  }
  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  officialVersion& out_;
  int depth_ = 0;
  std::string* target_ = nullptr;  // the field the next top-level value fills
  std::string key_;
  std::string error_;
};

}  // namespace

std::string downloadPageRoot(const std::string& host) { return "https://" + host + "/"; }

Result<officialVersion> decodeVersionDocument(std::string_view body) {
  officialVersion record;
  versionFields fields(record);
  const bool strict = false;  // one value; what follows it is not read
  if (!json::sax_parse(body.begin(), body.end(), &fields, nlohmann::detail::input_format_t::json,
                       strict)) {
    return fail(fields.error().empty() ? std::string("malformed JSON") : fields.error());
  }
  return record;
}

versionGateResult judgeVersionDocument(std::string_view body, const std::string& host) {
  // A longer body still decodes if its first JSON value ends within the limit; one cut in the
  // middle of that value is malformed.
  auto decoded = decodeVersionDocument(body.substr(0, kVersionBodyLimit));
  if (!decoded) {
    return {{}, Error::wrap("invalid version metadata from " + host + ": %w", decoded.error())};
  }
  officialVersion record = std::move(*decoded);
  record.Version = std::string(trimSpace(record.Version));
  // A missing key, a null and an empty string all end here, since each leaves Version empty.
  if (record.Version.empty()) {
    return {{}, Error(host + " did not publish a required client version")};
  }
  const std::string root = downloadPageRoot(host);
  // The slash that ends `root` also ends the host name, so with host a.b a link to a.b.c is
  // replaced. A missing link is filled in the same way.
  if (!startsWith(record.URL, root)) record.URL = root;
  // Compared for equality, not order: a client newer than the required version is refused too, and
  // 1.2.0 does not match 1.2.
  if (record.Version == kClientVersion) return {std::move(record), std::nullopt};
  Error mismatch(fmt::format("client version {} is not the required version {}", kClientVersion,
                             record.Version));
  return {std::move(record), std::move(mismatch)};
}

}  // namespace korvane
