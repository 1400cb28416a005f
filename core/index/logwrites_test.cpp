// The writer's gathered log writes: a commit reaches the log file in a few
// large writes, is in the file when the commit returns (a copy of the files
// taken then, as a killed process leaves them, opens whole with the commit),
// and a write the file refuses fails the commit and leaves the index whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/tempdir_test.h"
#include "core/index/index.h"

namespace velkor::index {
namespace {

namespace fs = std::filesystem;

// A layer installed as the default under everything opened after it: counts
// the writes that reach the write-ahead logs, and refuses the n-th one from
// the moment it is armed.
class LogWatch {
 public:
  static void Install() {
    static bool done = [] {
      real_ = sqlite3_vfs_find(nullptr);
      if (!real_) std::abort();
      vfs_ = *real_;
      vfs_.zName = "velkor-log-watch";
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
      vfs_.pNext = nullptr;
      vfs_.xOpen = open;
      if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
      return true;
    }();
    (void)done;
  }
  static int Writes() { return writes_.load(); }
  // The n-th log write from now fails with SQLITE_FULL (0: none).
  static void FailAt(int n) { failAt_ = n == 0 ? 0 : writes_.load() + n; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    f->base.pMethods = nullptr;
    int rc = real_->xOpen(real_, name, f->real, flags, outFlags);
    if (f->real->pMethods) f->base.pMethods = &methods_;
    return rc;
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (reinterpret_cast<File*>(f)->log) {
      int at = ++writes_;
      if (at == failAt_.load()) return SQLITE_FULL;
    }
    return real(f)->pMethods->xWrite(real(f), b, n, o);
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), b, n, o);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int fileSize(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int checkReserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int fileControl(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sectorSize(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shmMap(sqlite3_file* f, int i, int sz, int extend, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), i, sz, extend, p);
  }
  static int shmLock(sqlite3_file* f, int off, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), off, n, flags);
  }
  static void shmBarrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shmUnmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<int> writes_{0};
  static inline std::atomic<int> failAt_{0};
  static inline const sqlite3_io_methods methods_ = {
      3,         close,       read,        write,  truncate, sync,    fileSize,   lock,  unlock, checkReserved,
      fileControl, sectorSize, device,     shmMap, shmLock,  shmBarrier, shmUnmap, fetch, unfetch};
};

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
    LogWatch::Install();
    dir_ = base::MakeTestDir("velkor-logwrites");
    ASSERT_FALSE(dir_.empty());
    auto x = Open(path().string());
    ASSERT_TRUE(x.has_value()) << x.error();
    x_ = std::move(*x);
  }
  void TearDown() override {
    LogWatch::FailAt(0);
    if (x_) x_->Close();
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "index.sqlite3"; }
  // The files as a process killed now would leave them (the log unfolded).
  fs::path copyNow() {
    fs::path to = dir_ / "copy";
    fs::create_directories(to);
    for (const char* suffix : {"", "-wal"}) {
      fs::copy_file(path().string() + suffix, (to / "index.sqlite3").string() + suffix,
                    fs::copy_options::overwrite_existing);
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
  const int writesBefore = LogWatch::Writes();
  ASSERT_TRUE(x_->AcceptChanges(files(10, 400)).has_value());
  const int64_t frames = (logSize() - sizeBefore) / (4096 + 24);
  const int writes = LogWatch::Writes() - writesBefore;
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
    LogWatch::FailAt(failAt);
    auto r = x_->AcceptChanges(files(1000, 400));
    LogWatch::FailAt(0);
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
