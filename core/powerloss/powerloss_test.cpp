/*
 * Runs a real SQLite database in a temporary directory through the power-loss layer and checks
 * which commits survive a cut. The fixture holds one connection, which the helpers work on and
 * reboot replaces after a cut. The layer's state belongs to the process, so the tests compare
 * differences of Syncs, and the fixture turns the power back on before and after each test.
 */
#include "core/powerloss/powerloss.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

namespace velkor::powerloss {
namespace {

namespace fs = std::filesystem;

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before sqlite3_open, which picks the default file system layer at that moment.
    // Repeated calls do nothing.
    Install();
    Restore();
    char tmpl[] = "/tmp/velkor-powerloss-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    close();
    Restore();
    fs::remove_all(dir_);
  }
  // In WAL mode with synchronous NORMAL a commit is written to the log without a sync, which
  // leaves something for a cut to drop.
  void open() {
    ASSERT_EQ(sqlite3_open((dir_ + "/t.db").c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
    ASSERT_EQ(exec("PRAGMA synchronous = NORMAL"), SQLITE_OK);
    ASSERT_EQ(exec("CREATE TABLE IF NOT EXISTS t (v INTEGER PRIMARY KEY)"), SQLITE_OK);
  }
  void close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // A commit, synced when durable (synchronous FULL syncs the log at commit).
  int insert(int v, bool durable) {
    exec(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    return exec("INSERT INTO t VALUES (" + std::to_string(v) + ")");
  }
  std::set<int> rows() {
    std::set<int> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT v FROM t", -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  std::string integrity() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &st, nullptr);
    std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
    sqlite3_finalize(st);
    return out;
  }
  // After a cut: the program's connection goes, the power comes back, it opens again.
  void reboot() {
    // Files opened before the cut stay dead even after Restore, so a new connection is needed, and
    // it can open only once the power is back.
    close();
    Restore();
    open();
  }

  std::string dir_;
  sqlite3* db_ = nullptr;
};

TEST_F(PowerLoss, KeepsWhatWasSyncedAndDropsTheRest) {
  open();
  int64_t before = Syncs();
  ASSERT_EQ(insert(1, true), SQLITE_OK);
  EXPECT_GT(Syncs(), before);
  ASSERT_EQ(insert(2, false), SQLITE_OK);
  EXPECT_EQ(rows(), (std::set<int>{1, 2})) << "the program sees what it wrote";
  Cut();
  EXPECT_TRUE(Off());
  EXPECT_NE(insert(3, true), SQLITE_OK) << "nothing works once the power is off";
  sqlite3* other = nullptr;
  EXPECT_NE(sqlite3_open((dir_ + "/t.db").c_str(), &other), SQLITE_OK);
  // SQLite normally hands out a handle even when opening fails, and that handle has to be closed.
  sqlite3_close_v2(other);
  reboot();
  EXPECT_EQ(rows(), std::set<int>{1});
  EXPECT_EQ(integrity(), "ok");
}

// The cut at every sync of a run of commits, checkpoints included: the file is
// never damaged, every commit reported synced is there, and what is there is a
// prefix of what was written.
TEST_F(PowerLoss, ACutAtEverySyncLosesNothingReportedSynced) {
  constexpr int kCommits = 40;
  int64_t total = 0;
  {
    open();
    // Counting starts after open, just as CutAtSync is armed after open in the loop below, so that
    // n counts from the same point in both runs.
    int64_t start = Syncs();
    // Far below SQLite's usual 1000 pages, so that checkpoints fall within the 40 commits. The
    // setting belongs to the connection and is made again for each run.
    exec("PRAGMA wal_autocheckpoint = 8");
    for (int v = 1; v <= kCommits; ++v) ASSERT_EQ(insert(v, v % 3 == 0), SQLITE_OK);
    total = Syncs() - start;
    close();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ASSERT_GT(total, kCommits / 3);
  for (int64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    open();
    exec("PRAGMA wal_autocheckpoint = 8");
    CutAtSync(n);
    std::set<int> reported;
    int written = 0;
    for (int v = 1; v <= kCommits && !Off(); ++v) {
      bool durable = v % 3 == 0;
      if (insert(v, durable) == SQLITE_OK) {
        written = v;
        if (durable) reported.insert(v);
      }
    }
    ASSERT_TRUE(Off());
    reboot();
    EXPECT_EQ(integrity(), "ok");
    auto got = rows();
    for (int v : reported) EXPECT_TRUE(got.contains(v)) << v;
    // Counts how far the rows run from 1 without a gap: {1, 2, 4} gives 2 while the set holds 3,
    // so the comparison fails.
    int prefix = 0;
    while (got.contains(prefix + 1)) ++prefix;
    EXPECT_EQ(got.size(), static_cast<size_t>(prefix)) << "a prefix of the commits";
    EXPECT_LE(prefix, written);
    close();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

}  // namespace
}  // namespace velkor::powerloss
