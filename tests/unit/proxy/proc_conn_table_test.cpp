// The Linux connection table: the /proc text readers, a synthetic /proc tree,
// and the real /proc with sockets this test opens itself.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "proxy/app_tracker.h"
#include "proxy/linux/proc_conn_table.h"
#include "proxy/linux/proc_net.h"
#include "testing/fake_proc_tree.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

TEST(ProcNetTest, TableRows) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
      "   1: 0F02000A:C350 5DB8D822:01BB 01 00000000:00000000 02:0000A2B1 00000000  1000        0 77 2 0\n"
      "   2: 0F02000A:C351 5DB8D822:01BB 06 00000000:00000000 03:00000DAC 00000000     0        0 0 3 0\n"
      "   3: garbage line\n"
      "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5 1\n";
  EXPECT_EQ(parseProcNetTable(v4, false), (std::vector<procSocket>{{8080, 4242}, {50000, 77}}))
      << "TIME_WAIT rows (inode 0), short and malformed lines are left out";

  // Each group of four address bytes is printed as a little-endian word, so the mapped prefix
  // 0000ffff appears as FFFF0000 and 2001:db8 as B80D0120. Rows 0 and 1 hold ports 0x50 = 80 and
  // 0x16 = 22.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:0050 0000000000000000FFFF00000100007F:D431 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 11 1\n"
      "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 12 1\n"
      "   2: 00000000000000000000000001000000:0017 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 13 1\n"
      "   3: B80D0120000000000000000001000000:0018 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 14 1\n";
  EXPECT_EQ(parseProcNetTable(v6, true), (std::vector<procSocket>{{80, 11}, {22, 12}}))
      << "IPv4-mapped and unspecified addresses carry IPv4; ::1 and 2001:db8::1 do not";
  EXPECT_TRUE(parseProcNetTable(v6, false).empty()) << "a v6 address in a v4 table is not a row";
  EXPECT_TRUE(parseProcNetTable("", false).empty());
}

TEST(ProcNetTest, LinksAndStat) {
  // An inode counts only when digits alone fill the brackets after the socket prefix; a link to a
  // pipe or a file names no socket.
  EXPECT_EQ(socketInode("socket:[12345]"), 12345u);
  EXPECT_EQ(socketInode("socket:[]"), std::nullopt);
  EXPECT_EQ(socketInode("socket:[12a]"), std::nullopt);
  EXPECT_EQ(socketInode("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(socketInode("/dev/null"), std::nullopt);

  // A command name may itself hold spaces and parentheses, so the fields have to be counted from
  // the last closing one. The start time is the 22nd field of the line, here 98765; a line that
  // ends sooner gives nothing.
  EXPECT_EQ(statStartTime("42 (a) b) c) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98765 1 2"), 98765u);
  EXPECT_EQ(statStartTime("42 (sh) S 1 42"), std::nullopt);
  EXPECT_EQ(statStartTime("no parenthesis"), std::nullopt);
}

TEST(ProcConnTableTest, SyntheticTree) {
  testing::TempDir dir;
  testing::FakeProcTree tree(dir.path());
  const std::string mapped = "0000000000000000FFFF00000100007F";
  // Inode numbers join the two halves of the tree: port 443 has inode 10, which process 300 below
  // holds, so that row belongs to 300.
  tree.writeTable("tcp", {{443, 10}, {444, 11}, {445, 99}});
  tree.writeTable("tcp6", {{8080, 12, mapped}});
  tree.writeTable("udp", {{5353, 20}});
  // udp6 missing: that table is simply not read.
  tree.addProcess({300, 5000, "/usr/bin/firefox-esr", {10, 20}, 3});
  // Linux appends " (deleted)" to the exe link once the program's file is gone; processImage is
  // expected to cut it off.
  tree.addProcess({301, 6000, "/opt/game/game (deleted)", {11, 12}});
  tree.addProcess({302, 7000, "", {}, 2});

  // One table object serves both readings, because the second part of the test depends on what the
  // first left remembered.
  procConnTable table(dir.path().string());
  const connTables t = table.readTables();
  ASSERT_TRUE(t.tcp.has_value());
  ASSERT_TRUE(t.udp.has_value());
  auto sorted = [](std::vector<connRow> rows) {
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.localPort < b.localPort; });
    return rows;
  };
  EXPECT_EQ(sorted(*t.tcp), (std::vector<connRow>{{443, 300, 5000}, {444, 301, 6000}, {8080, 301, 6000}}))
      << "inode 99 has no owner";
  EXPECT_EQ(*t.udp, (std::vector<connRow>{{5353, 300, 5000}}));

  // A process is identified by id and start time together, since Linux reuses ids; either one
  // being wrong gives an empty path.
  EXPECT_EQ(table.processImage(300, 5000), "/usr/bin/firefox-esr");
  EXPECT_EQ(table.processImage(301, 6000), "/opt/game/game");
  EXPECT_EQ(table.processImage(300, 4999), "") << "the id names another process now";
  EXPECT_EQ(table.processImage(302, 7000), "") << "no exe link";
  EXPECT_EQ(table.processImage(999, 1), "");

  // A missing root gives no list at all, which a caller can tell apart from a list with no rows.
  EXPECT_FALSE(procConnTable((dir.path() / "absent").string()).readTables().tcp.has_value());

  // The next reading: process 301 ended, a new process with the same id
  // holds socket 11 now (it inherited it), and process 300 opened socket 30.
  tree.removeProcess(301);
  // The id 301 stays but the start time moves from 6000 to 6500, so port 444 must be credited to
  // the new process and not to the remembered one.
  tree.addProcess({301, 6500, "/usr/bin/curl", {11}});
  tree.removeProcess(300);
  tree.addProcess({300, 5000, "/usr/bin/firefox-esr", {10, 20, 30}, 3});
  tree.writeTable("tcp", {{443, 10}, {444, 11}, {446, 30}});
  tree.writeTable("tcp6", {{8080, 12, mapped}});
  const connTables again = table.readTables();
  EXPECT_EQ(sorted(*again.tcp), (std::vector<connRow>{{443, 300, 5000}, {444, 301, 6500}, {446, 300, 5000}}))
      << "a remembered owner that ended gives its sockets up; socket 12 went with it";
}

// A socket of this process, bound to 127.0.0.1 with a port the system picks.
struct ownSocket {
  explicit ownSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A TCP socket that is merely bound has no row in /proc/net/tcp; listening gives it one.
    if (type == SOCK_STREAM) ::listen(fd, 1);
    // Binding to port 0 lets the kernel choose, so the number has to be read back before the test
    // can look it up.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~ownSocket() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

// A dual-stack socket bound to :: (IPv4 reaches it through mapped addresses).
struct dualStackSocket {
  dualStackSocket() {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // IPv4 traffic is accepted only with this option off, and it has to be set before the bind.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin6_port);
  }
  ~dualStackSocket() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
  // False where the host offers no usable IPv6; the test then leaves out the lookup for this
  // socket.
  bool ok = false;
};

TEST(ProcConnTableTest, FindsThisProgramsSocketsInRealProc) {
  ownSocket tcp(SOCK_STREAM);
  ownSocket udp(SOCK_DGRAM);
  dualStackSocket dual;
  ASSERT_NE(tcp.port, 0);
  ASSERT_NE(udp.port, 0);

  procConnTable table;
  appTrackerOptions options;
  options.refreshEvery = std::chrono::hours(1);
  appTracker tracker(table, options);
  tracker.refreshApps();

  const std::string self = executableName(std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(tracker.exeForPort(tcp.port), self);
  EXPECT_EQ(tracker.exeForPort(udp.port), self);
  if (dual.ok) {
    EXPECT_EQ(tracker.exeForPort(dual.port), self);
  }

  const auto apps = tracker.listRunningApps();
  const auto me = std::find_if(apps.begin(), apps.end(),
                               [](const AppEntry& e) { return e.PID == static_cast<uint32_t>(::getpid()); });
  ASSERT_NE(me, apps.end());
  EXPECT_EQ(me->Name, self);
  EXPECT_EQ(me->Path, std::filesystem::read_symlink("/proc/self/exe").string());
}

// As an unprivileged user the tracker sees its own sockets and quietly skips
// everyone else's (here: this root test's own).
TEST(ProcConnTableTest, UnprivilegedReaderSkipsOtherUsersQuietly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ownSocket rootSocket(SOCK_STREAM);
  int pipeFds[2];
  // The child reports through this pipe as a single byte, since gtest failures recorded in a
  // forked process would not reach the parent.
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    ::close(rootSocket.fd);  // the copy inherited by fork would make it this user's too
    char verdict = 'x';
    // The group is dropped first: once the root user id is gone, the process may no longer change
    // its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      // Changing credentials made this process undumpable, which hides its
      // own /proc entries from itself; an ordinary program is dumpable.
      ::prctl(PR_SET_DUMPABLE, 1);
      ownSocket mine(SOCK_DGRAM);
      procConnTable table;
      appTrackerOptions options;
      options.refreshEvery = std::chrono::hours(1);
      options.clock = [] { return SteadyTime(std::chrono::seconds(100)); };
      appTracker tracker(table, options);
      tracker.refreshApps();
      const bool seesMine = !tracker.exeForPort(mine.port).empty();
      const bool seesRoot = !tracker.exeForPort(rootSocket.port).empty();
      // A reader that misses its own socket reports m even if it also sees root's.
      verdict = seesMine && !seesRoot ? 'y' : (seesMine ? 'r' : 'm');
    }
    (void)!::write(pipeFds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char verdict = 0;
  // With the parent's write end closed, a child that dies early makes this read return 0 instead
  // of blocking for good.
  ASSERT_EQ(::read(pipeFds[0], &verdict, 1), 1);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 'y') << "x: could not drop privileges, r: saw root's socket, m: missed its own";
}

}  // namespace
}  // namespace korvane
