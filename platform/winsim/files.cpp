// Files and handles: CreateFileW with Windows access, sharing and dispositions,
// reads through the hydration gate, file information, attributes, delete on
// close, moves, USN data and final paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>

#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

using namespace winapi;

uint32_t WinCode(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: case E2BIG: return ERROR_INVALID_PARAMETER;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_ACCESS_DENIED;
  }
}

FileKey KeyOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {

// The process's own descriptor folder, opened once: a descriptor's path is
// read by its number in it, with no walk through /proc/self at each call (the
// detector asks a USN record and a final path of every file it reads, each
// needing the path). A forked child opens its own before it reads one.
std::atomic<int> fdFolder{-1};

void forgetFdFolder() {
  int d = fdFolder.exchange(-1);
  if (d >= 0) close(d);
}

std::string withoutDeleted(const char* buf, ssize_t n) {
  std::string s(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
  return s;
}

// By /proc/self/fd/N, where the descriptor folder cannot answer (not opened,
// or not this process's any more).
std::string fdPathSlow(int fd) {
  char buf[4096];
  ssize_t n = readlink(ProcPath(fd).c_str(), buf, sizeof buf - 1);
  if (n < 0) return {};
  return withoutDeleted(buf, n);
}

}  // namespace

std::string FdPath(int fd) {
  int dir = fdFolder.load();
  if (dir < 0) {
    [[maybe_unused]] static const int hooked = pthread_atfork(nullptr, nullptr, forgetFdFolder);
    int d = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return fdPathSlow(fd);
    if (fdFolder.compare_exchange_strong(dir, d)) {
      dir = d;
    } else {
      close(d);
    }
  }
  char num[16];
  auto [end, ec] = std::to_chars(num, num + sizeof num - 1, fd);
  if (ec != std::errc{}) return fdPathSlow(fd);
  *end = '\0';
  char buf[4096];
  ssize_t n = readlinkat(dir, num, buf, sizeof buf - 1);
  if (n < 0 || buf[0] != '/') return fdPathSlow(fd);
  return withoutDeleted(buf, n);
}

uint32_t DataAccess(uint32_t a) {
  return a & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE);
}

uint32_t Removable(int fd) { return RemovableKey(KeyOf(fd)); }

uint32_t RemovableKey(const FileKey& key) {
  std::lock_guard lk(S().mu);
  return CheckShareLocked(key, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true);
}

uint32_t MayRemove(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return WinCode(errno);
  if (!S_ISLNK(st.st_mode) && (LoadAttrs(fd, false).bits & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
  return RemovableKey({st.st_dev, st.st_ino});
}

namespace {

uint32_t mapGeneric(uint32_t a) {
  constexpr uint32_t read = FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
  constexpr uint32_t write = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | SYNCHRONIZE;
  if (a & GENERIC_READ) a |= read;
  if (a & GENERIC_WRITE) a |= write;
  if (a & GENERIC_EXECUTE) a |= FILE_EXECUTE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (a & GENERIC_ALL) a |= read | write | FILE_EXECUTE | DELETE | WRITE_DAC;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

bool conflicts(uint32_t da, uint32_t share, uint32_t fa, uint32_t fshare) {
  auto one = [](uint32_t want, uint32_t granted) {
    return ((want & (FILE_READ_DATA | FILE_EXECUTE)) && !(granted & FILE_SHARE_READ)) ||
           ((want & (FILE_WRITE_DATA | FILE_APPEND_DATA)) && !(granted & FILE_SHARE_WRITE)) ||
           ((want & DELETE) && !(granted & FILE_SHARE_DELETE));
  };
  return one(da, fshare) || one(fa, share);
}

}  // namespace

uint32_t CheckShareLocked(const FileKey& key, uint32_t access, uint32_t share, bool breakOplocks) {
  uint32_t da = DataAccess(access);
  if (da == 0) return 0;  // attribute-only opens take no part
  std::vector<FileObj*> toBreak;
  for (auto& [_, e] : S().handles) {
    auto& f = *e.file;
    if (e.isProtected || f.broken || f.key != key) continue;
    uint32_t fa = DataAccess(f.access);
    if (fa == 0 || !conflicts(da, share, fa, f.share)) continue;
    if (f.oplock && breakOplocks) {
      toBreak.push_back(&f);
      continue;
    }
    return ERROR_SHARING_VIOLATION;
  }
  for (auto* f : toBreak) {
    f->broken = true;
    RecordCall("OplockBreak", FdPath(f->fd), 0);
  }
  return 0;
}

std::shared_ptr<FileObj> FileOf(HANDLE h) {
  std::lock_guard lk(S().mu);
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == S().handles.end() || it->second.isProtected || it->second.file->broken) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.file;
}

void FinishCloseLocked(const std::shared_ptr<FileObj>& f) {
  auto& s = S();
  if (f->flags & FILE_FLAG_DELETE_ON_CLOSE) s.deletePending.insert(f->key);
  bool last = true;
  for (auto& [_, e] : s.handles) {
    if (e.file != f && !e.file->broken && e.file->key == f->key) last = false;
  }
  if (last && s.deletePending.erase(f->key)) {
    // Only the item the handle holds goes: when its name now belongs to another
    // file (it was replaced, or itself removed), that other file stays.
    std::string p = FdPath(f->fd);
    struct stat at;
    bool same = !p.empty() && lstat(p.c_str(), &at) == 0 && FileKey{at.st_dev, at.st_ino} == f->key;
    if (same) (f->isDir ? rmdir(p.c_str()) : unlink(p.c_str()));
  }
  close(f->fd);
}

void CloseAllHandles() {
  std::lock_guard lk(S().mu);
  for (auto& [_, e] : S().handles) {
    if (!e.isProtected && e.file->fd >= 0) close(e.file->fd);
  }
  S().handles.clear();
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

namespace {

BOOL fail(uint32_t code) {
  SetErr(code);
  return FALSE;
}

std::string u8(PCWSTR p) { return base::FromUTF16Z(p); }

// The caller's path as it stands (empty for null): a trip through UTF-8 would
// turn an unpaired surrogate into another valid name, and a length cap would cut
// the path down to one of its folders.
std::u16string_view pathOf(PCWSTR p) { return p ? std::u16string_view(p) : std::u16string_view(); }

uint32_t codeOf(const base::Error& e) {
  uint32_t c = ErrnoOf(e);
  return c ? c : ERROR_ACCESS_DENIED;
}

// The volume a host path lies on, by the name of its mapped folder: a matter
// of the path's text, no look at the disk.
uint32_t volumeSerial(const std::string& host) {
  std::u16string volume;
  std::string root;
  uint32_t h = 2166136261u;
  if (LocateHostVolume(host, &volume, &root)) {
    for (char16_t c : volume) h = (h ^ c) * 16777619u;
  }
  return h;
}

}  // namespace

HANDLE CreateFileW(PCWSTR path, uint32_t access, uint32_t share, void*, uint32_t disposition, uint32_t flags,
                   HANDLE) {
  auto failed = [&](uint32_t code) {
    RecordCall("CreateFileW", u8(path), code);
    SetErr(code);
    return INVALID_HANDLE_VALUE;
  };
  if (!path) return failed(ERROR_INVALID_PARAMETER);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return failed(ERROR_INVALID_PARAMETER);
  access = mapGeneric(access);
  bool reparse = flags & FILE_FLAG_OPEN_REPARSE_POINT;
  bool wantsWrite = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  // A handle that may only append appends atomically, also beside other processes.
  const bool appendOnly = (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
  auto fileFlags = [&](bool truncate) {
    return O_CLOEXEC | ((wantsWrite || truncate) ? O_RDWR : O_RDONLY) | (appendOnly ? O_APPEND : 0);
  };
  const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // An item most likely there is opened by the walk itself when its path
  // stands as given with no link on it: one kernel walk instead of a look and
  // then an open. A folder opened so is read-only, as a folder's own open is.
  int walked = -1;
  auto loc = disposition != CREATE_NEW ? ResolveOpen(pathOf(path), !reparse, fileFlags(truncates), &walked)
                                        : Resolve(pathOf(path), !reparse);
  if (!loc) return failed(codeOf(loc.error()));
  std::string host = loc->Host();
  bool created = false;
  int fd = -1;
  struct stat st;
  if (!loc->exists) {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return failed(ERROR_FILE_NOT_FOUND);
    // Made with the handle's own access: a new file is a plain file, not read-only.
    fd = open(host.c_str(), fileFlags(false) | O_CREAT | O_EXCL, 0644);
    // Another process made it in between: opening it is what OPEN_ALWAYS and
    // CREATE_ALWAYS then do.
    bool raced = fd < 0 && errno == EEXIST && disposition != CREATE_NEW;
    if (fd < 0 && !raced) return failed(errno == EEXIST ? ERROR_FILE_EXISTS : WinCode(errno));
    created = !raced;
    if (created && fstat(fd, &st) != 0) {
      close(fd);
      return failed(WinCode(errno));
    }
  } else if (disposition == CREATE_NEW) {
    return failed(ERROR_FILE_EXISTS);
  }
  bool link = false, dir = false;
  bool truncate = !created && truncates;
  if (walked >= 0) {
    fd = walked;
    st = loc->st;
    dir = S_ISDIR(st.st_mode);
    uint32_t refused = 0;
    if (dir && (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncate)) {
      refused = ERROR_ACCESS_DENIED;
    } else if (!dir && (wantsWrite || truncate) && (LoadAttrs(fd, false).bits & FILE_ATTRIBUTE_READONLY)) {
      refused = ERROR_ACCESS_DENIED;
    }
    if (refused) {
      close(fd);
      return failed(refused);
    }
  } else if (!created) {
    // The walk's look at the name serves unless the name was made by another
    // process since.
    if (loc->statKnown && loc->exists) {
      st = loc->st;
    } else if (lstat(host.c_str(), &st) != 0) {
      return failed(WinCode(errno));
    }
    link = S_ISLNK(st.st_mode) && reparse;
    if (S_ISLNK(st.st_mode) && !link && stat(host.c_str(), &st) != 0) return failed(ERROR_FILE_NOT_FOUND);
    dir = !link && S_ISDIR(st.st_mode);
    if (dir && !(flags & FILE_FLAG_BACKUP_SEMANTICS)) return failed(ERROR_ACCESS_DENIED);
    if (dir && truncate) return failed(ERROR_ACCESS_DENIED);
    int oflags = link ? O_CLOEXEC | O_PATH | O_NOFOLLOW : dir ? O_CLOEXEC | O_RDONLY | O_DIRECTORY : fileFlags(truncate);
    fd = open(host.c_str(), oflags);
    if (fd < 0) return failed(WinCode(errno));
    if (!link && !dir && (wantsWrite || truncate) && (LoadAttrs(fd, false).bits & FILE_ATTRIBUTE_READONLY)) {
      close(fd);
      return failed(ERROR_ACCESS_DENIED);
    }
    if (fstat(fd, &st) != 0) {
      close(fd);
      return failed(WinCode(errno));
    }
  }
  auto f = std::make_shared<FileObj>();
  f->fd = fd;
  f->access = access;
  f->share = share;
  f->flags = flags;
  f->key = {st.st_dev, st.st_ino};
  f->isDir = dir;
  f->isLink = link;
  f->owner = CurrentActor();
  f->volume = volumeSerial(host);
  uintptr_t h;
  {
    std::lock_guard lk(S().mu);
    if (S().deletePending.count(f->key)) {
      close(fd);
      return failed(ERROR_ACCESS_DENIED);
    }
    if (uint32_t c = CheckShareLocked(f->key, access, share, true)) {
      close(fd);
      return failed(c);
    }
    h = S().nextHandle;
    S().nextHandle += 4;
    S().handles[h] = HandleEntry{f, false};
  }
  if (truncate) {
    if (ftruncate(fd, 0) != 0) {
      CloseHandle(reinterpret_cast<HANDLE>(h));
      return failed(WinCode(errno));
    }
  }
  if (created || truncate) BumpUsn(fd);
  RecordCall("CreateFileW", u8(path), 0);
  SetErr(!created && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return reinterpret_cast<HANDLE>(h);
}

BOOL CloseHandle(HANDLE h) {
  EndWatch(h);  // a folder's pending change read ends with its handle
  std::lock_guard lk(S().mu);
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == S().handles.end()) return CloseObject(h);  // a mutex, an event or a process
  if (it->second.isProtected) return fail(ERROR_INVALID_HANDLE);
  auto f = it->second.file;
  if (f->oplock) return fail(ERROR_INVALID_HANDLE);  // its protected handle owns it
  S().handles.erase(it);
  FinishCloseLocked(f);
  return TRUE;
}

BOOL ReadFile(HANDLE h, void* buf, uint32_t toRead, uint32_t* read, OVERLAPPED*) {
  if (read) *read = 0;
  auto f = FileOf(h);
  if (!f) {
    if (auto p = ObjectAs<PipeEnd>(h)) return p->Read(buf, toRead, read);
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!(f->access & FILE_READ_DATA) || f->isDir || f->isLink) return fail(ERROR_ACCESS_DENIED);
  if (uint32_t c = EnsureOnDisk(f->fd, f->pos, toRead)) return fail(c);
  ssize_t n = pread(f->fd, buf, toRead, f->pos);
  if (n < 0) return fail(WinCode(errno));
  f->pos += n;
  if (read) *read = static_cast<uint32_t>(n);
  return TRUE;
}

namespace {

// A placeholder takes writes only when its content is all on disk, so what it
// holds after a write or a new end is all on disk too, grown part included.
void keepWhole(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::lock_guard lk(S().pmu);
  auto p = LoadPlaceholder(fd);
  if (!p || p->Whole(st)) return;
  AddRange(p->ranges, 0, st.st_size);
  StorePlaceholder(fd, *p);
}

}  // namespace

BOOL WriteFile(HANDLE h, const void* buf, uint32_t toWrite, uint32_t* written, OVERLAPPED*) {
  if (written) *written = 0;
  auto f = FileOf(h);
  if (!f) {
    if (auto p = ObjectAs<PipeEnd>(h)) return p->Write(buf, toWrite, written);
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || f->isDir) return fail(ERROR_ACCESS_DENIED);
  struct stat st;
  fstat(f->fd, &st);
  // A placeholder takes writes only once its content is all on disk.
  if (uint32_t c = EnsureOnDisk(f->fd, 0, st.st_size)) return fail(c);
  int64_t at = (f->access & FILE_WRITE_DATA) ? f->pos : st.st_size;
  ssize_t n = pwrite(f->fd, buf, toWrite, at);
  if (n < 0) return fail(WinCode(errno));
  f->pos = at + n;
  // What was written is on disk, also past the old end of a placeholder.
  if (n > 0 && !f->isLink) {
    std::lock_guard lk(S().pmu);
    if (auto p = LoadPlaceholder(f->fd); p && !Covered(p->ranges, at, at + n)) {
      AddRange(p->ranges, at, at + n);
      StorePlaceholder(f->fd, *p);
    }
  }
  if (written) *written = static_cast<uint32_t>(n);
  keepWhole(f->fd);
  BumpUsn(f->fd);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPos, uint32_t method) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  int64_t base = 0;
  if (method == 1) base = f->pos;
  if (method == 2) {
    struct stat st;
    fstat(f->fd, &st);
    base = st.st_size;
  }
  if (method > 2 || base + distance < 0) return fail(ERROR_INVALID_PARAMETER);
  f->pos = base + distance;
  if (newPos) *newPos = f->pos;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (!(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return fail(ERROR_ACCESS_DENIED);
  if (fsync(f->fd) != 0) return fail(WinCode(errno));
  return TRUE;
}

BOOL SetEndOfFile(HANDLE h) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (!(f->access & FILE_WRITE_DATA) || f->isDir) return fail(ERROR_ACCESS_DENIED);
  struct stat st;
  fstat(f->fd, &st);
  if (uint32_t c = EnsureOnDisk(f->fd, 0, st.st_size)) return fail(c);
  if (ftruncate(f->fd, f->pos) != 0) return fail(WinCode(errno));
  keepWhole(f->fd);
  BumpUsn(f->fd);
  return TRUE;
}

namespace {

FILETIME ft(int64_t v) { return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)}; }

// The descriptor's stat and its birth time (0 when the file system keeps
// none) in one call: a file without a stored creation time would otherwise
// take a second look for it.
bool statWithBirth(int fd, struct stat* st, int64_t* birth) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = sx.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  *birth = (sx.stx_mask & STATX_BTIME)
               ? FiletimeFromNs(sx.stx_btime.tv_sec * 1'000'000'000LL + sx.stx_btime.tv_nsec)
               : 0;
  return true;
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (!info) return fail(ERROR_INVALID_PARAMETER);
  struct stat st;
  int64_t birth = 0;
  if (!statWithBirth(f->fd, &st, &birth)) return fail(WinCode(errno));
  auto a = f->isLink ? StoredAttrs{} : LoadAttrs(f->fd, false, &f->noOldRecord);
  if (a.creation == 0 && !f->isLink) a.creation = birth;
  *info = {};
  info->dwFileAttributes = AttributesOf(f->fd, st, a);
  int64_t mtime = FiletimeFromNs(MtimeNs(st));
  info->ftCreationTime = ft(a.creation ? a.creation : mtime);
  info->ftLastAccessTime = ft(FiletimeFromNs(st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec));
  info->ftLastWriteTime = ft(mtime);
  int64_t serial = f->volume.load();
  if (serial < 0) f->volume = serial = volumeSerial(FdPath(f->fd));
  info->dwVolumeSerialNumber = static_cast<uint32_t>(serial);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  info->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  info->nFileSizeLow = static_cast<uint32_t>(size);
  info->nNumberOfLinks = static_cast<uint32_t>(st.st_nlink);
  info->nFileIndexHigh = static_cast<uint32_t>(uint64_t(st.st_ino) >> 32);
  info->nFileIndexLow = static_cast<uint32_t>(st.st_ino);
  return TRUE;
}

namespace {

// The attributes and the last-write time through a handle; 0 leaves a field as
// it is (attributes: 0 keeps them; FILE_ATTRIBUTE_NORMAL clears them).
BOOL setBasicInfo(FileObj& f, const void* info, uint32_t size) {
  if (!info || size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_INVALID_PARAMETER);
  if (!(f.access & FILE_WRITE_ATTRIBUTES) || f.isLink) return fail(ERROR_ACCESS_DENIED);
  const auto& b = *static_cast<const FILE_BASIC_INFO*>(info);
  constexpr uint32_t settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if (b.FileAttributes != 0) {
    auto a = LoadAttrs(f.fd);
    a.bits = b.FileAttributes & settable;
    if (auto err = StoreAttrs(f.fd, a)) return fail(codeOf(err));
  }
  if (b.LastWriteTime > 0) SetMtime(f.fd, NsFromFiletime(b.LastWriteTime));
  BumpUsn(f.fd);
  RecordCall("SetFileInformationByHandle", fmt::format("basic {:#x}", b.FileAttributes), 0);
  return TRUE;
}

void programMode(const std::string& host);

// Where a move of the item open as fd onto dst lands: an existing target is
// either the item itself under another case, or one replaced under its stored
// name after the checks a removal of it would pass. 0, or the code of the refusal.
uint32_t moveTarget(const Location& dst, int fd, bool replace, std::string& dstHost) {
  dstHost = dst.ParentHost() + "/" + dst.given;
  if (!dst.exists) return 0;
  struct stat sst, dstSt;
  if (fstat(fd, &sst) != 0 || lstat(dst.Host().c_str(), &dstSt) != 0) return WinCode(errno);
  if (dstSt.st_dev == sst.st_dev && dstSt.st_ino == sst.st_ino) return 0;
  if (!replace) return ERROR_ALREADY_EXISTS;
  if (S_ISDIR(dstSt.st_mode)) return ERROR_ACCESS_DENIED;
  int dfd = OpenForState(AT_FDCWD, dst.Host().c_str());
  uint32_t dc = dfd < 0 ? WinCode(errno) : MayRemove(dfd);
  if (dfd >= 0) close(dfd);
  if (dc) return dc;
  dstHost = dst.Host();
  return 0;
}

// The move within a volume, onto a target moveTarget let through.
uint32_t renameHost(const std::string& srcHost, const Location& dst, const std::string& dstHost) {
  int rc = RenameOwn(srcHost, dst, dstHost, dst.exists);
  if (rc == 0) return 0;
  return errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == EINVAL ? ERROR_ACCESS_DENIED : WinCode(errno);
}


// A move of the item a handle holds. The handle's DELETE access was granted
// against every other handle's sharing when it was opened, so the item itself
// is not checked again: only a target it replaces is, as a move by path would.
BOOL renameByHandle(FileObj& f, const void* info, uint32_t size) {
  constexpr uint32_t fixed = offsetof(FILE_RENAME_INFO, FileName);
  if (!info || size < fixed) return fail(ERROR_INVALID_PARAMETER);
  const auto& r = *static_cast<const FILE_RENAME_INFO*>(info);
  if (r.FileNameLength % 2 != 0 || r.FileNameLength > size - fixed || r.RootDirectory) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (!(f.access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  if (auto c = TakeFailure("SetFileInformationByHandle")) return fail(static_cast<uint32_t>(*c));
  {
    std::lock_guard lk(S().mu);
    if (S().deletePending.count(f.key)) return fail(ERROR_ACCESS_DENIED);
  }
  std::u16string name(r.FileName, r.FileNameLength / 2);
  std::string srcHost = FdPath(f.fd);
  std::u16string srcVolume;
  std::string srcRoot;
  if (!LocateHostVolume(srcHost, &srcVolume, &srcRoot)) return fail(ERROR_PATH_NOT_FOUND);
  if (srcHost.size() == srcRoot.size()) return fail(ERROR_ACCESS_DENIED);  // the mapped folder itself
  auto dst = ResolveTarget(name);
  if (!dst) return fail(codeOf(dst.error()));
  if (dst->parts.empty()) return fail(ERROR_ACCESS_DENIED);
  // A handle cannot carry its item to another volume.
  if (srcRoot != dst->root) return fail(ERROR_NOT_SAME_DEVICE);
  std::string dstHost;
  if (uint32_t c = moveTarget(*dst, f.fd, r.ReplaceIfExists, dstHost)) return fail(c);
  if (uint32_t c = renameHost(srcHost, *dst, dstHost)) return fail(c);
  BumpUsn(f.fd);
  programMode(dstHost);
  RecordCall("SetFileInformationByHandle", "rename -> " + base::FromUTF16(name), 0);
  return TRUE;
}

}  // namespace

BOOL SetFileInformationByHandle(HANDLE h, uint32_t infoClass, const void* info, uint32_t size) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (infoClass == FileBasicInfo) return setBasicInfo(*f, info, size);
  if (infoClass == FileRenameInfo) return renameByHandle(*f, info, size);
  if (infoClass != FileDispositionInfo || !info || size < sizeof(FILE_DISPOSITION_INFO)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  bool del = static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0;
  if (!(f->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  if (del && !f->isLink && (LoadAttrs(f->fd, false).bits & FILE_ATTRIBUTE_READONLY)) return fail(ERROR_ACCESS_DENIED);
  if (del && f->isDir) {
    DIR* d = fdopendir(dup(f->fd));
    bool empty = true;
    if (d) {
      while (auto* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
      }
      closedir(d);
    }
    if (!empty) return fail(ERROR_DIR_NOT_EMPTY);
  }
  std::lock_guard lk(S().mu);
  if (del) {
    S().deletePending.insert(f->key);
  } else {
    S().deletePending.erase(f->key);
  }
  RecordCall("SetFileInformationByHandle", del ? "delete" : "keep", 0);
  return TRUE;
}

uint32_t GetFileAttributesW(PCWSTR path) {
  auto loc = Resolve(pathOf(path), false);
  if (!loc) return SetErr(codeOf(loc.error())), INVALID_FILE_ATTRIBUTES;
  if (!loc->exists) return SetErr(ERROR_FILE_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
  int fd = OpenForState(AT_FDCWD, loc->Host().c_str());
  if (fd < 0) return SetErr(WinCode(errno)), INVALID_FILE_ATTRIBUTES;
  struct stat st;
  fstat(fd, &st);
  uint32_t a = AttributesOf(fd, st);
  close(fd);
  return a;
}

BOOL SetFileAttributesW(PCWSTR path, uint32_t attributes) {
  auto loc = Resolve(pathOf(path), true);
  if (!loc) return fail(codeOf(loc.error()));
  if (!loc->exists) return fail(ERROR_FILE_NOT_FOUND);
  int fd = open(loc->Host().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(WinCode(errno));
  constexpr uint32_t settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  auto a = LoadAttrs(fd);
  a.bits = attributes & settable;
  auto err = StoreAttrs(fd, a);
  if (!err) BumpUsn(fd);
  close(fd);
  RecordCall("SetFileAttributesW", fmt::format("{} {:#x}", u8(path), attributes), err ? ErrnoOf(err) : 0);
  if (err) return fail(codeOf(err));
  return TRUE;
}

BOOL CreateDirectoryW(PCWSTR path, void*) {
  auto loc = Resolve(pathOf(path), true);
  if (!loc) return fail(codeOf(loc.error()));
  if (loc->exists) return fail(ERROR_ALREADY_EXISTS);
  if (mkdir(loc->Host().c_str(), 0755) != 0) return fail(WinCode(errno));
  return TRUE;
}

BOOL RemoveDirectoryW(PCWSTR path) {
  auto loc = Resolve(pathOf(path), false);
  if (!loc) return fail(codeOf(loc.error()));
  if (!loc->exists) return fail(ERROR_FILE_NOT_FOUND);
  std::string host = loc->Host();
  struct stat link, target;
  if (lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A folder link goes itself, as a junction or directory link does on
    // Windows; what it leads to stays. A link to a file is no folder.
    if (stat(host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return fail(ERROR_DIRECTORY);
    if (unlink(host.c_str()) != 0) return fail(WinCode(errno));
    RecordCall("RemoveDirectoryW", u8(path), 0);
    return TRUE;
  }
  int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(ERROR_DIRECTORY);
  uint32_t c = MayRemove(fd);
  close(fd);
  if (c) return fail(c);
  if (rmdir(host.c_str()) != 0) return fail(WinCode(errno));
  RecordCall("RemoveDirectoryW", u8(path), 0);
  return TRUE;
}

BOOL DeleteFileW(PCWSTR path) {
  auto loc = Resolve(pathOf(path), false);
  if (!loc) return fail(codeOf(loc.error()));
  if (!loc->exists) return fail(ERROR_FILE_NOT_FOUND);
  std::string host = loc->Host();
  int fd = OpenForState(AT_FDCWD, host.c_str());
  if (fd < 0) return fail(WinCode(errno));
  struct stat st, target;
  fstat(fd, &st);
  // A folder link is a folder to Windows: only RemoveDirectoryW takes it.
  bool folderLink = S_ISLNK(st.st_mode) && stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  uint32_t c = S_ISDIR(st.st_mode) || folderLink ? ERROR_ACCESS_DENIED : MayRemove(fd);
  close(fd);
  if (c) return fail(c);
  if (unlink(host.c_str()) != 0) return fail(WinCode(errno));
  RecordCall("DeleteFileW", u8(path), 0);
  return TRUE;
}

namespace {

// Windows runs a program by its name's extension; Linux needs the mode. A file
// that a move names "*.exe" becomes runnable, by its owner only.
void programMode(const std::string& host) {
  std::string_view n(host);
  if (n.size() < 4) return;
  std::string ext;
  for (char c : n.substr(n.size() - 4)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct stat st;
  if (ext == ".exe" && lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) chmod(host.c_str(), 0700);
}

// A move to another volume: a plain copy (placeholder state stays behind, as a
// copy of a placeholder is a plain file), then the source goes.
uint32_t copyAcross(const std::string& from, const std::string& to, bool replace) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return WinCode(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return WinCode(errno);
  // Without replacing, a target that appeared since the check is never overwritten.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL) | O_CLOEXEC, 0644);
  if (out < 0) {
    uint32_t oc = errno == EEXIST ? ERROR_ALREADY_EXISTS : WinCode(errno);
    close(in);
    return oc;
  }
  char buf[65536];
  ssize_t n;
  uint32_t c = 0;
  while ((n = read(in, buf, sizeof buf)) > 0) {
    if (write(out, buf, static_cast<size_t>(n)) != n) {
      c = WinCode(errno);
      break;
    }
  }
  if (n < 0) c = WinCode(errno);
  auto a = LoadAttrs(in);
  StoreAttrs(out, a);
  SetMtime(out, MtimeNs(st));
  close(in);
  close(out);
  if (c) {
    unlink(to.c_str());
    return c;
  }
  if (unlink(from.c_str()) != 0) return WinCode(errno);
  return 0;
}

}  // namespace

BOOL MoveFileExW(PCWSTR from, PCWSTR to, uint32_t flags) {
  std::string detail = u8(from) + " -> " + u8(to);
  auto done = [&](uint32_t c) {
    RecordCall("MoveFileExW", detail, c);
    if (c) return fail(c);
    return TRUE;
  };
  if (auto c = TakeFailure("MoveFileExW")) return done(static_cast<uint32_t>(*c));
  auto src = Resolve(pathOf(from), false);
  if (!src) return done(codeOf(src.error()));
  if (!src->exists) return done(ERROR_FILE_NOT_FOUND);
  if (src->parts.empty()) return done(ERROR_ACCESS_DENIED);
  auto dst = ResolveTarget(pathOf(to));
  if (!dst) return done(codeOf(dst.error()));
  if (dst->parts.empty()) return done(ERROR_ACCESS_DENIED);
  std::string srcHost = src->Host();
  // Opened for reading where it can be, so the USN's attributes are read and
  // written through it rather than through its /proc path.
  int fd = OpenForState(AT_FDCWD, srcHost.c_str());
  if (fd < 0) return done(WinCode(errno));
  struct stat sst;
  if (fstat(fd, &sst) != 0) {
    close(fd);
    return done(WinCode(errno));
  }
  uint32_t c = RemovableKey({sst.st_dev, sst.st_ino});
  if (c) {
    close(fd);
    return done(c);
  }
  std::string dstHost;
  c = moveTarget(*dst, fd, flags & MOVEFILE_REPLACE_EXISTING, dstHost);
  if (c) {
    close(fd);
    return done(c);
  }
  if (src->root != dst->root) {
    close(fd);
    if (!(flags & MOVEFILE_COPY_ALLOWED)) return done(ERROR_NOT_SAME_DEVICE);
    if (dst->exists && !(flags & MOVEFILE_REPLACE_EXISTING)) return done(ERROR_ALREADY_EXISTS);
    uint32_t cc = copyAcross(srcHost, dstHost, flags & MOVEFILE_REPLACE_EXISTING);
    if (!cc) programMode(dstHost);
    return done(cc);
  }
  c = renameHost(srcHost, *dst, dstHost);
  if (c) {
    close(fd);
    return done(c);
  }
  BumpUsn(fd);
  close(fd);
  programMode(dstHost);
  return done(0);
}

BOOL DeviceIoControl(HANDLE h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, OVERLAPPED*) {
  if (returned) *returned = 0;
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (code != FSCTL_READ_FILE_USN_DATA) return fail(ERROR_NOT_SUPPORTED);
  if (in && inSize < sizeof(READ_FILE_USN_DATA)) return fail(ERROR_INVALID_PARAMETER);
  int version = 0;
  WithKnobs([&](Knobs& k) { version = k.usnVersion; });
  auto done = [&](uint32_t c, uint32_t n) {
    // Spelt out by hand: the detector reads a USN for every file, and fmt's
    // parse of the pattern cost more than the record.
    std::string detail;
    detail.reserve(32);
    detail.append("FSCTL_READ_FILE_USN_DATA v").append(std::to_string(version));
    RecordCall("DeviceIoControl", std::move(detail), c);
    if (c) return fail(c);
    if (returned) *returned = n;
    return TRUE;
  };
  if (version == kUsnNone) return done(ERROR_JOURNAL_NOT_ACTIVE, 0);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return done(WinCode(errno), 0);
  // Only the last name is needed: the path is not split into all of its names.
  std::u16string name;
  {
    std::string host = FdPath(f->fd), root;
    std::u16string volume;
    if (LocateHostVolume(host, &volume, &root)) {
      // The path below the mapped folder starts with a separator, so a name
      // past the folder has one before it.
      size_t end = host.find_last_not_of('/');
      if (end != std::string::npos && end > root.size()) {
        size_t slash = host.rfind('/', end);
        name = base::ToUTF16(std::string_view(host).substr(slash + 1, end - slash));
      }
    }
  }
  std::vector<uint8_t> rec;
  // Sized once for the longest layout with the name: the record is put
  // together piece by piece for every file the detector reads.
  rec.reserve(sizeof(USN_RECORD_V3) + name.size() * 2 + 8);
  auto put = [&](size_t at, const void* p, size_t n) {
    if (rec.size() < at + n) rec.resize(at + n);
    std::memcpy(rec.data() + at, p, n);
  };
  // One read of the stored attributes serves both the USN and the attributes.
  StoredAttrs stored = S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(f->fd, false, &f->noOldRecord);
  int64_t usn = UsnFrom(st, stored);
  NoteUsn(usn);
  uint32_t attrs = AttributesOf(f->fd, st, stored);
  int64_t stamp = FiletimeFromNs(CtimeNs(st));
  uint64_t ino = st.st_ino;
  if (version == kUsnShort) {
    rec.assign(6, 0);
    uint16_t v = 2;
    put(4, &v, 2);
  } else {
    // The fields both layouts share; only the file references differ.
    auto fill = [&](auto r, uint16_t major) {
      r.MajorVersion = major;
      r.Usn = usn;
      r.TimeStamp = stamp;
      r.FileAttributes = attrs;
      r.FileNameLength = static_cast<uint16_t>(name.size() * 2);
      r.FileNameOffset = static_cast<uint16_t>(offsetof(decltype(r), FileName));
      put(0, &r, r.FileNameOffset);
      put(r.FileNameOffset, name.data(), name.size() * 2);
    };
    if (version == 3) {
      USN_RECORD_V3 r{};
      std::memcpy(r.FileReferenceNumber.Identifier, &ino, sizeof ino);
      fill(r, 3);
    } else {
      USN_RECORD_V2 r{};
      r.FileReferenceNumber = ino;
      fill(r, static_cast<uint16_t>(version));
    }
  }
  if (version != kUsnShort) {
    rec.resize((rec.size() + 7) & ~size_t{7});
    uint32_t len = static_cast<uint32_t>(rec.size());
    put(0, &len, 4);
  }
  if (!out || outSize < rec.size()) return done(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(out, rec.data(), rec.size());
  return done(0, static_cast<uint32_t>(rec.size()));
}

uint32_t GetFinalPathNameByHandleW(HANDLE h, char16_t* buf, uint32_t size, uint32_t flags) {
  auto f = FileOf(h);
  if (!f) return 0;
  // The names below the mapped folder taken as they stand in the host path, in
  // one conversion: the detector asks this of every file it reads.
  std::string host = FdPath(f->fd), root;
  std::u16string volume;
  if (!LocateHostVolume(host, &volume, &root)) {
    SetErr(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::string rel;
  rel.reserve(host.size() - root.size() + 1);
  for (size_t i = root.size(); i < host.size();) {
    size_t j = host.find('/', i);
    if (j == std::string::npos) j = host.size();
    if (j > i) rel.append("\\").append(host, i, j - i);
    i = j + 1;
  }
  if (rel.empty()) rel.push_back('\\');
  // The prefix and the volume, then the names in one conversion, into one text.
  std::u16string text;
  text.reserve(8 + volume.size() + rel.size());
  if (!(flags & VOLUME_NAME_NONE)) {
    if (volume.starts_with(u"\\\\")) {
      text.append(u"\\\\?\\UNC\\").append(volume, 2);
    } else {
      text.append(u"\\\\?\\").append(volume);
    }
  }
  text.append(base::ToUTF16(rel));
  if (!buf || size < text.size() + 1) return static_cast<uint32_t>(text.size() + 1);
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  return static_cast<uint32_t>(text.size());
}

}  // namespace velkor::winapi
