#include "core/powerloss/powerloss.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"

namespace velkor::powerloss {

namespace {

// What a path held at its last sync: its size, and the bytes that writes since
// then replaced (in write order), to be put back by a cut.
struct Shadow {
  int64_t size = 0;
  std::vector<std::pair<int64_t, std::string>> undo;
};

struct File {
  sqlite3_file base;
  sqlite3_file* real;
  std::string* path;  // the key of its shadow; null for a file without a name
  uint64_t era;       // the power era it was opened in
};

std::mutex mu;  // guards shadows and every change of a tracked file
std::map<std::string, Shadow> shadows;
std::atomic<uint64_t> era{1};
std::atomic<bool> off{false};
std::atomic<int64_t> syncs{0};
int64_t cutIn = 0;  // under mu: syncs until the armed cut; 0 none

sqlite3_vfs* real = nullptr;
sqlite3_vfs vfs{};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* inner(sqlite3_file* f) { return self(f)->real; }
bool dead(sqlite3_file* f) { return self(f)->era != era.load(); }

int64_t sizeOf(sqlite3_file* f) {
  sqlite3_int64 n = 0;
  if (inner(f)->pMethods->xFileSize(inner(f), &n) != SQLITE_OK) return -1;
  return n;
}

// The bytes [from, to) as they are now, zero beyond the end.
std::string bytesAt(sqlite3_file* f, int64_t from, int64_t to) {
  std::string out(static_cast<size_t>(to - from), '\0');
  inner(f)->pMethods->xRead(inner(f), out.data(), static_cast<int>(out.size()), from);
  return out;
}

// Under mu: every shadowed file back to its synced state, every open file dead.
void cutLocked() {
  if (off.exchange(true)) return;
  era.fetch_add(1);
  cutIn = 0;
  for (auto& [name, sh] : shadows) {
    // SQLite names files in UTF-8.
    std::filesystem::path path = base::FsPath(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;  // deleted meanwhile: a delete counts as done
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      for (auto it = sh.undo.rbegin(); f && it != sh.undo.rend(); ++it) {
        f.seekp(it->first);
        f.write(it->second.data(), static_cast<std::streamsize>(it->second.size()));
      }
      // The simulation itself failed: no result could be trusted.
      if (!f) std::abort();
    }
    std::filesystem::resize_file(path, static_cast<uintmax_t>(sh.size), ec);
    if (ec) std::abort();
    sh.undo.clear();
  }
}

int xClose(sqlite3_file* f) {
  int rc = inner(f)->pMethods->xClose(inner(f));
  delete self(f)->path;
  return rc;
}

int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  if (dead(f)) return SQLITE_IOERR_READ;
  return inner(f)->pMethods->xRead(inner(f), b, n, o);
}

int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  std::lock_guard lk(mu);
  if (dead(f)) return SQLITE_IOERR_WRITE;
  if (self(f)->path) {
    Shadow& sh = shadows[*self(f)->path];
    // Bytes past the synced size go with the truncation a cut makes.
    int64_t end = std::min<int64_t>(o + n, sh.size);
    if (o < end) sh.undo.emplace_back(o, bytesAt(f, o, end));
  }
  return inner(f)->pMethods->xWrite(inner(f), b, n, o);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 n) {
  std::lock_guard lk(mu);
  if (dead(f)) return SQLITE_IOERR_TRUNCATE;
  if (self(f)->path) {
    Shadow& sh = shadows[*self(f)->path];
    int64_t now = sizeOf(f);
    int64_t end = std::min<int64_t>(now, sh.size);
    if (n < end) sh.undo.emplace_back(n, bytesAt(f, n, end));
  }
  return inner(f)->pMethods->xTruncate(inner(f), n);
}

int xSync(sqlite3_file* f, int flags) {
  std::lock_guard lk(mu);
  if (dead(f)) return SQLITE_IOERR_FSYNC;
  if (cutIn > 0 && --cutIn == 0) {
    cutLocked();
    return SQLITE_IOERR_FSYNC;
  }
  int rc = inner(f)->pMethods->xSync(inner(f), flags);
  if (rc != SQLITE_OK) return rc;
  syncs.fetch_add(1);
  if (self(f)->path) {
    Shadow& sh = shadows[*self(f)->path];
    sh.undo.clear();
    sh.size = sizeOf(f);
  }
  return rc;
}

int xFileSize(sqlite3_file* f, sqlite3_int64* n) {
  if (dead(f)) return SQLITE_IOERR_FSTAT;
  return inner(f)->pMethods->xFileSize(inner(f), n);
}
int xLock(sqlite3_file* f, int l) {
  if (dead(f)) return SQLITE_IOERR_LOCK;
  return inner(f)->pMethods->xLock(inner(f), l);
}
// Unlocking always works, so that a dead connection can be closed.
int xUnlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
int xCheckReserved(sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); }
int xFileControl(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int xSectorSize(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int xDevice(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int xShmMap(sqlite3_file* f, int i, int sz, int extend, void volatile** p) {
  if (dead(f)) return SQLITE_IOERR_SHMMAP;
  return inner(f)->pMethods->xShmMap(inner(f), i, sz, extend, p);
}
int xShmLock(sqlite3_file* f, int o, int n, int flags) {
  // Releasing works after a cut, taking does not.
  if (dead(f) && !(flags & SQLITE_SHM_UNLOCK)) return SQLITE_IOERR_SHMLOCK;
  return inner(f)->pMethods->xShmLock(inner(f), o, n, flags);
}
void xShmBarrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return inner(f)->pMethods->xShmUnmap(inner(f), del); }
// No memory-mapped reads: every read passes the layer.
int xFetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods methods = {3,         xClose,   xRead,       xWrite,     xTruncate,   xSync,
                                    xFileSize, xLock,    xUnlock,     xCheckReserved, xFileControl, xSectorSize,
                                    xDevice,   xShmMap,  xShmLock,    xShmBarrier, xShmUnmap,  xFetch,
                                    xUnfetch};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  File* f = self(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->path = nullptr;
  std::lock_guard lk(mu);
  if (off.load()) return SQLITE_CANTOPEN;
  f->era = era.load();
  int rc = real->xOpen(real, name, f->real, flags, outFlags);
  if (!f->real->pMethods) return rc;
  f->base.pMethods = &methods;
  if (rc != SQLITE_OK || !name) return rc;
  f->path = new std::string(name);
  // What is on disk when the layer first meets a file counts as synced.
  if (!shadows.contains(*f->path)) shadows[*f->path].size = std::max<int64_t>(sizeOf(file), 0);
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  std::lock_guard lk(mu);
  if (off.load()) return SQLITE_IOERR_DELETE;
  shadows.erase(name);
  return real->xDelete(real, name, syncDir);
}

}  // namespace

void Install() {
  static bool done = [] {
    real = sqlite3_vfs_find(nullptr);
    if (!real) std::abort();
    vfs = *real;
    vfs.zName = "velkor-powerloss";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.pNext = nullptr;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) std::abort();
    return true;
  }();
  (void)done;
}

void Cut() {
  std::lock_guard lk(mu);
  cutLocked();
}

void CutAtSync(int64_t n) {
  std::lock_guard lk(mu);
  cutIn = n;
}

void Restore() {
  std::lock_guard lk(mu);
  off.store(false);
}

bool Off() { return off.load(); }

int64_t Syncs() { return syncs.load(); }

}  // namespace velkor::powerloss
