#include "core/index/logwrites.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite/sqlite.h"

namespace velkor::index {

namespace {

// Gathered bytes are sent before they would pass this (a walk's commit is about 1 MiB).
constexpr size_t kGatherLimit = size_t{1} << 20;
// The most the POSIX layer writes in one call (it cuts a longer write short).
constexpr size_t kWriteLimit = size_t{64} << 10;
// A frame's header as SQLite writes it, on its own; bytes 4 to 7 hold the
// database size in pages after the commit, zero in every frame but a commit's last.
constexpr int kFrameHeader = 24;

struct State {
  bool log = false;              // the log of a database file opened here
  struct File* db = nullptr;     // for a log: its database file
  struct File* logFile = nullptr;  // for a database file: its open log
  const char* name = nullptr;    // for a database file: its name, the registry's key
  std::string buf;               // the gathered bytes, to be written at bufAt
  sqlite3_int64 bufAt = 0;
  bool commitNext = false;       // the last gathered write was a commit frame's header
  bool direct = false;           // a commit's frames are out: straight writes until it is published
  int failed = SQLITE_OK;        // a send that had no caller to fail
};

struct File {
  sqlite3_file base;
  State* st;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealAt); }
  static constexpr size_t kRealAt = (sizeof(sqlite3_file) + sizeof(State*) + 15) / 16 * 16;
};

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// The database files open here by the name SQLite gave them: a log's name
// leads to its database's (sqlite3_filename_database), the same pointer.
std::mutex registryMu;
std::unordered_map<const char*, File*>& registry() {
  static std::unordered_map<const char*, File*> all;
  return all;
}

sqlite3_vfs* realVFS(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int send(State& s, sqlite3_file* real) {
  int rc = SQLITE_OK;
  for (size_t at = 0; rc == SQLITE_OK && at < s.buf.size(); at += kWriteLimit) {
    const size_t n = std::min(kWriteLimit, s.buf.size() - at);
    rc = real->pMethods->xWrite(real, s.buf.data() + at, static_cast<int>(n), s.bufAt + static_cast<sqlite3_int64>(at));
  }
  s.buf.clear();
  return rc;
}

int sendLog(File* f) {
  State& s = *f->st;
  if (!s.log) return SQLITE_OK;
  if (s.failed) return s.failed;
  return send(s, f->real());
}

// Before anything the database file's connection does: its log's gathered writes.
int sendLinked(File* f) {
  File* log = f->st->logFile;
  return log ? sendLog(log) : SQLITE_OK;
}

int gather(File* f, const void* data, int n, sqlite3_int64 at) {
  State& s = *f->st;
  if (s.failed) return s.failed;
  sqlite3_file* real = f->real();
  if (s.direct) return real->pMethods->xWrite(real, data, n, at);
  if (!s.buf.empty() && at != s.bufAt + static_cast<sqlite3_int64>(s.buf.size())) {
    if (int rc = send(s, real)) return rc;
  }
  if (s.buf.size() + static_cast<size_t>(n) > kGatherLimit) {
    if (int rc = send(s, real)) return rc;
    if (static_cast<size_t>(n) > kGatherLimit) return real->pMethods->xWrite(real, data, n, at);
  }
  if (s.buf.empty()) s.bufAt = at;
  s.buf.append(static_cast<const char*>(data), static_cast<size_t>(n));
  if (s.commitNext) {
    // The commit frame's page: the commit's frames go out now, so that a
    // failure fails the commit.
    s.commitNext = false;
    s.direct = true;
    return send(s, real);
  }
  if (n == kFrameHeader) {
    const auto* b = static_cast<const unsigned char*>(data);
    s.commitNext = (b[4] | b[5] | b[6] | b[7]) != 0;
  }
  return SQLITE_OK;
}

int xClose(sqlite3_file* f) {
  File* me = self(f);
  State* s = me->st;
  int rc = s->log ? sendLog(me) : sendLinked(me);
  {
    std::lock_guard lk(registryMu);
    if (s->log) {
      if (s->db) s->db->st->logFile = nullptr;
    } else {
      if (s->logFile) s->logFile->st->db = nullptr;
      if (s->name) registry().erase(s->name);
    }
  }
  sqlite3_file* real = me->real();
  int crc = real->pMethods->xClose(real);
  delete s;
  me->st = nullptr;
  return rc ? rc : crc;
}

// Every other call sends the gathered writes first, then goes to the real file.
int before(sqlite3_file* f) { return self(f)->st->log ? sendLog(self(f)) : sendLinked(self(f)); }

int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xRead(self(f)->real(), p, n, at);
}

int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  if (self(f)->st->log) return gather(self(f), p, n, at);
  if (int rc = sendLinked(self(f))) return rc;
  return self(f)->real()->pMethods->xWrite(self(f)->real(), p, n, at);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xTruncate(self(f)->real(), size);
}

int xSync(sqlite3_file* f, int flags) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xSync(self(f)->real(), flags);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xFileSize(self(f)->real(), size);
}

int xLock(sqlite3_file* f, int level) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xLock(self(f)->real(), level);
}

int xUnlock(sqlite3_file* f, int level) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xUnlock(self(f)->real(), level);
}

int xCheckReservedLock(sqlite3_file* f, int* out) {
  return self(f)->real()->pMethods->xCheckReservedLock(self(f)->real(), out);
}

int xFileControl(sqlite3_file* f, int op, void* arg) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xFileControl(self(f)->real(), op, arg);
}

int xSectorSize(sqlite3_file* f) { return self(f)->real()->pMethods->xSectorSize(self(f)->real()); }

int xDeviceCharacteristics(sqlite3_file* f) {
  return self(f)->real()->pMethods->xDeviceCharacteristics(self(f)->real());
}

int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xShmMap(self(f)->real(), region, size, extend, out);
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xShmLock(self(f)->real(), offset, n, flags);
}

void xShmBarrier(sqlite3_file* f) {
  // The barrier comes before the shared index publishes a commit: whatever is
  // still gathered must be in the file by then. A failure here has no caller;
  // it fails every later call of the log instead.
  File* log = self(f)->st->log ? self(f) : self(f)->st->logFile;
  if (log) {
    State& s = *log->st;
    if (!s.failed) {
      if (int rc = send(s, log->real())) s.failed = rc;
    }
    s.direct = false;
    s.commitNext = false;
  }
  self(f)->real()->pMethods->xShmBarrier(self(f)->real());
}

int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  if (int rc = before(f)) return rc;
  return self(f)->real()->pMethods->xShmUnmap(self(f)->real(), deleteFlag);
}

int xFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** pp) {
  sqlite3_file* real = self(f)->real();
  if (real->pMethods->iVersion < 3) {
    *pp = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, at, n, pp);
}

int xUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* real = self(f)->real();
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, at, p);
}

const sqlite3_io_methods kMethods = {
    3,         xClose,     xRead,       xWrite,      xTruncate,   xSync,   xFileSize,
    xLock,     xUnlock,    xCheckReservedLock,       xFileControl, xSectorSize, xDeviceCharacteristics,
    xShmMap,   xShmLock,   xShmBarrier, xShmUnmap,   xFetch,      xUnfetch,
};

int xOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* real = realVFS(vfs);
  File* me = self(f);
  me->base.pMethods = nullptr;
  me->st = new State();
  sqlite3_file* rf = me->real();
  std::memset(rf, 0, static_cast<size_t>(real->szOsFile));
  int rc = real->xOpen(real, name, rf, flags, outFlags);
  if (rc != SQLITE_OK || !rf->pMethods) {
    if (rf->pMethods) rf->pMethods->xClose(rf);
    delete me->st;
    me->st = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Shared memory, which a log needs, is the real file's; without it (a file
  // layer of an older version) nothing is gathered.
  if (name && rf->pMethods->iVersion >= 2) {
    std::lock_guard lk(registryMu);
    if (flags & SQLITE_OPEN_MAIN_DB) {
      me->st->name = name;
      registry()[name] = me;
    } else if (flags & SQLITE_OPEN_WAL) {
      auto it = registry().find(sqlite3_filename_database(name));
      if (it != registry().end() && !it->second->st->logFile) {
        me->st->log = true;
        me->st->db = it->second;
        it->second->st->logFile = me;
      }
    }
  }
  me->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// The rest of the layer is the real one's.
int xDelete(sqlite3_vfs* v, const char* n, int sync) { return realVFS(v)->xDelete(realVFS(v), n, sync); }
int xAccess(sqlite3_vfs* v, const char* n, int flags, int* out) {
  return realVFS(v)->xAccess(realVFS(v), n, flags, out);
}
int xFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return realVFS(v)->xFullPathname(realVFS(v), n, size, out);
}
void* xDlOpen(sqlite3_vfs* v, const char* n) { return realVFS(v)->xDlOpen(realVFS(v), n); }
void xDlError(sqlite3_vfs* v, int n, char* out) { realVFS(v)->xDlError(realVFS(v), n, out); }
void (*xDlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return realVFS(v)->xDlSym(realVFS(v), h, s); }
void xDlClose(sqlite3_vfs* v, void* h) { realVFS(v)->xDlClose(realVFS(v), h); }
int xRandomness(sqlite3_vfs* v, int n, char* out) { return realVFS(v)->xRandomness(realVFS(v), n, out); }
int xSleep(sqlite3_vfs* v, int us) { return realVFS(v)->xSleep(realVFS(v), us); }
int xCurrentTime(sqlite3_vfs* v, double* out) { return realVFS(v)->xCurrentTime(realVFS(v), out); }
int xGetLastError(sqlite3_vfs* v, int n, char* out) { return realVFS(v)->xGetLastError(realVFS(v), n, out); }
int xCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* r = realVFS(v);
  if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
  double days = 0;
  int rc = r->xCurrentTime(r, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// One layer over each default layer met: a test's layer (a power failure, a
// sync count) installed as the default stays under the index's writer.
std::mutex layersMu;

sqlite3_vfs* layerOver(sqlite3_vfs* real) {
  std::lock_guard lk(layersMu);
  static std::vector<std::pair<sqlite3_vfs*, sqlite3_vfs*>> layers;  // (real, ours), for the process's life
  for (auto [r, ours] : layers) {
    if (r == real) return ours;
  }
  auto* name = new std::string(layers.empty() ? "velkor-index" : fmt::format("velkor-index-{}", layers.size()));
  auto* v = new sqlite3_vfs{};
  v->iVersion = 2;
  v->szOsFile = static_cast<int>(File::kRealAt) + real->szOsFile;
  v->mxPathname = real->mxPathname;
  v->zName = name->c_str();
  v->pAppData = real;
  v->xOpen = xOpen;
  v->xDelete = xDelete;
  v->xAccess = xAccess;
  v->xFullPathname = xFullPathname;
  v->xDlOpen = xDlOpen;
  v->xDlError = xDlError;
  v->xDlSym = xDlSym;
  v->xDlClose = xDlClose;
  v->xRandomness = xRandomness;
  v->xSleep = xSleep;
  v->xCurrentTime = xCurrentTime;
  v->xGetLastError = xGetLastError;
  v->xCurrentTimeInt64 = xCurrentTimeInt64;
  sqlite3_vfs_register(v, /*makeDflt=*/0);
  layers.emplace_back(real, v);
  return v;
}

}  // namespace

const char* GatheringVFS() {
  sqlite::Setup();
  return layerOver(sqlite3_vfs_find(nullptr))->zName;
}

}  // namespace velkor::index
