// Errors are values. An Error carries the user-facing text and, when it wraps
// another error, that inner error, so callers can still recognise the cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvane {

class Error {
 public:
  // A new, distinct error with the given text.
  explicit Error(std::string text);

  // Wraps `inner`: the text is `format` with the first "%w" replaced by the inner
  // text (or the inner text appended after ": " when the format has no %w).
  static Error wrap(std::string_view format, const Error& inner);

  const std::string& text() const { return data_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return data_->cause.get(); }

  // True when this error or any error it wraps is `target` itself (the same
  // value, copied or not): a sentinel is recognised through any number of wraps.
  bool is(const Error& target) const;

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthands for the failing side of a Result.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected<Error>(error);
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> wrapFail(std::string_view format, const Error& inner) {
  return std::unexpected<Error>(Error::wrap(format, inner));
}

}  // namespace korvane

// "{}" of an Error prints its text, as "%v" does in the message formats.
template <>
struct fmt::formatter<korvane::Error> : fmt::formatter<std::string_view> {
  auto format(const korvane::Error& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
