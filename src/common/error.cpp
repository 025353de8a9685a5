/*
 * Builds errors as shared immutable records linked to their causes; wrapping adds a record, and
 * recognition walks the links inwards.
 */
#include "common/error.h"

namespace korvane {

Error::Error(std::string text)
    : data_(std::make_shared<const Data>(Data{std::move(text), nullptr})) {}

Error Error::wrap(std::string_view format, const Error& inner) {
  std::string text;
  auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = std::string(format) + ": " + inner.text();
  } else {
    text.reserve(format.size() + inner.text().size());
    text.append(format.substr(0, at));
    text.append(inner.text());
    text.append(format.substr(at + 2));
  }
  return Error(std::make_shared<const Data>(Data{std::move(text), std::make_shared<const Error>(inner)}));
}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Copies share the data pointer, so a copied sentinel matches while a separate error with
    // equal text does not.
    if (e->data_ == target.data_) return true;
  }
  return false;
}

}  // namespace korvane
