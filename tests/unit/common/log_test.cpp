/*
 * Takes the log file through opening, writing, rotation and closing in a temporary directory, then
 * reads the result back from disk. The open log is shared by the whole process, so the fixture
 * closes it after each test, and tests that inspect the file close it first. The later cases write
 * from tasks, one that throws and several that run at once.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "common/task.h"
#include "testing/temp_dir.h"

// External linkage so the stack trace can name it.
[[gnu::noinline]] void failDeepInside() { throw std::runtime_error("index out of range"); }

namespace korvane {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class LogFileTest : public ::testing::Test {
 protected:
  // Runs before the dir member is destroyed, so the log is closed while its directory still
  // exists. It also covers a test that stops early at an ASSERT. Tests that have closed the log
  // themselves close it a second time here, so closeLogFile() must accept that.
  void TearDown() override { closeLogFile(); }
  std::filesystem::path logPath() const { return dir.path() / "korvane.log"; }
  std::filesystem::path oldPath() const { return dir.path() / "korvane.log.old"; }
  TempDir dir;
};

TEST_F(LogFileTest, LinesCarryTimestampAndFileIsPrivate) {
  initLogFileIn(dir.path());
  writeLog("boot: hello");
  closeLogFile();
  std::string text = readFile(logPath());
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} log file opened\n)"
                  R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} boot: hello\n)");
  // regex_match must cover the whole text, so the file holds exactly these two lines, the first
  // written by the opening itself.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  struct stat st {};
  ASSERT_EQ(stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, RotatesOnlyAboveTheLimit) {
  struct Row {
    uintmax_t size;
    bool rotated;
  } rows[] = {{kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    // Clears any earlier rotated file, so the existence check speaks for this row alone.
    std::filesystem::remove(oldPath());
    writeFile(logPath(), std::string(row.size, 'x'));
    initLogFileIn(dir.path());
    closeLogFile();
    EXPECT_EQ(std::filesystem::exists(oldPath()), row.rotated);
    if (row.rotated) {
      EXPECT_EQ(std::filesystem::file_size(oldPath()), row.size);
      // The new file holds only its opening line: 20 bytes of time stamp and space plus 16 for the
      // text and newline, 36 in all.
      EXPECT_LT(std::filesystem::file_size(logPath()), 100u);
    } else {
      EXPECT_GT(std::filesystem::file_size(logPath()), row.size);  // appended to
    }
  }
}

TEST_F(LogFileTest, SecondRotationReplacesTheOldGeneration) {
  // The two generations differ in letter and by one byte in length, so the checks at the end can
  // tell which one survived.
  writeFile(logPath(), std::string(kLogRotateBytes + 1, 'a'));
  initLogFileIn(dir.path());
  closeLogFile();
  writeFile(logPath(), std::string(kLogRotateBytes + 2, 'b'));
  initLogFileIn(dir.path());
  closeLogFile();
  std::string old = readFile(oldPath());
  EXPECT_EQ(old.size(), kLogRotateBytes + 2);
  EXPECT_EQ(old.front(), 'b');
}

TEST_F(LogFileTest, LinesBeforeOpenAndAfterCloseAreDroppedSilently) {
  // Relies on no log being open at this point, which the TearDown of earlier tests ensures.
  writeLog("before open");
  initLogFileIn(dir.path());
  closeLogFile();
  writeLog("after close");
  std::string text = readFile(logPath());
  EXPECT_EQ(text.find("before open"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  EXPECT_EQ(logPathForMessages(), (std::filesystem::path("(unknown)") / "korvane.log").string());
}

TEST_F(LogFileTest, MessagePathNamesTheOpenFile) {
  initLogFileIn(dir.path());
  EXPECT_EQ(logPathForMessages(), logPath().string());
}

TEST_F(LogFileTest, FailingTaskIsReportedWithStackAndProcessSurvives) {
  initLogFileIn(dir.path());
  TaskHandle task = safeGo("tun-baca", [] { failDeepInside(); });
  // True means the task ended although its body threw; the exception stays inside the task.
  ASSERT_TRUE(task.waitFor(std::chrono::seconds(5)));
  closeLogFile();
  std::string text = readFile(logPath());
  std::regex first(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} PANIC in tun-baca: index out of range\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, first)) << text;
  std::string trace = text.substr(static_cast<size_t>(m.position(0) + m.length(0)));
  // The stack trace follows on lines without a time stamp and names the thrower.
  EXPECT_FALSE(trace.empty());
  EXPECT_NE(trace.find("failDeepInside"), std::string::npos) << trace;
}

TEST_F(LogFileTest, ConcurrentWritersNeverInterleaveLines) {
  initLogFileIn(dir.path());
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(safeGo("writer", [t] {
      // Each task repeats its own letter, so a line mixed from two writers cannot match the
      // pattern below.
      for (int i = 0; i < 200; ++i) writeLog(std::string(50, static_cast<char>('a' + t)));
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(task.waitFor(std::chrono::seconds(10)));
  closeLogFile();
  std::string text = readFile(logPath());
  std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (log file opened|a{50}|b{50}|c{50}|d{50}))");
  size_t count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    ++count;
    start = end + 1;
  }
  // 4 tasks with 200 lines each, plus the opening line; a lost line would show here even if the
  // rest are well formed.
  EXPECT_EQ(count, 801u);
}

}  // namespace
}  // namespace korvane
