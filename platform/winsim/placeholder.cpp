#include "platform/winsim/placeholder.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

namespace detail {
int64_t LastUsn();
int64_t BumpUsnHeld(int fd, const StoredAttrs& known);
}

namespace {

// One record per file. The name is four letters at most and the value short,
// so that on ext4 (256-byte inodes) the whole attribute stays in the inode's
// own space: a value spilled to a block of its own costs a block write at each
// change and a block release when the file goes.
constexpr const char* kRecordAttr = "user.wsim";
// Attributes as an older substitute kept them, alone; read when a file has no
// record yet (its placeholder state was kept apart and is not read).
constexpr const char* kOldAttrs = "user.winsim.attr";
constexpr uint8_t kVersion = 2;
constexpr int64_t kEpochDiff = 116444736000000000;  // 1601 → 1970 in 100-ns ticks

// Through the descriptor itself, in one call for the short values kept here;
// a descriptor opened for its path only (O_PATH) refuses that (EBADF) and is
// read through its /proc link, which names the same file (and walks that path
// at each call: short values there take one call too).
std::optional<std::string> getAttr(int fd, const char* name) {
  char small[256];
  ssize_t got = fgetxattr(fd, name, small, sizeof small);
  if (got >= 0) return std::string(small, static_cast<size_t>(got));
  const bool byPath = errno == EBADF;
  if (!byPath && errno != ERANGE) return std::nullopt;
  std::string p = byPath ? detail::ProcPath(fd) : std::string();
  if (byPath) {
    got = getxattr(p.c_str(), name, small, sizeof small);
    if (got >= 0) return std::string(small, static_cast<size_t>(got));
    if (errno != ERANGE) return std::nullopt;
  }
  auto read = [&](void* to, size_t size) {
    return byPath ? getxattr(p.c_str(), name, to, size) : fgetxattr(fd, name, to, size);
  };
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t n = read(nullptr, 0);
    if (n < 0) return std::nullopt;
    std::string v(static_cast<size_t>(n), '\0');
    ssize_t m = read(v.data(), v.size());
    if (m >= 0) {
      v.resize(static_cast<size_t>(m));
      return v;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

base::Error errnoToWin(int e) { return winapi::ErrnoError(detail::WinCode(e)); }

base::Error setAttr(int fd, const char* name, const std::string& v) {
  if (fsetxattr(fd, name, v.data(), v.size(), 0) == 0) return {};
  if (errno != EBADF) return errnoToWin(errno);
  if (setxattr(detail::ProcPath(fd).c_str(), name, v.data(), v.size(), 0) != 0) return errnoToWin(errno);
  return {};
}

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

struct Reader {
  std::string_view s;
  size_t pos = 0;
  bool ok = true;
  template <class T>
  T get() {
    T v{};
    if (pos + sizeof(T) > s.size()) {
      ok = false;
      return v;
    }
    std::memcpy(&v, s.data() + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
};


void putVar(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putSigned(std::string& out, int64_t v) {
  putVar(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

struct VarReader : Reader {
  uint64_t var() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = get<uint8_t>();
      if (!ok) return 0;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  int64_t sgn() {
    uint64_t u = var();
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
};

enum : uint8_t {
  kHasPlaceholder = 1,
  kInSync = 2,
  kNoOnDemand = 4,
  kHasCreation = 8,
  kHasAhead = 16,
};

// version, flags, bits, [creation], [advance], then for a placeholder: pin,
// size and write time when marked (the time from the creation time, which it
// mostly equals), identity, ranges (each from the end of the one before).
std::string encode(const StoredAttrs& a) {
  std::string v;
  const PlaceholderState* p = a.placeholder ? &*a.placeholder : nullptr;
  // Room for the longest fixed fields at once, not grown field by field.
  v.reserve(48 + (p ? p->identity.size() + 20 * p->ranges.size() : 0));
  uint8_t flags = (p ? kHasPlaceholder : 0) | (p && p->inSync ? kInSync : 0) | (p && p->noOnDemand ? kNoOnDemand : 0) |
                  (a.creation ? kHasCreation : 0) | (a.usnAhead ? kHasAhead : 0);
  v.push_back(static_cast<char>(kVersion));
  v.push_back(static_cast<char>(flags));
  putVar(v, a.bits);
  if (a.creation) put<int64_t>(v, a.creation);
  if (a.usnAhead) putSigned(v, a.usnAhead);
  if (!p) return v;
  putVar(v, p->pin);
  putSigned(v, p->syncSize);
  putSigned(v, p->syncMtimeNs - (a.creation ? NsFromFiletime(a.creation) : 0));
  putVar(v, p->identity.size());
  v += p->identity;
  putVar(v, p->ranges.size());
  int64_t end = 0;
  for (auto& [from, to] : p->ranges) {
    putSigned(v, from - end);
    putSigned(v, to - from);
    end = to;
  }
  return v;
}

// A record that does not read whole is no record.
std::optional<StoredAttrs> decode(std::string_view s) {
  VarReader r;
  r.s = s;
  StoredAttrs a;
  if (r.get<uint8_t>() != kVersion) return std::nullopt;
  uint8_t flags = r.get<uint8_t>();
  uint64_t bits = r.var();
  if (bits > UINT32_MAX) return std::nullopt;
  a.bits = static_cast<uint32_t>(bits);
  if (flags & kHasCreation) a.creation = r.get<int64_t>();
  if (flags & kHasAhead) a.usnAhead = r.sgn();
  if (!r.ok) return std::nullopt;
  if (!(flags & kHasPlaceholder)) return r.pos == s.size() ? std::optional(a) : std::nullopt;
  PlaceholderState& p = a.placeholder.emplace();
  p.inSync = flags & kInSync;
  p.noOnDemand = flags & kNoOnDemand;
  uint64_t pin = r.var();
  if (pin > UINT32_MAX) return std::nullopt;
  p.pin = static_cast<uint32_t>(pin);
  p.syncSize = r.sgn();
  p.syncMtimeNs = r.sgn() + (a.creation ? NsFromFiletime(a.creation) : 0);
  uint64_t idLen = r.var();
  if (!r.ok || idLen > s.size() - r.pos) return std::nullopt;
  p.identity = std::string(s.substr(r.pos, idLen));
  r.pos += idLen;
  uint64_t n = r.var();
  if (!r.ok || n > s.size()) return std::nullopt;
  int64_t end = 0;
  for (uint64_t i = 0; i < n && r.ok; ++i) {
    int64_t from = end + r.sgn();
    int64_t to = from + r.sgn();
    p.ranges.emplace_back(from, to);
    end = to;
  }
  if (!r.ok || r.pos != s.size()) return std::nullopt;
  return a;
}

// By path, never following a last link: a listing reads each child's record
// so, with no descriptor opened and closed for it.
std::optional<std::string> getAttrAt(const char* path, const char* name) {
  char small[256];
  ssize_t got = lgetxattr(path, name, small, sizeof small);
  if (got >= 0) return std::string(small, static_cast<size_t>(got));
  if (errno != ERANGE) return std::nullopt;
  for (int tries = 0; tries < 3; ++tries) {
    ssize_t n = lgetxattr(path, name, nullptr, 0);
    if (n < 0) return std::nullopt;
    std::string v(static_cast<size_t>(n), '\0');
    ssize_t m = lgetxattr(path, name, v.data(), v.size());
    if (m >= 0) {
      v.resize(static_cast<size_t>(m));
      return v;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// noOld: the caller's knowledge, through one handle of the file, that it
// holds no record of the older form; the older name is then not asked again.
template <class Get>
StoredAttrs readRecordWith(Get get, std::atomic<bool>* noOld = nullptr) {
  if (auto v = get(kRecordAttr)) {
    auto a = decode(*v);
    return a ? std::move(*a) : StoredAttrs{};
  }
  StoredAttrs a;
  if (noOld && noOld->load(std::memory_order_relaxed)) return a;
  auto v = get(kOldAttrs);
  // Nothing writes the older form any more: a file found without it stays so.
  if (!v && noOld) noOld->store(true, std::memory_order_relaxed);
  if (v) {
    Reader r{*v};
    a.bits = r.get<uint32_t>();
    a.creation = r.get<int64_t>();
    if (!r.ok) a = StoredAttrs{};
    // Written before the advance was kept: none.
    if (r.ok && r.pos + sizeof(int64_t) <= v->size()) a.usnAhead = r.get<int64_t>();
  }
  return a;
}

StoredAttrs readRecord(int fd, std::atomic<bool>* noOld = nullptr) {
  return readRecordWith([fd](const char* name) { return getAttr(fd, name); }, noOld);
}

// Guards each read-modify-write of a record, so that a change of the
// attributes and one of the placeholder state never undo each other: within
// this process by a mutex, and beside other processes (a test's actors beside
// the program) by an exclusive flock on the file, as one record on Windows is
// changed by one call at a time. Taken last: nothing is called while it is
// held but the file's own calls.
std::mutex& recordMu() {
  static std::mutex mu;
  return mu;
}

class RecordLock {
 public:
  explicit RecordLock(int fd, bool take = true) : fd_(fd) {
    if (take) Lock();
  }
  ~RecordLock() { Unlock(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  void Lock() {
    recordMu().lock();
    held_ = true;
    if (take(fd_)) {
      locked_ = fd_;
      return;
    }
    // A descriptor opened for its path only takes no lock: one opened for
    // reading through its /proc link does, on the same file.
    if (errno != EBADF) return;
    own_ = open(detail::ProcPath(fd_).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own_ >= 0 && take(own_)) locked_ = own_;
  }
  void Unlock() {
    if (!held_) return;
    if (locked_ >= 0) ::flock(locked_, LOCK_UN);
    if (own_ >= 0) close(own_);
    locked_ = own_ = -1;
    held_ = false;
    recordMu().unlock();
  }

 private:
  static bool take(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX);
    while (r != 0 && errno == EINTR);
    return r == 0;
  }
  int fd_;
  int locked_ = -1;
  int own_ = -1;
  bool held_ = false;
};

// raise: carry the advance past every USN handed out, judged by the clock now.
// A file system that stamps a change's ctime finely (as ext4 does for a file
// whose times were read since) leaves a ctime no earlier, so the BumpUsn that
// follows has nothing to write; a coarse stamp may fall short, and BumpUsn
// writes the advance as before. Judged by the coarse clock alone, every
// raise would add the gap between the two clocks to all later USNs.
// before: the file's stat since its last change. The write's ctime is then
// no earlier than the coarse clock now nor than the ctime it had (a stamp is
// the coarse clock when that has passed the old one, else a fine one), so the
// advance judged by the later of the two carries the USN past at once, and
// what it adds is at most the time since the file's own last change within
// one tick of the coarse clock.
base::Error writeRecord(int fd, StoredAttrs& a, bool raise, const struct stat* before = nullptr) {
  if (raise) {
    struct timespec now;
    int64_t at;
    if (before) {
      clock_gettime(CLOCK_REALTIME_COARSE, &now);
      at = std::max<int64_t>(now.tv_sec * 1'000'000'000LL + now.tv_nsec, CtimeNs(*before));
    } else {
      clock_gettime(CLOCK_REALTIME, &now);
      at = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
    }
    int64_t need = detail::LastUsn() + 1 - at;
    if (need > a.usnAhead) a.usnAhead = need;
  }
  return setAttr(fd, kRecordAttr, encode(a));
}

}  // namespace

int64_t FiletimeFromNs(int64_t ns) { return ns / 100 + kEpochDiff; }
int64_t NsFromFiletime(int64_t ft) { return (ft - kEpochDiff) * 100; }
int64_t MtimeNs(const struct stat& st) { return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec; }
int64_t CtimeNs(const struct stat& st) { return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec; }
int64_t UsnFrom(const struct stat& st, const StoredAttrs& a) {
  return CtimeNs(st) + (S_ISLNK(st.st_mode) ? 0 : a.usnAhead);
}

void SetMtime(int fd, int64_t ns) {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = ns / 1'000'000'000LL;
  ts[1].tv_nsec = ns % 1'000'000'000LL;
  if (ts[1].tv_nsec < 0) {
    ts[1].tv_nsec += 1'000'000'000LL;
    ts[1].tv_sec -= 1;
  }
  // Through the descriptor, unless it was opened for its path only.
  if (futimens(fd, ts) != 0 && errno == EBADF) utimensat(AT_FDCWD, detail::ProcPath(fd).c_str(), ts, 0);
}

void AddRange(std::vector<Range>& ranges, int64_t from, int64_t to) {
  if (to <= from) return;
  ranges.emplace_back(from, to);
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> out;
  for (auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

bool Covered(const std::vector<Range>& ranges, int64_t from, int64_t to) {
  if (to <= from) return true;
  for (auto& r : ranges) {
    if (r.first <= from && r.second >= to) return true;
  }
  return false;
}

bool PlaceholderState::InSync(const struct stat& st) const {
  if (!inSync) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return st.st_size == syncSize && MtimeNs(st) == syncMtimeNs;
}

bool PlaceholderState::Whole(const struct stat& st) const {
  return S_ISDIR(st.st_mode) || Covered(ranges, 0, st.st_size);
}

int64_t PlaceholderState::OnDisk(const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) return 0;
  int64_t n = 0;
  for (auto& r : ranges) n += std::max<int64_t>(0, std::min<int64_t>(r.second, st.st_size) - r.first);
  return n;
}

std::optional<PlaceholderState> LoadPlaceholder(int fd) { return readRecord(fd).placeholder; }

base::Error StorePlaceholder(int fd, const PlaceholderState& st, int64_t* usn, const struct stat* before) {
  RecordLock lk(fd);
  StoredAttrs a = readRecord(fd);
  a.placeholder = st;
  base::Error err = writeRecord(fd, a, true, before);
  // Bumped under the same lock: a second write the bump may need finds the
  // record as just written, with nothing to read again.
  if (!err && usn) *usn = detail::BumpUsnHeld(fd, a);
  return err;
}

base::Error RemovePlaceholder(int fd) {
  RecordLock lk(fd);
  StoredAttrs a = readRecord(fd);
  if (!a.placeholder) return {};
  a.placeholder.reset();
  return writeRecord(fd, a, true);
}

StoredAttrs LoadAttrs(int fd, bool creation, std::atomic<bool>* noOld) {
  StoredAttrs a = readRecord(fd, noOld);
  if (a.creation == 0 && creation) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
      a.creation = FiletimeFromNs(sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec);
    }
  }
  return a;
}

base::Error StoreAttrs(int fd, const StoredAttrs& a) {
  RecordLock lk(fd);
  StoredAttrs cur = readRecord(fd);
  cur.bits = a.bits;
  cur.creation = a.creation;
  cur.usnAhead = a.usnAhead;
  return writeRecord(fd, cur, true);
}

base::Error StoreRecord(int fd, StoredAttrs& rec) {
  std::lock_guard lk(recordMu());
  return writeRecord(fd, rec, true);
}

int OpenForState(int dirfd, const char* path) {
  int fd = openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = openat(dirfd, path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

namespace {
// A link to a folder: what a directory symbolic link or a junction is on Windows.
bool linkToFolder(int fd, const struct stat& st) {
  if (!S_ISLNK(st.st_mode)) return false;
  struct stat target;
  std::string self = detail::FdPath(fd);
  return !self.empty() && stat(self.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}
}  // namespace

uint32_t AttributesOf(int fd, const struct stat& st) {
  return AttributesOf(fd, st, S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd, false));
}

StoredAttrs LoadAttrsAt(const std::string& path) {
  return readRecordWith([&path](const char* name) { return getAttrAt(path.c_str(), name); });
}

namespace {
uint32_t attributesOf(const struct stat& st, bool folderLink, const StoredAttrs& stored, bool* cloud) {
  using namespace winapi;
  uint32_t a = S_ISLNK(st.st_mode) ? 0 : stored.bits;
  if (S_ISDIR(st.st_mode) || folderLink) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  const PlaceholderState* p = S_ISLNK(st.st_mode) || !stored.placeholder ? nullptr : &*stored.placeholder;
  if (cloud) *cloud = p != nullptr;
  if (p) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!S_ISDIR(st.st_mode) && !p->Whole(st)) a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE;
    if (p->pin == CF_PIN_STATE_PINNED) a |= FILE_ATTRIBUTE_PINNED;
    if (p->pin == CF_PIN_STATE_UNPINNED) a |= FILE_ATTRIBUTE_UNPINNED;
  }
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}
}  // namespace

uint32_t AttributesOf(int fd, const struct stat& st, const StoredAttrs& stored, bool* cloud) {
  return attributesOf(st, linkToFolder(fd, st), stored, cloud);
}

uint32_t AttributesAt(const std::string& path, const struct stat& st, const StoredAttrs& stored, bool* cloud) {
  struct stat target;
  bool folderLink = S_ISLNK(st.st_mode) && stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  return attributesOf(st, folderLink, stored, cloud);
}

uint32_t ReparseTagOf(int fd, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return winapi::IO_REPARSE_TAG_SYMLINK;
  return LoadPlaceholder(fd) ? winapi::IO_REPARSE_TAG_CLOUD : 0;
}

base::Error Dehydrate(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errnoToWin(errno);
  int wfd = open(detail::ProcPath(fd).c_str(), O_WRONLY | O_CLOEXEC);
  if (wfd < 0) return errnoToWin(errno);
  // Whole blocks, past the end too, or the last partial block stays allocated.
  off_t blk = st.st_blksize > 0 ? st.st_blksize : 4096;
  off_t span = (st.st_size + blk - 1) / blk * blk;
  int rc = st.st_size > 0 ? fallocate(wfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, span) : 0;
  if (rc != 0) {
    // A file system without hole punching: truncate and grow back, sparse.
    rc = ftruncate(wfd, 0) == 0 && ftruncate(wfd, st.st_size) == 0 ? 0 : -1;
  }
  int e = errno;
  close(wfd);
  SetMtime(fd, MtimeNs(st));
  if (rc != 0) return errnoToWin(e);
  return {};
}

namespace detail {

namespace {
// The largest USN this process handed out. It starts at the clock, so a
// change made here is also past what earlier processes handed out for the
// changes they made before this one started.
std::atomic<int64_t>& lastUsn() {
  static std::atomic<int64_t> last = [] {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  }();
  return last;
}

void raiseLast(int64_t u) {
  auto& last = lastUsn();
  int64_t prev = last.load();
  while (prev < u && !last.compare_exchange_weak(prev, u)) {
  }
}
}  // namespace

void NoteUsn(int64_t u) { raiseLast(u); }

int64_t LastUsn() { return lastUsn().load(); }

int64_t UsnOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  int64_t u = UsnFrom(st, S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd, false));
  raiseLast(u);
  return u;
}

namespace {

// held: the caller holds the record's lock and known is the record as it wrote it.
int64_t bumpUsn(int fd, const StoredAttrs* known, bool held) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  const bool link = S_ISLNK(st.st_mode);
  // The lock guards only the write below: one read of the record is whole
  // (the kernel writes an attribute at once), and most changes carry the USN
  // past every one handed out already, so nothing is written.
  RecordLock lk(fd, false);
  // The record the caller knows is read in place: most changes need no write.
  StoredAttrs a;
  if (!link && !known) a = readRecord(fd);
  const StoredAttrs& cur = !link && known ? *known : a;
  int64_t u = UsnFrom(st, cur);
  auto& last = lastUsn();
  int64_t prev = last.load();
  // Past every USN handed out: the change itself moved ctime far enough (or
  // its write carried the advance there). Else the next value is taken here,
  // so two threads never hand out one.
  int64_t want = 0;
  while (true) {
    if (u > prev) {
      if (last.compare_exchange_weak(prev, u)) return u;
      continue;
    }
    want = prev + 1;
    if (last.compare_exchange_weak(prev, want)) break;
  }
  // ctime did not pass an earlier USN (two changes within one tick of a
  // coarse clock): the advance carries the USN there at once instead of
  // waiting for the clock. Writing it moves ctime, never back, so the USN
  // read afterwards is at least the value taken. The record is read again
  // under the lock: it holds the placeholder state, which another process may
  // have changed since it was read.
  if (!link) {
    if (!held) {
      lk.Lock();
      a = readRecord(fd);
    } else if (known) {
      a = *known;
    }
    a.usnAhead = want - CtimeNs(st);
    if (!writeRecord(fd, a, false) && fstat(fd, &st) == 0) {
      u = UsnFrom(st, a);
      raiseLast(u);
      return u;
    }
  }
  lk.Unlock();
  // A link holds no attributes: its times set to what they are move its
  // ctime, until the clock ticks past.
  std::string self = FdPath(fd);
  for (int i = 0; i < 1000 && !self.empty(); ++i) {
    struct timespec keep[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, self.c_str(), keep, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd, &st) != 0) break;
    if (CtimeNs(st) >= want) break;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  u = CtimeNs(st);
  raiseLast(u);
  return u;
}

}  // namespace

int64_t BumpUsn(int fd, const StoredAttrs* known) { return bumpUsn(fd, known, false); }

int64_t BumpUsnHeld(int fd, const StoredAttrs& known) { return bumpUsn(fd, &known, true); }

}  // namespace detail

}  // namespace velkor::winsim
