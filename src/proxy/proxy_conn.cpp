// One client connection in its "proxy-conn" task: wait for the first byte,
// read one SOCKS5 or HTTP request with a deadline, dial, answer, and hand the
// client and the outbound socket to the relay loop together with whatever
// the client sent beyond its request.
#include <string>

#include "proxy/client_io.h"
#include "proxy/http_request.h"
#include "proxy/proxy_mode.h"
#include "proxy/relay_loop.h"
#include "proxy/socks_request.h"

namespace korvane {

namespace {

constexpr size_t kReadChunk = 16 * 1024;

// The view points into the caller's array, so the array must outlive every use of the result.
std::string_view bytesOf(const std::array<uint8_t, 10>& reply) {
  return {reinterpret_cast<const char*>(reply.data()), reply.size()};
}

// Reads until `complete` accepts the buffer; false when the client closed,
// failed or missed the deadline.
template <typename Done>
bool readUntil(int fd, std::string& buffer, SteadyTime deadline, Done complete) {
  // The test runs before the first read, because an earlier read may already have brought in all
  // that is needed.
  while (!complete()) {
    if (readSome(fd, buffer, kReadChunk, deadline) != readOutcome::data) return false;
  }
  return true;
}

}  // namespace

// Owns the client socket, so every early return closes it. A client that sends nothing counts in
// connTotal but not in failTotal.
void proxyMode::handle(socketFd client, int sourcePort) {
  counters_.connTotal.fetch_add(1);
  const int fd = client.get();
  std::string buffer;
  if (readSome(fd, buffer, kReadChunk, steadyNow() + options_.firstByteWait) != readOutcome::data) return;
  // One fixed deadline covers all remaining request reads, so a client sending a byte at a time
  // cannot extend it.
  const SteadyTime deadline = steadyNow() + options_.requestWait;

  auto dialAndAnswer = [&](const std::string& target, std::string_view okReply, std::string_view failReply,
                           const std::string& forwardHead, size_t consumed) {
    auto outbound = dialDirect(target, sourcePort);
    if (!outbound) {
      (void)writeAll(fd, failReply);
      counters_.failTotal.fetch_add(1);
      noteError(&outbound.error());
      return;
    }
    // An empty okReply means there is nothing to send, which counts as answered.
    const bool answered = okReply.empty() || writeAll(fd, okReply);
    bool headSent = true;
    if (answered && !forwardHead.empty()) {
      headSent = writeAll(outbound->socket.fd.get(), forwardHead);
      if (headSent) {
        // The head is written here, outside the relay loop, so its bytes are added to the path and
        // the overall totals by hand.
        outbound->path->bytesUp.fetch_add(forwardHead.size());
        counters_.bytesUp.fetch_add(forwardHead.size());
      }
    }
    if (!answered || !headSent) {
      // dialDirect raised the path's active count; no relay will follow, so it is taken back here.
      outbound->path->active.fetch_sub(1);
      return;
    }
    relayDirect(std::move(client), buffer.substr(consumed), std::move(*outbound));
  };

  // Indexing is valid because the first read returned data.
  if (static_cast<uint8_t>(buffer[0]) == kSocksVersion) {
    std::optional<size_t> greeting;
    if (!readUntil(fd, buffer, deadline, [&] { return (greeting = socksGreetingLength(buffer)).has_value(); })) {
      return;
    }
    // A SOCKS5 client may wait for this method choice before it sends its request, so it must go
    // out before the next read.
    if (!writeAll(fd, {reinterpret_cast<const char*>(kSocksMethodChoice.data()), kSocksMethodChoice.size()})) return;
    std::optional<socksRequest> request;
    if (!readUntil(fd, buffer, deadline, [&] {
          return (request = parseSocksRequest(std::string_view(buffer).substr(*greeting))).has_value();
        })) {
      return;
    }
    if (request->code != kSocksSucceeded) {
      (void)writeAll(fd, bytesOf(socksReply(request->code)));
      counters_.failTotal.fetch_add(1);
      return;
    }
    const auto ok = socksReply(kSocksSucceeded);
    const auto refused = socksReply(kSocksConnectionRefused);
    // The request was parsed from just after the greeting, so its length is relative to that
    // point. With a 3-byte greeting and a 10-byte request, 13 bytes are consumed and anything from
    // offset 13 on is relayed.
    dialAndAnswer(request->target, bytesOf(ok), bytesOf(refused), {}, *greeting + request->consumed);
    return;
  }

  httpRequest request;
  if (!readUntil(fd, buffer, deadline, [&] {
        request = parseHttpRequest(buffer);
        return request.what != httpRequest::kind::needMore;
      })) {
    return;
  }
  // needMore cannot arrive here, since readUntil succeeds only on another kind; it is listed to
  // complete the switch.
  switch (request.what) {
    case httpRequest::kind::badRequest:
    case httpRequest::kind::headTooLarge:
    case httpRequest::kind::needMore:
      (void)writeAll(fd, kHttpBadRequest);
      counters_.failTotal.fetch_add(1);
      return;
    case httpRequest::kind::connect:
      dialAndAnswer(request.target, kHttpTunnelReady, kHttpBadGateway, {}, request.consumed);
      return;
    case httpRequest::kind::forward:
      // The origin's own reply is relayed; the proxy sends none.
      dialAndAnswer(request.target, {}, kHttpBadGateway, request.head, request.consumed);
      return;
  }
}

// The path's active count, raised by dialDirect, stays raised as the job takes over the path. The
// client must be non-blocking first, because one relay thread serves every connection; the Linux
// dialer already creates outbound sockets that way.
void proxyMode::relayDirect(socketFd client, std::string pending, dialed outbound) {
  counters_.active.fetch_add(1);
  setNonBlocking(client.get());
  relayJob job;
  job.client = std::move(client);
  job.outbound = std::move(outbound.socket.fd);
  job.pendingUp = std::move(pending);
  job.path = std::move(outbound.path);
  relays_->add(std::move(job));
}

}  // namespace korvane
