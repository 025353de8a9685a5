// A local HTTPS site for the required-version gate: an httplib TLS server on
// 127.0.0.1 with a certificate from a test authority, plus the endpoint that
// aims the gate at it under the version host's name.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/version_fetch.h"
#include "common/signal.h"
#include "common/task.h"
#include "testing/test_ca.h"

namespace korvane::testing {

inline constexpr const char* kTestVersionHost = "versions.korvane.test";

class VersionSite {
 public:
  VersionSite(X509* cert, EVP_PKEY* key, const std::string& address = "127.0.0.1")
      : server_(cert, key) {
    port_ = server_.bind_to_any_port(address);
    if (port_ <= 0) return;
    listening_ = safeGo("test-version-site", [this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would not end it.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~VersionSite() {
    closing_.close();
    server_.stop();
    listening_.wait();
  }
  VersionSite(const VersionSite&) = delete;
  VersionSite& operator=(const VersionSite&) = delete;

  bool started() const { return port_ > 0 && server_.is_running(); }
  int port() const { return port_; }
  httplib::SSLServer& routes() { return server_; }
  // Closed when the site goes away: slow handlers stop on it.
  const Signal& closing() const { return closing_; }

  // A handler that answers `body` as JSON and remembers the User-Agent.
  httplib::Server::Handler document(std::string body) {
    return [this, body](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mu_);
        userAgent_ = request.get_header_value("User-Agent");
      }
      response.set_content(body, "application/json");
    };
  }
  std::string lastUserAgent() {
    std::lock_guard lock(mu_);
    return userAgent_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  TaskHandle listening_;
  Signal closing_;
  std::mutex mu_;
  std::string userAgent_;  // guarded by mu_
};

// The gate's endpoint for a local site: the version host's name (URL, server
// name, certificate name) with connections going to 127.0.0.1:port.
inline versionEndpoint localVersionEndpoint(int port, const std::filesystem::path& caFile) {
  return versionEndpoint{
      .host = kTestVersionHost, .port = port, .address = "127.0.0.1", .caFile = caFile.string()};
}

}  // namespace korvane::testing
