// The HTTPS exchange of the version check: one GET of the version document,
// redirects only as the redirect rule allows, the whole exchange (name lookup,
// connection, TLS, headers and body, every redirect) within one deadline.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace korvane {

// Where the document is fetched. The shipped client fills only `host`; the
// other fields let tests reach a local server with their own certificate
// authority while the URL, the server name and the certificate name stay the
// version host's.
struct versionEndpoint {
  std::string host;     // DNS name: the URL's host, TLS server name, certificate name
  int port = 443;       // where connections go
  std::string address;  // connect to this address instead of looking `host` up
  std::string caFile;   // trust these certificates instead of the system's store
};

// The answer once its status is known: the body is read (at most
// kVersionBodyLimit bytes) only for a 200.
struct versionAnswer {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;
};

inline constexpr auto kVersionCheckLimit = std::chrono::seconds(8);

// Fails with the request's error text (network, TLS, certificate, deadline,
// refused redirect); a non-200 status is an answer, not a failure.
Result<versionAnswer> fetchVersionAnswer(const versionEndpoint& endpoint,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace korvane
