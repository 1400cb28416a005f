/*
 * Tells from the size of a real database file whether the log was folded back: in WAL mode a
 * commit leaves the file alone until a checkpoint copies its pages. Each test puts one limit at 20
 * pages and the other out of reach, so growth has one cause, and Runs() counts the task's share.
 */
#include "core/index/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/tempdir_test.h"

namespace velkor::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-ckpt");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "db.sqlite3").string();
    auto c = sqlite::Conn::Open(sqlite::FileURI(path_), true,
                                std::vector<std::string>{"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"});
    ASSERT_TRUE(c) << c.error().Message();
    writer_ = std::move(*c);
    ASSERT_FALSE(writer_->ExecScript("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)"));
    // Folded back at once, so the file's size only grows by later checkpoints.
    ASSERT_TRUE(writer_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // A test's checkpointer is a local, gone before this runs, so it unhooks a writer that is still
  // open.
  void TearDown() override {
    writer_.reset();
    fs::remove_all(dir_);
  }

  // One transaction of n rows (one page or more each).
  void commit(int n) {
    ASSERT_TRUE(writer_->Exec("BEGIN"));
    for (int i = 0; i < n; ++i, ++next_) {
      ASSERT_TRUE(writer_->Exec("INSERT INTO t VALUES (?, ?)", {std::to_string(next_), std::string(5000, 'x')}));
    }
    ASSERT_TRUE(writer_->Exec("COMMIT"));
  }
  uintmax_t fileSize() const { return fs::file_size(path_); }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<sqlite::Conn> writer_;
  // Carries on across commits because k is the primary key: 0-4, then 5-34, then 35-64.
  int next_ = 0;
};

TEST_F(Checkpoint, TheTaskFoldsTheLogBackOnceItIsDue) {
  auto c = checkpointer::Attach(writer_->Handle(), sqlite::FileURI(path_), {.due = 20, .forced = 1'000'000});
  ASSERT_TRUE(c) << c.error().Message();
  const auto before = fileSize();
  commit(5);  // below the mark: the task sleeps
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*c)->Runs(), 0);
  EXPECT_EQ(fileSize(), before);
  commit(30);
  // Waits up to 5 s. The count rises only after the checkpoint call returns, so the size can be
  // checked right after.
  for (int i = 0; i < 500 && (*c)->Runs() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE((*c)->Runs(), 1);
  EXPECT_GT(fileSize(), before);
  (*c)->Close();
  commit(30);  // unhooked: the writer's commits go on without it
  auto rows = writer_->Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows && *rows->Next());
  EXPECT_EQ(rows->Int(0), 65);
}

TEST_F(Checkpoint, PastTheLimitTheWriterFoldsItBackItself) {
  auto c = checkpointer::Attach(writer_->Handle(), sqlite::FileURI(path_), {.due = 1'000'000, .forced = 20});
  ASSERT_TRUE(c) << c.error().Message();
  const auto before = fileSize();
  // The hook tests forced before due and checkpoints on this thread, so no wait is needed and the
  // task stays asleep.
  commit(30);
  EXPECT_GT(fileSize(), before);  // before the commit returned
  EXPECT_EQ((*c)->Runs(), 0);
}

}  // namespace
}  // namespace velkor::index
