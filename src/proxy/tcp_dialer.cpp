/*
 * Recognises invalid-argument errors, first through the shared error object and then by text, so
 * an error that merely quotes the words matches too.
 */
#include "proxy/tcp_dialer.h"

#include "common/strings.h"

namespace korvane {

const Error& errSocketInvalidArgument() {
  static const Error error("invalid argument");
  return error;
}

bool isInvalidSocketArgument(const Error* error) {
  if (error == nullptr) return false;
  if (error->is(errSocketInvalidArgument())) return true;
  return containsText(toLowerAscii(error->text()), "invalid argument");
}

}  // namespace korvane
