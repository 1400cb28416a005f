#include "platform/winsim/placeholder.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

namespace {

constexpr const char* kCfAttr = "user.winsim.cf";
constexpr const char* kWinAttr = "user.winsim.attr";
constexpr uint8_t kVersion = 1;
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

std::optional<PlaceholderState> LoadPlaceholder(int fd) {
  auto v = getAttr(fd, kCfAttr);
  if (!v) return std::nullopt;
  Reader r{*v};
  PlaceholderState st;
  if (r.get<uint8_t>() != kVersion) return std::nullopt;
  uint32_t flags = r.get<uint32_t>();
  st.inSync = flags & 1;
  st.noOnDemand = flags & 2;
  st.pin = r.get<uint32_t>();
  st.syncSize = r.get<int64_t>();
  st.syncMtimeNs = r.get<int64_t>();
  uint32_t idLen = r.get<uint32_t>();
  if (!r.ok || r.pos + idLen > v->size()) return std::nullopt;
  st.identity = v->substr(r.pos, idLen);
  r.pos += idLen;
  uint32_t n = r.get<uint32_t>();
  for (uint32_t i = 0; i < n && r.ok; ++i) {
    int64_t a = r.get<int64_t>();
    int64_t b = r.get<int64_t>();
    if (r.ok) st.ranges.emplace_back(a, b);
  }
  if (!r.ok) return std::nullopt;
  return st;
}

base::Error StorePlaceholder(int fd, const PlaceholderState& st) {
  std::string v;
  put<uint8_t>(v, kVersion);
  put<uint32_t>(v, (st.inSync ? 1u : 0u) | (st.noOnDemand ? 2u : 0u));
  put<uint32_t>(v, st.pin);
  put<int64_t>(v, st.syncSize);
  put<int64_t>(v, st.syncMtimeNs);
  put<uint32_t>(v, static_cast<uint32_t>(st.identity.size()));
  v += st.identity;
  put<uint32_t>(v, static_cast<uint32_t>(st.ranges.size()));
  for (auto& [a, b] : st.ranges) {
    put<int64_t>(v, a);
    put<int64_t>(v, b);
  }
  return setAttr(fd, kCfAttr, v);
}

base::Error RemovePlaceholder(int fd) {
  if (removexattr(detail::ProcPath(fd).c_str(), kCfAttr) != 0 && errno != ENODATA) return errnoToWin(errno);
  return {};
}

StoredAttrs LoadAttrs(int fd, bool creation) {
  StoredAttrs a;
  auto v = getAttr(fd, kWinAttr);
  if (v) {
    Reader r{*v};
    a.bits = r.get<uint32_t>();
    a.creation = r.get<int64_t>();
    if (!r.ok) a = StoredAttrs{};
    // Written before the advance was kept: none.
    if (r.ok && r.pos + sizeof(int64_t) <= v->size()) a.usnAhead = r.get<int64_t>();
  }
  if (a.creation == 0 && creation) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
      a.creation = FiletimeFromNs(sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec);
    }
  }
  return a;
}

base::Error StoreAttrs(int fd, const StoredAttrs& a) {
  std::string v;
  put<uint32_t>(v, a.bits);
  put<int64_t>(v, a.creation);
  if (a.usnAhead != 0) put<int64_t>(v, a.usnAhead);
  return setAttr(fd, kWinAttr, v);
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

uint32_t AttributesOf(int fd, const struct stat& st, const StoredAttrs& stored, bool* cloud) {
  using namespace winapi;
  uint32_t a = S_ISLNK(st.st_mode) ? 0 : stored.bits;
  if (S_ISDIR(st.st_mode) || linkToFolder(fd, st)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  auto p = S_ISLNK(st.st_mode) ? std::nullopt : LoadPlaceholder(fd);
  if (cloud) *cloud = p.has_value();
  if (p) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!S_ISDIR(st.st_mode) && !p->Whole(st)) a |= FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS | FILE_ATTRIBUTE_SPARSE_FILE;
    if (p->pin == CF_PIN_STATE_PINNED) a |= FILE_ATTRIBUTE_PINNED;
    if (p->pin == CF_PIN_STATE_UNPINNED) a |= FILE_ATTRIBUTE_UNPINNED;
  }
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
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

int64_t UsnOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  int64_t u = UsnFrom(st, S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd, false));
  raiseLast(u);
  return u;
}

int64_t BumpUsn(int fd, const StoredAttrs* known) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  const bool link = S_ISLNK(st.st_mode);
  StoredAttrs a = link ? StoredAttrs{} : known ? *known : LoadAttrs(fd, false);
  int64_t u = UsnFrom(st, a);
  auto& last = lastUsn();
  int64_t prev = last.load();
  // Past every USN handed out: the change itself moved ctime far enough.
  // Else the next value is taken here, so two threads never hand out one.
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
  // read afterwards is at least the value taken.
  if (!link) {
    a.usnAhead = want - CtimeNs(st);
    if (!StoreAttrs(fd, a) && fstat(fd, &st) == 0) {
      u = UsnFrom(st, a);
      raiseLast(u);
      return u;
    }
  }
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

}  // namespace detail

}  // namespace velkor::winsim
