// The app tracker over a scripted connection table and a test clock: the
// published map and list, the sticky window, process-id reuse, the forced
// refresh and the proxy-mode helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "proxy/app_tracker.h"

namespace korvane {
namespace {

// Stands in for the system's connection table and counts how often it is asked. The lock is needed
// because a started tracker reads from its own task while the test thread changes the tables.
class FakeConnTable final : public ConnTable {
 public:
  // Replaces both tables under one lock, so a reader cannot see a new TCP table beside an old UDP
  // one. nullopt stands for a table that could not be read, an empty vector for one without
  // connections.
  void set(std::optional<std::vector<connRow>> tcp, std::optional<std::vector<connRow>> udp) {
    std::lock_guard lock(mu_);
    tables_.tcp = std::move(tcp);
    tables_.udp = std::move(udp);
  }
  void setImage(uint32_t pid, uint64_t start, std::string path) {
    std::lock_guard lock(mu_);
    images_[{pid, start}] = std::move(path);
  }
  connTables readTables() override {
    std::lock_guard lock(mu_);
    ++reads_;
    return tables_;
  }
  // An unknown pair of process id and start time yields an empty path, which is how a process that
  // cannot be inspected looks to the tracker.
  std::string processImage(uint32_t pid, uint64_t start) override {
    std::lock_guard lock(mu_);
    ++imageLookups_;
    auto found = images_.find({pid, start});
    return found == images_.end() ? std::string() : found->second;
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int imageLookups() {
    std::lock_guard lock(mu_);
    return imageLookups_;
  }

 private:
  std::mutex mu_;
  connTables tables_;
  // The start time is part of the key because process ids are reused; 100 started at 1 and 100
  // started at 50 are different processes.
  std::map<std::pair<uint32_t, uint64_t>, std::string> images_;
  int reads_ = 0;
  int imageLookups_ = 0;
};

class AppTrackerTest : public ::testing::Test {
 protected:
  AppTrackerTest() {
    table.setImage(100, 1, "/usr/bin/Firefox-ESR");
    table.setImage(200, 7, "/opt/game/bin/game");
    // Process 4 has an image on purpose: if it owns no port, that is due to its id and not to a
    // missing path.
    table.setImage(4, 1, "/system");
  }
  appTrackerOptions options() {
    appTrackerOptions o;
    o.refreshEvery = std::chrono::hours(1);  // tests refresh by hand
    // The value is atomic because the tracker's task may read the clock while a test advances it.
    // The lambda captures the fixture, which outlives the trackers since those are locals of the
    // test bodies.
    o.clock = [this] { return SteadyTime(std::chrono::milliseconds(clockMs.load())); };
    return o;
  }

  FakeConnTable table;
  std::atomic<int64_t> clockMs{1'000'000};
};

TEST_F(AppTrackerTest, PublishesOwnersAndOneEntryPerProcess) {
  appTracker tracker(table, options());
  // A row is port, process id, start time. Port 443 is in both tables with different owners, ids 4
  // and 0 are the excluded ones, and 300 has no image.
  table.set(std::vector<connRow>{{443, 100, 1}, {444, 100, 1}, {80, 4, 1}, {81, 0, 0}, {9000, 300, 1}},
            std::vector<connRow>{{443, 200, 7}, {5353, 100, 1}});
  tracker.refreshApps();

  EXPECT_EQ(tracker.exeForPort(444), "firefox-esr");
  EXPECT_EQ(tracker.exeForPort(443), "game") << "the UDP row's owner wins a port in both tables";
  EXPECT_EQ(tracker.exeForPort(80), "") << "process ids 0 and 4 own nothing";
  EXPECT_EQ(tracker.exeForPort(9000), "") << "an uninspectable process owns nothing";
  // Process 100 holds three rows but gets one entry. The name is lower-cased for matching, while
  // the path keeps its original case.
  const std::vector<AppEntry> want{{100, "firefox-esr", "/usr/bin/Firefox-ESR"}, {200, "game", "/opt/game/bin/game"}};
  EXPECT_EQ(tracker.listRunningApps(), want);
}

TEST_F(AppTrackerTest, UnreadableTableContributesNothing) {
  appTracker tracker(table, options());
  // The failed TCP read must not discard the UDP rows that were read along with it.
  table.set(std::nullopt, std::vector<connRow>{{5353, 100, 1}});
  tracker.refreshApps();
  EXPECT_EQ(tracker.exeForPort(5353), "firefox-esr");
  EXPECT_EQ(tracker.listRunningApps().size(), 1u);
}

TEST_F(AppTrackerTest, PortsStickForFiveSecondsAfterLastSeen) {
  appTracker tracker(table, options());
  table.set(std::vector<connRow>{{443, 100, 1}}, std::vector<connRow>{});
  tracker.refreshApps();
  // From here on the port is in neither table, so whatever exeForPort still returns comes from the
  // tracker's memory.
  table.set(std::vector<connRow>{}, std::vector<connRow>{});

  clockMs += 3000;
  tracker.refreshApps();
  EXPECT_EQ(tracker.exeForPort(443), "firefox-esr") << "closed 3 s ago: still attributed";
  EXPECT_TRUE(tracker.listRunningApps().empty()) << "the list shows only what runs now";

  // 3000 + 2000 gives exactly 5000 ms since the port was last listed, and the limit is inclusive;
  // one more millisecond drops it. The refresh at 3000 ms did not extend the time, because it no
  // longer found the port in a table.
  clockMs += 2000;
  tracker.refreshApps();
  EXPECT_EQ(tracker.exeForPort(443), "firefox-esr") << "exactly 5 s: still kept";
  clockMs += 1;
  tracker.refreshApps();
  EXPECT_EQ(tracker.exeForPort(443), "") << "more than 5 s since last listed";
}

TEST_F(AppTrackerTest, ReusedProcessIdGetsItsOwnName) {
  appTracker tracker(table, options());
  table.set(std::vector<connRow>{{443, 100, 1}}, std::vector<connRow>{});
  tracker.refreshApps();
  tracker.refreshApps();
  EXPECT_EQ(table.imageLookups(), 1) << "an image is looked up once per process";

  // Process 100 ended; a new program got its id.
  table.setImage(100, 50, "/usr/bin/curl");
  // Port and process id are unchanged and only the start time differs. A name remembered by id
  // alone would still say firefox-esr.
  table.set(std::vector<connRow>{{443, 100, 50}}, std::vector<connRow>{});
  tracker.refreshApps();
  EXPECT_EQ(tracker.exeForPort(443), "curl");
  EXPECT_EQ(tracker.listRunningApps().at(0).Path, "/usr/bin/curl");
}

TEST_F(AppTrackerTest, UninspectableProcessIsNotAskedAgain) {
  appTracker tracker(table, options());
  // Process 999 has no image. The empty answer is remembered like a real one, so the second
  // refresh does not repeat the lookup.
  table.set(std::vector<connRow>{{1, 999, 1}}, std::vector<connRow>{});
  tracker.refreshApps();
  tracker.refreshApps();
  EXPECT_EQ(table.imageLookups(), 1);
}

TEST_F(AppTrackerTest, ForcedRefreshAtMostOncePerWindow) {
  appTrackerOptions o = options();
  // Keeps the real wait short in the branch where a forced refresh is held back.
  o.forcedWait = std::chrono::milliseconds(1);
  appTracker tracker(table, o);
  table.set(std::vector<connRow>{{443, 100, 1}}, std::vector<connRow>{});

  EXPECT_EQ(tracker.exeForPortFresh(443), "firefox-esr") << "an unknown port forces a refresh";
  EXPECT_EQ(table.reads(), 1);
  EXPECT_EQ(tracker.exeForPortFresh(443), "firefox-esr");
  EXPECT_EQ(table.reads(), 1) << "a known port reads nothing";

  // The new port is in the table, but the tracker has not read it yet. 100 ms after the forced
  // refresh it may not read again and answers empty; at 100 + 200 = 300 ms the 250 ms window has
  // passed and the read happens.
  table.set(std::vector<connRow>{{443, 100, 1}, {8443, 100, 1}}, std::vector<connRow>{});
  clockMs += 100;
  EXPECT_EQ(tracker.exeForPortFresh(8443), "") << "within 250 ms of the last forced refresh: only a wait";
  EXPECT_EQ(table.reads(), 1);
  clockMs += 200;
  EXPECT_EQ(tracker.exeForPortFresh(8443), "firefox-esr");
  EXPECT_EQ(table.reads(), 2);
}

TEST_F(AppTrackerTest, StartRefreshesOnceInTheCallerAndOnlyOnce) {
  appTracker tracker(table, options());
  table.set(std::vector<connRow>{{443, 100, 1}}, std::vector<connRow>{});
  EXPECT_FALSE(tracker.started());
  tracker.startAppTracker();
  EXPECT_TRUE(tracker.started());
  EXPECT_EQ(tracker.exeForPort(443), "firefox-esr") << "filled when start returns";
  // A second start does nothing. The read count stays at 1 because the next periodic refresh is an
  // hour away.
  tracker.startAppTracker();
  EXPECT_EQ(table.reads(), 1);
}

TEST_F(AppTrackerTest, TaskKeepsRefreshing) {
  appTrackerOptions o = options();
  o.refreshEvery = std::chrono::milliseconds(5);
  appTracker tracker(table, o);
  tracker.startAppTracker();
  // Set after the start, so the refresh made by startAppTracker itself found nothing and only the
  // background task can pick the port up.
  table.set(std::vector<connRow>{{443, 100, 1}}, std::vector<connRow>{});
  // Polls for up to 1000 times 5 ms, about five seconds, and stops as soon as the port appears, so
  // a slow machine does not fail the test.
  for (int i = 0; i < 1000 && tracker.exeForPort(443).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tracker.exeForPort(443), "firefox-esr");
}

TEST_F(AppTrackerTest, ProxyLinkAndFirstUseNotice) {
  appTracker tracker(table, options());
  table.set(std::vector<connRow>{{40001, 100, 1}, {40002, 100, 1}, {40003, 200, 7}}, std::vector<connRow>{});
  tracker.refreshApps();
  std::vector<PathConfig> links(2);
  links[0].ID = 1;
  links[0].Enabled = true;
  links[0].Name = "wlan0";
  links[1].ID = 2;
  links[1].Enabled = true;
  links[1].Name = "usb0";
  const std::vector<AppRule> rules{{"firefox", 2}};

  // The result is a position in links, not an id: the rule names id 2, which sits at index 1.
  EXPECT_EQ(tracker.linkForApp(40001, links, rules), 1);
  EXPECT_EQ(tracker.linkForApp(40003, links, rules), -1) << "no rule for the game";
  // Ports arrive as signed numbers here; zero and negative values mean no known port and give -1.
  EXPECT_EQ(tracker.linkForApp(0, links, rules), -1);
  EXPECT_EQ(tracker.linkForApp(-5, links, rules), -1);

  std::vector<std::string> lines;
  // The caller keeps the record of programs already reported. It works per program: port 40002
  // belongs to firefox-esr as well, so its different link adds no second line.
  appFocusLog seen;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  logAppFocus(tracker, seen, 40001, "usb0", log);
  logAppFocus(tracker, seen, 40002, "wlan0", log);  // same program, other link: not again
  logAppFocus(tracker, seen, 40003, "wlan0", log);
  EXPECT_EQ(lines, (std::vector<std::string>{"proxy app focus: firefox-esr -> usb0",
                                             "proxy app focus: game -> wlan0"}));
}

TEST(ExecutableNameTest, LastElementLowerCased) {
  // Both slash styles separate elements on every platform. A name without a separator is used
  // whole, and an empty path stays empty.
  EXPECT_EQ(executableName("/usr/lib/chromium/Chromium"), "chromium");
  EXPECT_EQ(executableName("C:\\Program Files\\App\\App.EXE"), "app.exe");
  EXPECT_EQ(executableName("curl"), "curl");
  EXPECT_EQ(executableName(""), "");
}

}  // namespace
}  // namespace korvane
