/*
 * Fetches the version document over TLS, holding each stage to one deadline by different means.
 * The name is resolved in a task the caller can abandon, and a watchdog task stops the client when
 * time is up. Between these, a loop sends one GET per hop, with step limits cut to the time left,
 * until a final answer, a refused redirect or a failure ends it. A shared signal dismisses the
 * watchdog early, and a shared flag tells the loop that the deadline caused the error.
 */
#include "app/version_fetch.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "app/version_document.h"
#include "app/version_redirect.h"
#include "common/signal.h"
#include "common/task.h"
#include "common/version.h"

namespace korvane {

namespace {

using std::chrono::steady_clock;

// Ten redirects are followed and the next one fails, so at most eleven requests are sent.
constexpr int kMaxRedirects = 10;
// The 8 is written out here, so it has to change together with kVersionCheckLimit.
constexpr const char* kNoAnswer = "no answer within 8 s";

bool isFollowedRedirect(int status) {
  // Other 3xx codes, such as 304, count as final answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The system resolver has no deadline of its own, so the lookup runs in its
// own task and start-up waits for it only until the deadline. A lookup that
// outlives the deadline finishes on its own; it owns everything it touches.
Result<std::string> lookUpAddress(const std::string& host, steady_clock::time_point deadline) {
  struct lookup {
    std::mutex mu;
    std::optional<Result<std::string>> answer;  // guarded by mu
    Signal done;
  };
  auto state = std::make_shared<lookup>();
  safeGo("version-lookup", [state, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    Result<std::string> answer = failf("lookup {}: no address", host);
    if (rc != 0) {
      answer = failf("lookup {}: {}", host, ::gai_strerror(rc));
    } else if (found != nullptr) {
      char text[NI_MAXHOST];
      // Only the first address found is used, as numeric text; NI_NUMERICHOST avoids a reverse
      // lookup.
      if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof(text), nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        answer = std::string(text);
      }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    {
      std::lock_guard lock(state->mu);
      state->answer = std::move(answer);
    }
    // Closed only after the answer is stored, because the waiter dereferences the optional without
    // testing it.
    state->done.close();
  });
  if (!state->done.waitUntil(deadline)) return fail(kNoAnswer);
  std::lock_guard lock(state->mu);
  return *state->answer;
}

void limitEachStep(httplib::SSLClient& client, std::chrono::microseconds remaining) {
  // The client takes whole seconds and the rest apart: 2,500,000 microseconds become 2 and
  // 500,000.
  const auto sec = static_cast<time_t>(remaining.count() / 1'000'000);
  const auto usec = static_cast<time_t>(remaining.count() % 1'000'000);
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

std::string requestErrorText(httplib::Error error, const httplib::SSLClient& client,
                             const versionEndpoint& endpoint) {
  switch (error) {
    case httplib::Error::Connection:
      return fmt::format("could not connect to {} port {}", endpoint.host, endpoint.port);
    case httplib::Error::ConnectionTimeout:
      return kNoAnswer;
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "could not load the trusted certificates";
    case httplib::Error::SSLServerVerification: {
      const long verdict = client.get_openssl_verify_result();
      // Only a verdict other than X509_V_OK has an OpenSSL reason to quote; otherwise the text
      // blames the name.
      if (verdict != X509_V_OK) {
        return std::string("certificate not trusted: ") + X509_verify_cert_error_string(verdict);
      }
      return "certificate does not name " + endpoint.host;
    }
    case httplib::Error::Read:
      return "the connection ended before the answer was complete";
    case httplib::Error::Write:
      return "could not send the request";
    case httplib::Error::Compression:
      return "could not decompress the answer";
    default:
      return "request failed (" + httplib::to_string(error) + ")";
  }
}

}  // namespace

Result<versionAnswer> fetchVersionAnswer(const versionEndpoint& endpoint,
                                         steady_clock::time_point deadline) {
  std::string address = endpoint.address;
  if (address.empty()) {
    auto found = lookUpAddress(endpoint.host, deadline);
    if (!found) return fail(found.error());
    address = std::move(*found);
  }

  httplib::SSLClient client(endpoint.host, endpoint.port);
  // Connects to the address found above while the URL and TLS keep the host name, so the client
  // does not repeat the lookup outside the deadline.
  client.set_hostname_addr_map({{endpoint.host, address}});
  client.enable_server_certificate_verification(true);
  if (!endpoint.caFile.empty()) client.set_ca_cert_path(endpoint.caFile.c_str());
  // Redirects are left to the loop below, which puts each target through versionRedirectPath
  // first.
  client.set_follow_location(false);
  client.set_keep_alive(false);
  // OpenSSL checks the certificate's name during the chain verification (the
  // strict rules: no partial wildcards, names compared without case).
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(client.ssl_context());
  // These parameters must be set before the first request, because each connection's SSL object
  // inherits them from the context when it is created.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size()) != 1) {
    return fail("could not set the certificate name to verify");
  }

  // Each step's own time limits cannot stop an answer that keeps trickling in,
  // so at the deadline this task shuts the connection, which ends the read or
  // write in progress. It is joined before the client goes away.
  auto finished = std::make_shared<Signal>();
  auto expired = std::make_shared<std::atomic<bool>>(false);
  TaskHandle watchdog = safeGo("version-deadline", [&client, finished, expired, deadline] {
    if (finished->waitUntil(deadline)) return;
    // Set before the stop, so that a request broken off by it is reported as late and not as a
    // connection fault.
    expired->store(true);
    client.stop();
  });
  // Declared after `client`, so it is destroyed first on every return and the watchdog never holds
  // a dangling reference. Closing `finished` before the wait lets the watchdog leave at once
  // instead of at the deadline.
  struct joinOnExit {
    Signal& finished;
    TaskHandle& task;
    ~joinOnExit() {
      finished.close();
      task.wait();
    }
  } join{*finished, watchdog};

  httplib::Headers headers;
  headers.emplace("User-Agent", fmt::format("KorVane-Cloud/{}", kClientVersion));
  std::string path = kVersionPath;
  for (int redirects = 0;; ++redirects) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
    // Tested before each hop, so that a zero or negative time limit never reaches the client.
    if (remaining.count() <= 0 || expired->load()) return fail(kNoAnswer);
    limitEachStep(client, remaining);

    std::optional<versionAnswer> head;
    std::string location;
    std::string body;
    bool full = false;
    auto result = client.Get(
        path, headers,
        [&](const httplib::Response& response) {
          // Saved here because returning false below makes Get report an error without a response,
          // and the status would be lost.
          head = versionAnswer{.status = response.status,
                               .statusLine = std::to_string(response.status)};
          if (!response.reason.empty()) head->statusLine += " " + response.reason;
          location = response.get_header_value("Location");
          return response.status == 200;  // only a 200's body is read
        },
        [&](const char* data, size_t length) {
          // The body never exceeds the limit, so the subtraction cannot wrap. With 16,000 bytes
          // held and 1,000 arriving, 384 are appended, and returning false then ends the read.
          body.append(data, std::min(length, kVersionBodyLimit - body.size()));
          full = body.size() >= kVersionBodyLimit;
          return !full;
        });
    const auto failure = [&] {
      // A step whose own time limit ran out ended at the deadline as well.
      const bool late = expired->load() || steady_clock::now() >= deadline;
      return fail(late ? std::string(kNoAnswer) : requestErrorText(result.error(), client, endpoint));
    };
    if (!head) return failure();
    // A redirect status without a Location falls through and is returned as an ordinary non-200
    // answer.
    if (isFollowedRedirect(head->status) && !location.empty()) {
      if (redirects == kMaxRedirects) return failf("stopped after {} redirects", kMaxRedirects);
      auto next = versionRedirectPath(location, path, endpoint.host);
      if (!next) return fail(next.error());
      path = std::move(*next);
      continue;
    }
    if (head->status != 200) return std::move(*head);
    // Stopping at the size limit also makes `result` an error, so a full body is accepted despite
    // it.
    if (!result && !full) return failure();
    head->body = std::move(body);
    return std::move(*head);
  }
}

}  // namespace korvane
