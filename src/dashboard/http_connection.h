// The dashboard's HTTP connections, served by this code instead of the HTTP
// library's own socket loop, so that a connection costs little before the
// guard has looked at its request:
//   - the request line and headers must arrive within `head` of the request's
//     first byte, and the whole request (body included) within `request`;
//   - at most `maxConnections` connections are served at once; when a new one
//     arrives at that limit, the connection that has been idle or reading a
//     request head the longest is shed to make room (one whose request passed
//     the guard is never shed), and the new one is closed only when every
//     connection is busy with an admitted request;
//   - a connection whose request the guard refused (or whose body is left
//     unread) is closed after the reply, so no body of a refused request is
//     ever read as the next request;
//   - a request with a method the library's parser does not know is handed to
//     it as TRACE, which no route serves, so the guard still decides on it.
//
// The guard (api_server.cpp, a pre-routing handler) reports what it decided
// through currentHttpConnection(). Threads: each connection runs on its own
// task; the registry is shared by them and by the accepting thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"

namespace korvane {

// The limits of served connections.
struct serveLimits {
  std::chrono::seconds head{5};      // request line and headers, from the request's first byte
  std::chrono::seconds request{15};  // the whole request, body included
  std::chrono::seconds write{20};    // any one wait to write a reply
  std::chrono::seconds idle{60};     // a kept-alive connection between requests
  size_t maxConnections = 64;
  size_t maxBody = 1 << 20;  // bytes; the largest request body read
};

class connectionRegistry;

// One served connection, as the guard sees it.
class httpConnection {
 public:
  enum class phase { idle, head, admitted };

  httpConnection(int fd, connectionRegistry& registry) : fd_(fd), registry_(registry) {}

  // The guard let the request through: it is past its head and is not shed.
  void admitted();
  // The connection closes after the reply now being made.
  void closeAfterReply() { closeAfterReply_ = true; }

  int fd() const { return fd_; }

 private:
  friend class connectionRegistry;
  friend class guardedHttpServer;
  friend class connectionStream;

  const int fd_;
  connectionRegistry& registry_;
  // Guarded by the registry's mutex.
  phase phase_ = phase::idle;
  SteadyTime since_ = steadyNow();
  bool shed_ = false;
  // Touched by the connection's own thread only.
  bool closeAfterReply_ = false;
  bool guardRan_ = false;
};

// The connection whose request this thread is serving, or nullptr.
httpConnection* currentHttpConnection();

class connectionRegistry {
 public:
  // Takes `conn` in; at the limit, sheds the connection idle or reading a
  // head the longest. False when none could be shed (conn is not taken in).
  bool admit(httpConnection& conn, size_t limit);
  void leave(httpConnection& conn);
  void setPhase(httpConnection& conn, httpConnection::phase p);
  size_t size();

 private:
  std::mutex mu_;
  std::list<httpConnection*> live_;  // guarded by mu_
};

// httplib::Server with the connection loop above.
class guardedHttpServer : public httplib::Server {
 public:
  guardedHttpServer(serveLimits limits, std::shared_ptr<connectionRegistry> registry)
      : limits_(limits), registry_(std::move(registry)) {}

  // While set on a thread, a connection handed to this server on that thread
  // is closed at once (used when no task could be started for it).
  static void refuseOnThisThread(bool on);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const serveLimits limits_;
  const std::shared_ptr<connectionRegistry> registry_;
};

}  // namespace korvane
