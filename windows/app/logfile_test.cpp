/*
 * Checks the log through the files it leaves on a simulated Windows machine, read back by their
 * host paths. The Log tests run in one process with a fake clock, so sizes and the pause after a
 * failed move can be worked out exactly. SharedLog has child processes write to one log instead
 * and counts the lines of each.
 */
#include "windows/app/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/winsim/testing.h"
#include "windows/app/fixture_test.h"
#include "windows/app/process.h"

#include <map>

namespace velkor::app {
namespace {

using namespace std::chrono;

class Log : public ::testing::Test {
 protected:
  std::string read(const std::string& winPath) {
    std::ifstream in(world_.Host(winPath));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the folders itself, since the tests call it before OpenLog, and gives the log a known
  // starting size.
  void fill(const std::string& winPath, size_t n) {
    std::filesystem::create_directories(std::filesystem::path(world_.Host(winPath)).parent_path());
    std::ofstream(world_.Host(winPath)) << std::string(n, 'x');
  }
  std::shared_ptr<LogFile> open(int64_t limit) {
    auto log = OpenLog(kPath, limit);
    EXPECT_TRUE(log) << log.error();
    (*log)->SetClock(&clock_);
    return *log;
  }
  // The bytes one Line of text takes: stamp, blank, text, line feed.
  static size_t lineSize(std::string_view text) { return 24 + text.size() + 1; }

  static constexpr const char* kPath = "C:\\Users\\test\\AppData\\Local\\Velkor\\logs\\engine.log";
  winsim::TestWorld world_;
  base::FakeClock clock_;
};

TEST_F(Log, CreatesItsFoldersAndWritesStampedLines) {
  auto log = open(0);
  log->Line("Работа клиента запущена (процесс 42)");
  log->Line("две\nстроки");
  std::string text = read(kPath);
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Работа клиента запущена \(процесс 42\)\n)"
                  R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} две\nстроки\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Log, StampIsLocalTimeWithMilliseconds) {
  // The expected stamp holds for UTC only, so the zone is fixed first; tzset makes the C library
  // take it up.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLine(base::Time(milliseconds(1'700'000'000'123)), "x"), "2023-11-14 22:13:20.123 x\n");
}

TEST_F(Log, MovesAsideOnlyPastTheLimit) {
  const int64_t limit = 200;
  // lineSize("abc") is 24 + 3 + 1 = 28, so the log starts with 172 bytes and "abc" fills it to
  // 200.
  fill(kPath, limit - lineSize("abc"));
  auto log = open(limit);
  log->Line("abc");  // exactly the limit: same file
  EXPECT_EQ(read(kPath).size(), static_cast<size_t>(limit));
  EXPECT_FALSE(std::filesystem::exists(world_.Host(std::string(kPath) + ".1")));
  log->Line("d");  // one more byte: moved aside first
  EXPECT_EQ(read(std::string(kPath) + ".1").size(), static_cast<size_t>(limit));
  EXPECT_EQ(read(kPath).size(), lineSize("d"));
}

TEST_F(Log, ALineLargerThanTheLimitGoesIntoAnEmptyLog) {
  auto log = open(50);
  log->Line(std::string(100, 'y'));
  EXPECT_EQ(read(kPath).size(), lineSize(std::string(100, 'y')));
  EXPECT_FALSE(std::filesystem::exists(world_.Host(std::string(kPath) + ".1")));
}

TEST_F(Log, FailedMoveWritesOnAndWaitsSixtySeconds) {
  fill(kPath, 100);
  // A folder that is not empty where the ".1" file goes: the move fails.
  std::string blocker = world_.Host(std::string(kPath) + ".1");
  std::filesystem::create_directories(blocker + "/inside");
  auto log = open(100);
  // 100 + 26 passes the limit of 100; the move fails and the line is appended to the old file, now
  // 126 bytes.
  log->Line("a");
  EXPECT_EQ(read(kPath).size(), 100 + lineSize("a"));
  std::filesystem::remove_all(blocker);
  clock_.Advance(59s);
  log->Line("b");  // no new attempt within 60 s
  EXPECT_FALSE(std::filesystem::exists(blocker));
  clock_.Advance(2s);
  // 61 s after the failure the pause is over: the 152 bytes so far move aside and "c" starts a new
  // log.
  log->Line("c");
  EXPECT_EQ(read(std::string(kPath) + ".1").size(), 100 + lineSize("a") + lineSize("b"));
  EXPECT_EQ(read(kPath).size(), lineSize("c"));
}

TEST_F(Log, NothingAfterClose) {
  auto log = open(0);
  log->Line("a");
  EXPECT_FALSE(log->Close());
  // With the file gone, a Line that opened the log again would bring it back and be noticed.
  std::filesystem::remove(world_.Host(kPath));
  log->Line("b");
  EXPECT_FALSE(std::filesystem::exists(world_.Host(kPath)));
}

TEST_F(Log, TwoWritersOfOneLogKeepEveryLine) {
  auto a = open(0), b = open(0);
  a->Line("первый");
  b->Line("второй");
  a->Line("третий");
  std::string text = read(kPath);
  EXPECT_NE(text.find(" первый\n"), std::string::npos);
  EXPECT_NE(text.find(" второй\n"), std::string::npos);
  EXPECT_NE(text.find(" третий\n"), std::string::npos);
}

TEST_F(Log, OpenFailsWhereTheFolderCannotBe) {
  fill("C:\\Users\\test\\file", 1);
  // The parent exists but is a plain file, so MakeFolders reports ERROR_DIRECTORY and no log is
  // opened.
  auto log = OpenLog("C:\\Users\\test\\file\\x.log", 0);
  EXPECT_FALSE(log);
}

}  // namespace
}  // namespace velkor::app

namespace velkor::app {
namespace {

class SharedLog : public testing::AppWorld {};

TEST_F(SharedLog, TwoProcessesAppendWithoutLosingLines) {
  std::string path = std::string(kData) + "\\watchdog.log";
  std::vector<std::unique_ptr<Child>> writers;
  for (const char* tag : {"первый", "второй"}) {
    auto c = Child::Start(Command{kChild, {"log", path, "300", tag}, 0, false});
    ASSERT_TRUE(c) << c.error();
    // Both children are started before either is waited for, so that their writes can overlap.
    writers.push_back(std::move(*c));
  }
  for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
  std::ifstream in(world_.Host(path));
  std::map<std::string, int> count;
  // The stamp and its blank take 24 characters, so the word from there to the next blank is the
  // writer's tag; a torn line could land under another key and leave a count short.
  for (std::string l; std::getline(in, l);) count[l.substr(24, l.find(' ', 24) - 24)]++;
  EXPECT_EQ(count["первый"], 300);
  EXPECT_EQ(count["второй"], 300);
}

}  // namespace
}  // namespace velkor::app
