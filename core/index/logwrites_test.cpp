// The writer's gathered log writes: a commit reaches the log file in a few
// large writes, is in the file when the commit returns (a copy of the files
// taken then, as a killed process leaves them, opens whole with the commit),
// and a write the file refuses fails the commit and leaves the index whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "base/tempdir_test.h"
#include "core/index/index.h"
#include "core/sqlite/filecount_test.h"

namespace velkor::index {
namespace {

namespace fs = std::filesystem;

api::Entry file(int i, const std::string& folder) {
  api::Entry e;
  e.ID = "f" + std::to_string(i);
  e.Name = "Документ " + std::to_string(i) + ".txt";
  e.ParentID = folder;
  e.Type = "file";
  e.UserID = "u1";
  e.CreatedAt = "2024-03-05T10:00:00Z";
  e.SHA256 = std::string(64, 'a');
  return e;
}

// n files in one folder, ids from `from` on.
std::vector<api::Entry> files(int from, int n) {
  std::vector<api::Entry> out;
  for (int i = from; i < from + n; ++i) out.push_back(file(i, "d1"));
  return out;
}

// The rows of the database at path as a connection of its own reads them, and
// whether the file is whole.
struct Seen {
  int64_t rows = -1;
  std::string check;
};
Seen read(const fs::path& path) {
  Seen s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      s.rows = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      s.check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return s;
}

class LogWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::testing::FileCount::Install();
    dir_ = base::MakeTestDir("velkor-logwrites");
    ASSERT_FALSE(dir_.empty());
    auto x = Open(path().string());
    ASSERT_TRUE(x.has_value()) << x.error();
    x_ = std::move(*x);
  }
  void TearDown() override {
    sqlite::testing::FileCount::FailLogWriteAt(0);
    if (x_) x_->Close();
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "index.sqlite3"; }
  // The files as a process killed now would leave them (the log unfolded).
  fs::path copyNow() {
    fs::path to = dir_ / "copy";
    fs::create_directories(to);
    for (const char* suffix : {"", "-wal"}) {
      // Removed first: mingw's copy_file refuses to overwrite, whatever its options.
      const std::string target = (to / "index.sqlite3").string() + suffix;
      fs::remove(target);
      fs::copy_file(path().string() + suffix, target);
    }
    fs::remove((to / "index.sqlite3").string() + "-shm");
    return to / "index.sqlite3";
  }
  int64_t logSize() const { return static_cast<int64_t>(fs::file_size(path().string() + "-wal")); }

  fs::path dir_;
  std::unique_ptr<Index> x_;
};

TEST_F(LogWritesTest, ACommitReachesTheLogInFewWritesAndIsThereWhenItReturns) {
  ASSERT_TRUE(x_->AcceptChanges(files(0, 10)).has_value());  // the log exists and has its header
  const int64_t sizeBefore = logSize();
  const int writesBefore = sqlite::testing::FileCount::LogWrites();
  ASSERT_TRUE(x_->AcceptChanges(files(10, 400)).has_value());
  const int64_t frames = (logSize() - sizeBefore) / (4096 + 24);
  const int writes = sqlite::testing::FileCount::LogWrites() - writesBefore;
  EXPECT_GE(frames, 50);
  // One write per 64 KiB gathered, where each frame would be two writes.
  EXPECT_LE(writes, static_cast<int>(frames * (4096 + 24) / 65536) + 2) << frames << " frames";

  Seen copy = read(copyNow());
  EXPECT_EQ(copy.rows, 410);
  EXPECT_EQ(copy.check, "ok");
  Seen live = read(path());
  EXPECT_EQ(live.rows, 410);
}

TEST_F(LogWritesTest, ARefusedWriteFailsTheCommitAndLeavesTheIndexWhole) {
  // The first write of a commit's frames, and one after the first 64 KiB went out.
  for (int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    ASSERT_TRUE(x_->AcceptChanges(files(0, 10)).has_value());
    sqlite::testing::FileCount::FailLogWriteAt(failAt);
    auto r = x_->AcceptChanges(files(1000, 400));
    sqlite::testing::FileCount::FailLogWriteAt(0);
    EXPECT_FALSE(r.has_value());
    auto kids = x_->Children("d1");
    ASSERT_TRUE(kids.has_value()) << kids.error();
    EXPECT_EQ(kids->size(), 10u);
    EXPECT_EQ(read(copyNow()).rows, 10);

    // The next commit writes over what the refused one left in the log.
    ASSERT_TRUE(x_->AcceptChanges(files(2000, 300)).has_value());
    Seen copy = read(copyNow());
    EXPECT_EQ(copy.rows, 310);
    EXPECT_EQ(copy.check, "ok");
    ASSERT_FALSE(x_->Update([](Tx& tx) -> base::Error {
      return base::ErrorOf(tx.Exec("DELETE FROM items"));
    }));
  }
  ASSERT_FALSE(x_->Close());
  x_.reset();
  auto again = Open(path().string());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read(path()).check, "ok");
}

}  // namespace
}  // namespace velkor::index
