// The relay loop on epoll, level-triggered. Each connection's two sockets are
// registered with the interest their state needs (read while the direction
// has no backlog, write while it has one) and removed while they need none,
// so a half-closed peer cannot make the loop spin.
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/task.h"
#include "proxy/relay_loop.h"

namespace korvane {

namespace {

// Size of the one read buffer that all connections share on the loop thread. It is also the
// threshold for bulk mode: a read that fills it switches its direction to splice.
constexpr size_t kScratchSize = 128 * 1024;
// Reads per readiness event and direction, so one busy connection cannot
// starve the others.
constexpr int kReadsPerEvent = 4;
// Most events taken from one wait; sockets still ready beyond that are reported by the next wait,
// as the polling is level-triggered.
constexpr int kMaxEvents = 256;
// The capacity asked for each pipe, 1 MiB, and the most one splice call may take from a socket.
constexpr int kPipeSize = 1 << 20;

// A proxy holds two descriptors per connection; the default soft limit of
// 1024 would cap it near 500 connections.
void raiseOpenFileLimit() {
  // Lifts the soft limit to the hard one, which needs no privilege. It applies to the whole
  // process, and a failure just leaves the old limit in force.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Swapping with an empty string gives the memory back, where clear() would keep the capacity for
// as long as the connection lives.
void releaseBuffer(std::string& buffer) { std::string().swap(buffer); }

}  // namespace

// Everything the loop thread and the callers of relayLoop share. Callers hand over jobs through
// incoming under mu and wake the loop through wakeFd; the connections themselves are touched by
// the loop thread alone, so they need no lock.
struct relayLoop::state {
  state(proxyCounters& t, std::chrono::milliseconds up, std::chrono::milliseconds down)
      : totals(t), waitAfterUp(up), waitAfterDown(down) {}

  // One way of a connection. Its waiting bytes sit either in backlog or in the pipe, never in
  // both: a pipe is made only once the backlog is empty, and from then on reads go through the
  // pipe.
  struct direction {
    bool reading = true;  // the source has not ended
    bool done = false;    // the direction is over (source ended and flushed, or an error)
    std::string backlog;  // bytes the destination has not taken yet
    size_t offset = 0;    // bytes of `backlog` already written
    // Bulk transfer: once a read fills the whole loop buffer, the direction
    // moves its bytes through a pipe with splice, so they never pass through
    // user space. Idle and chatty connections never get a pipe.
    bool bulk = false;
    int pipeRead = -1;
    int pipeWrite = -1;
    size_t inPipe = 0;  // bytes spliced in and not yet out

    // While this is true the source is not read, which holds back a fast sender and bounds what is
    // kept in memory.
    bool hasBacklog() const { return !backlog.empty() || inPipe > 0; }
    // Can be called repeatedly, since the descriptors are reset to -1. Bytes still in the pipe are
    // dropped.
    void closePipe() {
      if (pipeRead >= 0) ::close(pipeRead);
      if (pipeWrite >= 0) ::close(pipeWrite);
      pipeRead = pipeWrite = -1;
      inPipe = 0;
    }
  };

  // A mask of 0 means the socket is not in the epoll set, and a deadline of max() means the
  // connection has no entry in deadlines.
  struct conn {
    uint64_t id = 0;
    socketFd client;
    socketFd outbound;
    direction up;    // client -> outbound
    direction down;  // outbound -> client
    uint32_t clientMask = 0;
    uint32_t outboundMask = 0;
    SteadyTime deadline = SteadyTime::max();
    std::shared_ptr<directProxyPath> path;
  };

  proxyCounters& totals;
  const std::chrono::milliseconds waitAfterUp;
  const std::chrono::milliseconds waitAfterDown;

  std::mutex mu;
  std::vector<relayJob> incoming;  // mu
  bool stopping = false;           // mu
  bool started = false;            // mu
  bool broken = false;             // mu: the loop could not be set up
  TaskHandle task;                 // mu
  int epollFd = -1;                // set before the task starts
  int wakeFd = -1;
  // Counts queued jobs as well as running connections; atomic so that open() can read it without
  // mu.
  std::atomic<size_t> openCount{0};

  // Loop thread only.
  std::unordered_map<uint64_t, std::unique_ptr<conn>> conns;
  // Ordered by time, so the first entry is the next to expire. The id in the pair keeps two
  // connections with the same deadline apart.
  std::set<std::pair<SteadyTime, uint64_t>> deadlines;
  // Starts at 1 because epoll key 0 belongs to wakeFd.
  uint64_t nextId = 1;
  std::vector<char> scratch;

  void run();
  void takeIncoming();
  void onEvent(conn& c, bool clientSide, uint32_t events);
  void readSome(conn& c, bool upward);
  void spliceSome(conn& c, bool upward);
  void flush(conn& c, bool upward);
  void flushPipe(conn& c, bool upward);
  void finish(conn& c, bool upward);
  void fail(conn& c, bool upward) { finish(c, upward); }
  void count(conn& c, bool upward, size_t bytes);
  void updateInterest(conn& c);
  void close(uint64_t id);
  direction& dir(conn& c, bool upward) { return upward ? c.up : c.down; }
  int source(conn& c, bool upward) { return upward ? c.client.get() : c.outbound.get(); }
  int destination(conn& c, bool upward) { return upward ? c.outbound.get() : c.client.get(); }
};

relayLoop::relayLoop(proxyCounters& totals, std::chrono::milliseconds waitAfterUp,
                     std::chrono::milliseconds waitAfterDown)
    : state_(std::make_unique<state>(totals, waitAfterUp, waitAfterDown)) {}

// Stops the loop and waits for it before closing the descriptors it uses. The wait happens outside
// mu, because the loop takes mu to see the stopping flag.
relayLoop::~relayLoop() {
  TaskHandle task;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    task = state_->task;
    if (state_->wakeFd >= 0) {
      uint64_t one = 1;
      (void)::write(state_->wakeFd, &one, sizeof one);
    }
  }
  task.wait();
  // Jobs the loop never picked up still hold their active counts, which are given back here.
  for (relayJob& job : state_->incoming) {
    state_->totals.active.fetch_sub(1);
    if (job.path) job.path->active.fetch_sub(1);
  }
  if (state_->epollFd >= 0) ::close(state_->epollFd);
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

size_t relayLoop::open() const { return state_->openCount.load(); }

// The first call starts the loop. The job arrives already counted in active, so a refusal must
// take that count back, just as closing a connection does later. A failed setup sets broken, and
// later calls are then refused without another try.
bool relayLoop::add(relayJob job) {
  state& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.started && !s.broken && !s.stopping) {
    raiseOpenFileLimit();
    s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (s.epollFd < 0 || s.wakeFd < 0 || ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &wake) != 0) {
      writeLogf("proxy: relay loop could not start: {}", ::strerror(errno));
      s.broken = true;
    } else {
      s.started = true;
      // The task borrows s by reference, which holds because the destructor waits for it before
      // the state goes away.
      s.task = safeGo("proxy-relay", [&s] { s.run(); });
    }
  }
  if (!s.started || s.stopping) {
    lock.unlock();
    s.totals.active.fetch_sub(1);
    if (job.path) job.path->active.fetch_sub(1);
    return false;
  }
  // Counted before the job is queued and while mu is held, so the loop cannot lower the count
  // first.
  s.openCount.fetch_add(1);
  s.incoming.push_back(std::move(job));
  uint64_t one = 1;
  (void)::write(s.wakeFd, &one, sizeof one);
  return true;
}

void relayLoop::state::run() {
  scratch.resize(kScratchSize);
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    if (!deadlines.empty()) {
      const auto left = deadlines.begin()->first - steadyNow();
      // Rounded up, so 1.2 ms left waits 2 ms; rounding down would wake the loop early and make it
      // spin until the deadline passed. With no deadline the wait has no limit, otherwise it is at
      // most 60 seconds.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
    }
    const int ready = ::epoll_wait(epollFd, events, kMaxEvents, timeout);
    // An interrupted wait carries no events but still goes on to the deadline and stopping checks
    // below.
    if (ready < 0 && errno != EINTR) {
      writeLogf("proxy: relay loop wait failed: {}", ::strerror(errno));
      break;
    }
    for (int i = 0; i < ready; ++i) {
      // The key holds the connection id shifted left by one, with the low bit telling the side: id
      // 5 gives 10 for its client and 11 for its outbound socket. Ids are not reused, so a stale
      // event in this batch cannot reach a newer connection.
      const uint64_t key = events[i].data.u64;
      if (key == 0) {
        // One read resets the eventfd counter, so several wakeups merge into one; takeIncoming
        // then collects all the jobs queued so far.
        uint64_t drained = 0;
        (void)::read(wakeFd, &drained, sizeof drained);
        continue;
      }
      auto found = conns.find(key >> 1);
      if (found == conns.end()) continue;  // closed earlier in this round
      conn& c = *found->second;
      onEvent(c, (key & 1) == 0, events[i].events);
      if (c.up.done && c.down.done) {
        close(c.id);
      } else {
        updateInterest(c);
      }
    }
    const SteadyTime now = steadyNow();
    while (!deadlines.empty() && deadlines.begin()->first <= now) close(deadlines.begin()->second);
    {
      std::lock_guard lock(mu);
      // Tested before new jobs are taken; those left in incoming are settled by the destructor.
      if (stopping) break;
    }
    takeIncoming();
  }
  while (!conns.empty()) close(conns.begin()->first);
}

// Moves queued jobs into conns. The swap keeps mu held only briefly, so callers of add do not wait
// for the socket work.
void relayLoop::state::takeIncoming() {
  std::vector<relayJob> jobs;
  {
    std::lock_guard lock(mu);
    jobs.swap(incoming);
  }
  for (relayJob& job : jobs) {
    auto c = std::make_unique<conn>();
    c->id = nextId++;
    c->client = std::move(job.client);
    c->outbound = std::move(job.outbound);
    // Bytes already read from the client go out as a backlog, ahead of anything read later, since
    // reading waits until the backlog is gone.
    c->up.backlog = std::move(job.pendingUp);
    c->path = std::move(job.path);
    conn& ref = *c;
    conns.emplace(ref.id, std::move(c));
    if (!ref.up.backlog.empty()) flush(ref, true);
    if (ref.up.done && ref.down.done) {
      close(ref.id);
    } else {
      updateInterest(ref);
    }
  }
}

// One socket serves both directions, so an event may flush one and read the other. Hang-ups and
// errors count as both readable and writable, so that the following read or write meets the
// condition and ends its direction.
void relayLoop::state::onEvent(conn& c, bool clientSide, uint32_t events) {
  const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
  const bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  // The client's socket is the upward source and the downward destination.
  const bool sourceDir = clientSide;  // upward when the client is the source
  direction& in = dir(c, sourceDir);
  direction& out = dir(c, !sourceDir);
  if (writable && !out.done && out.hasBacklog()) {
    if (out.inPipe > 0) {
      flushPipe(c, !sourceDir);
    } else {
      flush(c, !sourceDir);
    }
  }
  if (readable && in.reading && !in.done && !in.hasBacklog()) readSome(c, sourceDir);
}

// Called with bytes the destination has accepted, not with bytes read, so a backlog dropped on
// failure is not counted.
void relayLoop::state::count(conn& c, bool upward, size_t bytes) {
  if (bytes == 0) return;
  if (upward) {
    totals.bytesUp.fetch_add(bytes);
    if (c.path) c.path->bytesUp.fetch_add(bytes);
  } else {
    totals.bytesDown.fetch_add(bytes);
    if (c.path) c.path->bytesDown.fetch_add(bytes);
  }
}

// Moves bytes from source to destination, trying the send at once rather than waiting for a write
// event. It must be called with no backlog, or the new bytes would overtake or overwrite the old
// ones.
void relayLoop::state::readSome(conn& c, bool upward) {
  direction& d = dir(c, upward);
  if (d.bulk && d.pipeRead < 0) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      d.pipeRead = fds[0];
      d.pipeWrite = fds[1];
      (void)::fcntl(d.pipeWrite, F_SETPIPE_SZ, kPipeSize);
    } else {
      // Cleared for this attempt; another read that fills the buffer sets it again and so retries
      // the pipe.
      d.bulk = false;  // out of descriptors: stay with the buffer
    }
  }
  if (d.pipeRead >= 0) {
    spliceSome(c, upward);
    return;
  }
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t got = ::recv(source(c, upward), scratch.data(), scratch.size(), 0);
    if (got == 0) {
      d.reading = false;
      finish(c, upward);
      return;
    }
    if (got < 0) {
      // Nothing is lost by returning: level-triggered polling reports the socket again while it
      // has data.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(c, upward);
      return;
    }
    ssize_t sent = ::send(destination(c, upward), scratch.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(c, upward);
        return;
      }
      sent = 0;
    }
    count(c, upward, static_cast<size_t>(sent));
    // With 1000 bytes read and 600 sent, 600 are counted and the other 400 become the backlog.
    // updateInterest then stops reading the source and waits for the destination to be writable.
    if (sent < got) {
      d.backlog.assign(scratch.data() + sent, static_cast<size_t>(got - sent));
      d.offset = 0;
      return;
    }
    if (static_cast<size_t>(got) < scratch.size()) return;  // drained for now
    // The pipe is made at the next read event, not here.
    d.bulk = true;
    return;
  }
}

void relayLoop::state::spliceSome(conn& c, bool upward) {
  direction& d = dir(c, upward);
  for (int round = 0; round < kReadsPerEvent; ++round) {
    const ssize_t got = ::splice(source(c, upward), nullptr, d.pipeWrite, nullptr, kPipeSize,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (got == 0) {
      d.reading = false;
      finish(c, upward);
      return;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(c, upward);
      return;
    }
    // Each round empties the pipe before the next begins. With bytes left in it, a would-block
    // result could mean a full pipe as well as an idle source.
    d.inPipe += static_cast<size_t>(got);
    flushPipe(c, upward);
    if (d.done || d.inPipe > 0) return;
  }
}

void relayLoop::state::flushPipe(conn& c, bool upward) {
  direction& d = dir(c, upward);
  while (d.inPipe > 0) {
    const ssize_t sent =
        ::splice(d.pipeRead, nullptr, destination(c, upward), nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(c, upward);
      return;
    }
    // No progress with bytes still in the pipe would repeat this loop forever, so it ends the
    // direction.
    if (sent == 0) {
      fail(c, upward);
      return;
    }
    count(c, upward, static_cast<size_t>(sent));
    d.inPipe -= static_cast<size_t>(sent);
  }
  if (!d.reading) finish(c, upward);
}

void relayLoop::state::flush(conn& c, bool upward) {
  direction& d = dir(c, upward);
  // A partial send just advances offset, leaving the rest in place; the buffer is released once
  // all of it is written.
  while (d.offset < d.backlog.size()) {
    const ssize_t sent =
        ::send(destination(c, upward), d.backlog.data() + d.offset, d.backlog.size() - d.offset, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(c, upward);
      return;
    }
    count(c, upward, static_cast<size_t>(sent));
    d.offset += static_cast<size_t>(sent);
  }
  releaseBuffer(d.backlog);
  d.offset = 0;
  if (!d.reading) finish(c, upward);
}

// Ends one direction, whether its source closed or an error occurred, and passes the end on by
// shutting down the destination's write side. The opposite direction may go on. A second call does
// nothing.
void relayLoop::state::finish(conn& c, bool upward) {
  direction& d = dir(c, upward);
  if (d.done) return;
  d.done = true;
  d.reading = false;
  d.closePipe();
  releaseBuffer(d.backlog);
  d.offset = 0;
  (void)::shutdown(destination(c, upward), SHUT_WR);
  // The first direction to end starts the clock for the other, and traffic does not extend it.
  // When the second ends no deadline is needed, as the caller closes the connection once both are
  // done.
  if (c.deadline == SteadyTime::max() && !dir(c, !upward).done) {
    c.deadline = steadyNow() + (upward ? waitAfterUp : waitAfterDown);
    deadlines.emplace(c.deadline, c.id);
  }
}

void relayLoop::state::updateInterest(conn& c) {
  // Brings the epoll set in line with the wanted mask and skips the system call when nothing
  // changed. A mask of 0 removes the socket, because epoll reports hang-ups and errors even for an
  // empty mask.
  auto apply = [&](int fd, uint32_t& current, uint32_t wanted, bool clientSide) {
    if (wanted == current) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = (c.id << 1) | (clientSide ? 0 : 1);
    if (current == 0) {
      ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev);
    } else if (wanted == 0) {
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    } else {
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
    }
    current = wanted;
  };
  // A socket is read for the direction it feeds and written for the one it receives, so its mask
  // joins both needs.
  auto wants = [](const direction& source, const direction& sink) {
    uint32_t mask = 0;
    if (source.reading && !source.done && !source.hasBacklog()) mask |= EPOLLIN | EPOLLRDHUP;
    if (!sink.done && sink.hasBacklog()) mask |= EPOLLOUT;
    return mask;
  };
  apply(c.client.get(), c.clientMask, wants(c.up, c.down), true);
  apply(c.outbound.get(), c.outboundMask, wants(c.down, c.up), false);
}

void relayLoop::state::close(uint64_t id) {
  auto found = conns.find(id);
  if (found == conns.end()) return;
  // Taken out of the map first, so the object outlives its entry until this function returns.
  std::unique_ptr<conn> c = std::move(found->second);
  conns.erase(found);
  // The entry must go too: the expiry loop in run closes the first deadline repeatedly and would
  // never get past one left behind.
  if (c->deadline != SteadyTime::max()) deadlines.erase({c->deadline, id});
  // Closing the descriptors removes them from the epoll set.
  c->client.reset();
  c->outbound.reset();
  c->up.closePipe();
  c->down.closePipe();
  if (c->path) c->path->active.fetch_sub(1);
  totals.active.fetch_sub(1);
  openCount.fetch_sub(1);
}

}  // namespace korvane
