// The dashboard window's rules over a fake operating system: which browser
// starts with which switches, when a window counts as closed, the close
// question while connected, and closing on request.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/task.h"
#include "dashboard/window.h"
#include "dashboard/windows/window_rules.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A recording fake: browsers are pids that "run" until the test ends them.
class fakeWindowSystem : public windowSystem {
 public:
  // Order matters: openWindow tries the programs in this order, so a test that puts the first one
  // into `failing` can expect the second as starts[1].
  std::vector<std::string> browsers{"/usr/bin/chromium", "/usr/bin/google-chrome"};
  std::set<std::string> failing;  // programs whose start fails
  std::deque<closeAnswer> answers;

  std::vector<std::string> findBrowsers() override { return browsers; }
  std::string profileFolder() override { return "/home/u/.local/share/Korvane/jendela"; }

  Result<std::shared_ptr<browserProcess>> startBrowser(const std::string& program,
                                                       const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    // The attempt is recorded before the failure check, so a program that fails to start still
    // counts in startCount(). A failed start uses up no pid.
    starts.push_back({program, args});
    if (failing.count(program)) return fail("exec failed");
    auto p = std::make_shared<browserProcess>(nextPid++);
    running.insert(p->pid);
    return p;
  }
  // Stands in for a blocking wait on the process: it polls until exitBrowser() has erased the pid
  // and then sets `exited`. A pid that is already gone ends the loop on the first pass.
  void waitBrowser(browserProcess& process) override {
    for (;;) {
      {
        // The inner block gives the lock back before the sleep. Held through the sleep, it would
        // keep exitBrowser() and the other recorders waiting.
        std::lock_guard lock(mu);
        if (!running.count(process.pid)) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    process.exited.store(true);
  }
  int profileOwner() override {
    std::lock_guard lock(mu);
    return owner;
  }
  // Records the request and nothing more. The pid stays in `running`, so a test that wants the
  // browser gone has to call exitBrowser() itself.
  void closeBrowser(int pid) override {
    std::lock_guard lock(mu);
    closed.push_back(pid);
  }
  Result<> openBrowser(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  }
  // The question is recorded before an answer is looked for, so one that gets no answer is counted
  // too. Answers are used up front to back, and an empty queue acts like a system that can show no
  // dialog.
  closeAnswer ask(const std::string& caption, const std::string& text) override {
    std::lock_guard lock(mu);
    questions.push_back(caption + "|" + text);
    if (answers.empty()) return closeAnswer::unavailable;
    const closeAnswer a = answers.front();
    answers.pop_front();
    return a;
  }

  // Does not touch the browserProcess itself. Its `exited` flag turns true once a running
  // waitBrowser() next polls, about 2 ms later.
  void exitBrowser(int pid) {
    std::lock_guard lock(mu);
    running.erase(pid);
  }
  void setOwner(int pid) {
    std::lock_guard lock(mu);
    owner = pid;
  }
  size_t startCount() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  size_t questionCount() {
    std::lock_guard lock(mu);
    return questions.size();
  }

  // Shared by the test thread and the tasks that run the watch and the wait. It is not recursive,
  // so code that holds it must not call a method of the fake that locks it again.
  std::mutex mu;
  struct start {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<start> starts;
  std::vector<std::string> opened;
  std::vector<std::string> questions;
  std::vector<int> closed;
  std::set<int> running;
  // 0 stands for "no browser holds the profile", the same value parseSingletonLock returns when it
  // finds no usable owner.
  int owner = 0;
  // Raised after each successful start, so nextPid - 1 is the newest browser: the first start gets
  // 1000, and after it nextPid is 1001.
  int nextPid = 1000;
};

// Short timings keep the tests quick. The sleeps below are sized against them: 400 ms, for one, is
// longer than both values together (170 ms).
constexpr windowTimings kFast{20ms, 150ms};

// Waits until `done` holds, for at most 10 s.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final 5 ms sleep
  // still counts.
  return done();
}

TEST(DashboardWindowTest, StartsTheFirstBrowserThatStartsWithTheAppSwitchesAndProfile) {
  auto sys = std::make_shared<fakeWindowSystem>();
  sys->failing.insert("/usr/bin/chromium");
  dashboardWindow window(sys, kFast);

  auto process = window.openWindow("http://127.0.0.1:7717");
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(window.appWindow());
  // Two starts for one window: the failed chromium attempt is recorded as well, which is why the
  // checks below look at index 1. No other task runs here, so the fields are read without the
  // lock.
  ASSERT_EQ(sys->starts.size(), 2u);
  EXPECT_EQ(sys->starts[1].program, "/usr/bin/google-chrome");
  const std::vector<std::string> expected{
      "--app=http://127.0.0.1:7717",
      "--user-data-dir=/home/u/.local/share/Korvane/jendela",
      "--window-size=1300,982",
      "--window-position=110,60",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-features=Translate,msHubApps,msEdgeIdentityFeatures",
      "--disable-background-networking",
  };
  EXPECT_EQ(sys->starts[1].args, expected);
  EXPECT_TRUE(sys->opened.empty());
  EXPECT_EQ(window.findDashboardWindow(), process->pid);

  // With no browser that starts, the address goes to the URL handler and the
  // window is no app window: a close request then leaves the user's tab alone.
  sys->failing.insert("/usr/bin/google-chrome");
  EXPECT_EQ(window.openWindow("http://127.0.0.1:7718"), nullptr);
  EXPECT_FALSE(window.appWindow());
  EXPECT_EQ(sys->opened, std::vector<std::string>{"http://127.0.0.1:7718"});
  window.closeDashboardWindow();
  EXPECT_TRUE(sys->closed.empty());
}

TEST(DashboardWindowTest, CloseRequestReachesTheAppWindowsBrowser) {
  auto sys = std::make_shared<fakeWindowSystem>();
  dashboardWindow window(sys, kFast);
  auto process = window.openWindow("http://127.0.0.1:7717");
  ASSERT_NE(process, nullptr);
  window.closeDashboardWindow();
  // The fake's record shows which pid the request went to, and it has to be the one openWindow
  // returned.
  EXPECT_EQ(sys->closed, std::vector<int>{process->pid});
}

TEST(DashboardWindowTest, WindowCountsAsClosedOnlyAfterTheGraceTime) {
  auto sys = std::make_shared<fakeWindowSystem>();
  dashboardWindow window(sys, kFast);
  Signal shutdown;
  auto process = window.openWindow("http://127.0.0.1:7717");
  ASSERT_NE(process, nullptr);
  // The monitor is called directly here, so the test runs the wait itself. Without this task
  // nothing in the test would set `exited` when the browser goes. The tests that go through
  // watchWindow start no wait of their own.
  safeGo("browser-process-wait", [sys, process] { sys->waitBrowser(*process); });

  std::atomic<bool> result{false};
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point gone;
  auto monitor = safeGo("window-watch", [&] {
    // `result` is stored before `returned`, so whoever sees `returned` set can also rely on the
    // result. True means the window was closed, false that shutdown ended the watch.
    result = window.monitorDashboardWindow(shutdown);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load()) << "the window is still there";

  // The browser hands its window to another browser on the same profile and
  // exits at once: the window is still there.
  sys->setOwner(4242);
  sys->exitBrowser(process->pid);
  // Well past the grace time: a monitor that looked at the exited process alone would have
  // returned by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(returned.load()) << "a browser that handed over is not a closed window";

  // Taken before the owner is cleared, so the measured span covers the whole grace time. Taken
  // afterwards, a delay of the test thread could make a correct wait look too short.
  gone = std::chrono::steady_clock::now();
  sys->setOwner(0);
  ASSERT_TRUE(monitor.waitFor(10s));
  EXPECT_TRUE(result.load());
  EXPECT_GE(std::chrono::steady_clock::now() - gone, kFast.grace);
}

TEST(DashboardWindowTest, MonitorEndsWithFalseOnShutdownEvenBeforeAnyWindow) {
  auto sys = std::make_shared<fakeWindowSystem>();
  dashboardWindow window(sys, kFast);
  Signal shutdown;
  // Starts as true, so the false checked at the end must have been written by the monitor.
  std::atomic<bool> result{true};
  auto monitor = safeGo("window-watch", [&] { result = window.monitorDashboardWindow(shutdown); });
  std::this_thread::sleep_for(60ms);
  shutdown.close();
  ASSERT_TRUE(monitor.waitFor(10s));
  EXPECT_FALSE(result.load());
}

// One watch of a window closed by the user, by the engine's activity and the
// user's answers.
struct closeCase {
  const char* name;
  bool active;
  // Handed to the fake in this order. An empty list makes ask() return `unavailable`, which is the
  // "no dialog" case.
  std::vector<closeAnswer> answers;
  size_t questions;        // questions asked before the watch settles
  size_t starts;           // browsers started in all (the first one included)
  bool shutdownRequested;  // at the end
};

TEST(DashboardWindowTest, ClosingTheWindowShutsDownOrAsksFirstWhileConnected) {
  const std::vector<closeCase> cases{
      {"idle: no question, shutdown", false, {}, 0, 1, true},
      {"connected, yes: shutdown", true, {closeAnswer::yes}, 1, 1, true},
      {"connected, no: reopened, keeps running", true, {closeAnswer::no}, 1, 2, false},
      {"connected, no dialog: keeps running, no new window", true, {}, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sys = std::make_shared<fakeWindowSystem>();
    sys->answers.assign(c.answers.begin(), c.answers.end());
    // The window and the signal are shared because the watcher task copies the pointers. If an
    // ASSERT leaves the test early, the task can still be running and must not use destroyed
    // objects.
    auto window = std::make_shared<dashboardWindow>(sys, kFast);
    auto shutdown = std::make_shared<Signal>();
    auto process = window->openWindow("http://127.0.0.1:7717");
    ASSERT_NE(process, nullptr);
    const bool active = c.active;
    auto watcher = safeGo("window-watch", [=] {
      window->watchWindow(process, "http://127.0.0.1:7717", *shutdown, [active] { return active; });
    });
    // Gives the watcher time to see the window while its browser still runs, before the browser
    // exits.
    std::this_thread::sleep_for(60ms);
    sys->exitBrowser(process->pid);

    if (c.shutdownRequested) {
      ASSERT_TRUE(shutdown->waitFor(10s));
      EXPECT_TRUE(watcher.waitFor(10s));
    } else {
      // Waiting for the question first and then for more than another grace time leaves room for a
      // wrong late shutdown or a second question to show up. After a "no", for example, browser
      // 1001 keeps running, so the counts must stay at one question and two starts.
      ASSERT_TRUE(eventually([&] { return sys->questionCount() >= c.questions; }));
      std::this_thread::sleep_for(kFast.grace + 200ms);
      EXPECT_FALSE(shutdown->isClosed());
    }
    // Compared exactly, because the wait above accepts a larger number of questions too.
    EXPECT_EQ(sys->questionCount(), c.questions);
    EXPECT_EQ(sys->startCount(), c.starts);
    if (c.questions > 0) {
      EXPECT_EQ(sys->questions[0], std::string(kCloseCaption) + "|" + kCloseQuestion);
    }
    // Ends the watch in the cases that keep running. In the shutdown cases the signal is already
    // closed and the watcher has returned.
    shutdown->close();
    EXPECT_TRUE(watcher.waitFor(10s));
  }
}

TEST(DashboardWindowTest, ReopenedWindowIsWatchedAndAFailedReopenShutsDown) {
  auto sys = std::make_shared<fakeWindowSystem>();
  // One answer for each of the two windows that get closed. Both are "no", so the shutdown at the
  // end comes from the failed reopen and not from the user's answer.
  sys->answers = {closeAnswer::no, closeAnswer::no};
  auto window = std::make_shared<dashboardWindow>(sys, kFast);
  auto shutdown = std::make_shared<Signal>();
  auto first = window->openWindow("http://127.0.0.1:7717");
  ASSERT_NE(first, nullptr);
  auto watcher = safeGo("window-watch", [=] {
    window->watchWindow(first, "http://127.0.0.1:7717", *shutdown, [] { return true; });
  });
  std::this_thread::sleep_for(60ms);  // the watcher has seen the window
  sys->exitBrowser(first->pid);
  ASSERT_TRUE(eventually([&] { return sys->startCount() == 2; }));
  EXPECT_FALSE(shutdown->isClosed());

  // The second window is closed too, and now no browser starts any more.
  std::this_thread::sleep_for(60ms);
  int second = 0;
  {
    std::lock_guard lock(sys->mu);
    // The test never gets the reopened process, since the watcher holds it, so its pid is worked
    // out from the counter: after two starts nextPid is 1002 and the second browser is 1001.
    second = sys->nextPid - 1;
    // Changed under the lock because startBrowser() reads it in the watcher's task, and before the
    // second exit, since otherwise the reopen could still find a browser that starts.
    sys->failing = {"/usr/bin/chromium", "/usr/bin/google-chrome"};
  }
  // Called outside the block above: exitBrowser() takes the same mutex and would deadlock if it
  // were still held.
  sys->exitBrowser(second);
  ASSERT_TRUE(shutdown->waitFor(10s));
  EXPECT_TRUE(watcher.waitFor(10s));
  EXPECT_EQ(sys->questionCount(), 2u);
  EXPECT_EQ(sys->opened.size(), 1u) << "the failed reopen fell back to the URL handler";
}

TEST(DashboardWindowTest, WindowFromTheDefaultBrowserIsNeverTakenForClosed) {
  auto sys = std::make_shared<fakeWindowSystem>();
  sys->browsers.clear();
  auto window = std::make_shared<dashboardWindow>(sys, kFast);
  auto shutdown = std::make_shared<Signal>();
  auto process = window->openWindow("http://127.0.0.1:7717");
  EXPECT_EQ(process, nullptr);
  auto watcher = safeGo("window-watch", [=] {
    window->watchWindow(process, "http://127.0.0.1:7717", *shutdown, nullptr);
  });
  // Three grace times with no process to watch: a missing process must not be read as a closed
  // window.
  std::this_thread::sleep_for(kFast.grace * 3);
  EXPECT_FALSE(shutdown->isClosed());
  shutdown->close();
  EXPECT_TRUE(watcher.waitFor(10s));
}

TEST(DashboardWindowTest, FindOnPathTakesTheFirstAbsoluteDirectoryThatHasTheProgram) {
  // "./chromium" is listed as present on purpose. If the "." entry were searched, the third row
  // would find it there instead of in /usr/bin.
  const std::set<std::string> present{"/opt/b/chromium", "/usr/bin/chromium", "./chromium"};
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  struct row {
    const char* path;
    std::optional<std::string> found;
  };
  // The second row also covers a trailing slash: "/opt/b/" must give "/opt/b/chromium" with a
  // single slash, since the lookup compares whole strings.
  const std::vector<row> rows{
      {"/usr/local/bin:/usr/bin:/bin", "/usr/bin/chromium"},
      {"/opt/b/:/usr/bin", "/opt/b/chromium"},
      {".::/usr/bin", "/usr/bin/chromium"},  // relative and empty entries never searched
      {"", std::nullopt},
      {"/nowhere", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(findOnPath("chromium", r.path, exists), r.found) << r.path;
  }
  EXPECT_EQ(findOnPath("../chromium", "/usr/bin", exists), std::nullopt);
}

// The text has to be the host name, a dash and then digits to the end. The host here contains a
// dash and a digit itself, so cutting at the first dash would give the wrong parts. Whatever does
// not fit gives 0, including 99999999999, which is beyond a 32-bit int (2147483647).
TEST(DashboardWindowTest, SingletonLockNamesTheOwnerOnThisHostOnly) {
  EXPECT_EQ(parseSingletonLock("desk-1-4242", "desk-1"), 4242);
  EXPECT_EQ(parseSingletonLock("other-4242", "desk-1"), 0);
  EXPECT_EQ(parseSingletonLock("desk-1-", "desk-1"), 0);
  EXPECT_EQ(parseSingletonLock("desk-1-42x", "desk-1"), 0);
  EXPECT_EQ(parseSingletonLock("desk-1-99999999999", "desk-1"), 0);
  EXPECT_EQ(parseSingletonLock("", "desk-1"), 0);
}

TEST(WindowRulesTest, BrowserCandidatesFollowTheEnvironment) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The map is captured by value, so the returned lookup stays valid after the temporary map
    // passed to env() is gone.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // The order is part of the rule: Edge is looked for under the x86 folder first, Chrome under the
  // plain one first.
  EXPECT_EQ(windows::browserCandidates(env({{"ProgramFiles(x86)", "C:\\PF86"}, {"ProgramFiles", "C:\\PF"}})),
            (std::vector<std::string>{"C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
                                      "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe",
                                      "C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
                                      "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe"}));
  // An unset variable gives an empty prefix.
  EXPECT_EQ(windows::browserCandidates(env({}))[0], "\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(windows::profileFolder(env({{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}})),
            "C:\\Users\\u\\AppData\\Local\\Korvane\\jendela");
  EXPECT_EQ(windows::kCloseQuestionFlags, 0x40134u);
}

// The match ignores case and accepts text around the name, but the single space inside it must be
// exact. The length is judged apart from the title: the rows with 0 and 513 fail, the latter
// although its text matches.
TEST(WindowRulesTest, DashboardTitleTest) {
  struct row {
    bool visible;
    int length;
    const char* title;
    bool match;
  };
  const std::vector<row> rows{
      {true, 13, "KorVane Cloud", true},
      {true, 30, "  KORVANE CLOUD - Chromium  ", true},  // another program's window matches too
      {true, 20, "my korvane cloud notes", true},
      {false, 13, "KorVane Cloud", false},
      {true, 0, "", false},
      {true, 513, "KorVane Cloud", false},
      {true, 12, "KorVaneCloud", false},
      {true, 14, "KorVane  Cloud", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(windows::isDashboardTitle(r.visible, r.length, r.title), r.match) << r.title;
  }
}

}  // namespace
}  // namespace korvane
