// For tests: counts the syncs SQLite asks of the write-ahead logs and the
// database files of this process and the writes that reach the logs, and can
// refuse a log write, through a thin file system layer installed as the
// default in front of the system's own. Every connection opened after Install
// goes through it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace velkor::sqlite::testing {

class FileCount {
 public:
  // Installs the layer once per process.
  static void Install() {
    static bool done = [] {
      real_ = sqlite3_vfs_find(nullptr);
      if (!real_) std::abort();
      vfs_ = *real_;
      vfs_.zName = "velkor-file-count";
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
      vfs_.pNext = nullptr;
      vfs_.xOpen = open;
      if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
      return true;
    }();
    (void)done;
  }
  static int LogSyncs() { return log_.load(); }
  static int MainSyncs() { return main_.load(); }
  static int LogWrites() { return writes_.load(); }
  // The n-th log write from now fails with SQLITE_FULL (0: none).
  static void FailLogWriteAt(int n) { failAt_ = n == 0 ? 0 : writes_.load() + n; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
    bool main;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* f = reinterpret_cast<File*>(file);
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    f->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->base.pMethods = nullptr;
    int rc = real_->xOpen(real_, name, f->real, flags, outFlags);
    if (f->real->pMethods) f->base.pMethods = &methods_;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), b, n, o);
  }
  static int write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    if (reinterpret_cast<File*>(f)->log) {
      int at = ++writes_;
      if (at == failAt_.load()) return SQLITE_FULL;
    }
    return real(f)->pMethods->xWrite(real(f), b, n, o);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); }
  static int sync(sqlite3_file* f, int flags) {
    auto* w = reinterpret_cast<File*>(f);
    if (w->log) ++log_;
    if (w->main) ++main_;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int fileSize(sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); }
  static int lock(sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); }
  static int unlock(sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); }
  static int checkReserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int fileControl(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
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
  // No memory-mapped reads: the layer would have to pass them through as well.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
    *p = nullptr;
    return SQLITE_OK;
  }
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<int> log_{0};
  static inline std::atomic<int> main_{0};
  static inline std::atomic<int> writes_{0};
  static inline std::atomic<int> failAt_{0};
  static inline const sqlite3_io_methods methods_ = {
      3,        close,       read,       write,   truncate, sync,     fileSize, lock,  unlock,
      checkReserved, fileControl, sectorSize, device, shmMap,   shmLock,  shmBarrier, shmUnmap, fetch,
      unfetch};
};

}  // namespace velkor::sqlite::testing
