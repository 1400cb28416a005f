// The placeholder procedures of Cloud Files: creation, information, in-sync and
// pin states, conversion, reversion, update, hydration and protected handles.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <unordered_set>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

namespace {

// Each procedure works on a real host file: it turns the handle into an open file object, loads
// the placeholder record kept with that file into a copy, checks access and arguments, edits the
// copy and stores it back. Creation is different, since it starts from a folder path and builds
// the file and its record together. The handle table and the sync roots are read under S().mu,
// while changes to existing records are stored under S().pmu; where both are held, pmu is taken
// first. Test knobs can replace an outcome before the real work starts.
constexpr uint32_t kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Passes hr through after recording it, so an exit can log and return in one statement.
HRESULT logged(const char* proc, HRESULT hr, const std::string& detail = {}) {
  RecordCall(proc, detail, hr);
  return hr;
}

// An error without a Windows code must not reach HRESULT_FROM_WIN32 as 0, because that would be
// S_OK and the failure would read as success. It becomes access denied instead.
HRESULT fromErr(const base::Error& e) {
  uint32_t c = ErrnoOf(e);
  return HRESULT_FROM_WIN32(c ? c : ERROR_ACCESS_DENIED);
}

// isReal: host is known to be a real path already (no link on its way).
bool underSyncRoot(const std::string& host, bool isReal = false) {
  // Links are resolved before mu is taken, so the lock covers only the root lookup. A path that
  // cannot be resolved counts as outside every root.
  std::string real = isReal ? host : RealPath(host);
  if (real.empty()) return false;
  std::lock_guard lk(S().mu);
  return RootOfLocked(real) != nullptr;
}

// No links are resolved here, so host must already be a real path; the callers pass the kernel's
// name of an open descriptor. The answer is 0 when no root holds it.
int64_t rootFileId(const std::string& host) {
  std::lock_guard lk(S().mu);
  auto* r = RootOfLocked(host);
  return r ? static_cast<int64_t>(r->key.second) : 0;
}

// One of the three rights is enough. A handle with only FILE_WRITE_ATTRIBUTES therefore passes
// although its descriptor may not be writable, which is why a resize opens the file again.
bool mayModify(const FileObj& f) {
  return f.access & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_DATA | WRITE_DAC);
}

// Whether linkat may name an unnamed file by its descriptor alone
// (AT_EMPTY_PATH): kernels before 6.10 refuse it to a process without
// CAP_DAC_READ_SEARCH, and the file is then linked through its /proc path.
std::atomic<bool> emptyPathLinks{true};

// Gives a file made with O_TMPFILE its name. Threads may race on the flag, at the cost of one more
// refused linkat each, so relaxed ordering is enough.
int linkUnnamed(int fd, int dirFd, const char* name) {
  if (emptyPathLinks.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
    // Other errors, EEXIST among them, concern the name itself and go back to the caller in errno;
    // the /proc route would meet them too.
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return -1;
    emptyPathLinks.store(false, std::memory_order_relaxed);
  }
  // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a link; without it linkat would
  // try to name that link and not the open file.
  return linkat(AT_FDCWD, ProcPath(fd).c_str(), dirFd, name, AT_SYMLINK_FOLLOW);
}

// taken: the fold keys of the folder's names when the caller listed it once
// for a whole batch (a name test per entry would list the folder each time);
// a name made here joins them. dirFd: the folder dir, held open for the batch,
// so each item is made and named in it without walking its path again.
HRESULT makeOne(const std::string& dir, int dirFd, CF_PLACEHOLDER_CREATE_INFO& e, const std::string& n);

HRESULT createOne(const std::string& dir, int dirFd, CF_PLACEHOLDER_CREATE_INFO& e,
                  std::unordered_set<std::u16string>* taken = nullptr) {
  if (!e.RelativeFileName) return E_INVALIDARG;
  std::u16string_view name(e.RelativeFileName);
  if (uint32_t c = CheckName(name)) return HRESULT_FROM_WIN32(c);  // a separator included
  // A null identity is accepted only with length 0, so the copy into the record never reads
  // through a null pointer.
  if (e.FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (e.FileIdentityLength && !e.FileIdentity)) {
    return E_INVALIDARG;
  }
  std::string n = base::FromUTF16(name);
  if (!taken) {
    if (!FindEntry(dir, n).empty()) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    return makeOne(dir, dirFd, e, n);
  }
  // The name is entered first, in one look, and given back when nothing was
  // made under it.
  auto [at, fresh] = taken->insert(FoldKey(name));
  if (!fresh) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  HRESULT hr = makeOne(dir, dirFd, e, n);
  // Without this, a later entry of the batch with the same name would be refused as existing
  // though nothing was made. If the first of two equal names succeeds, the second gets
  // ERROR_ALREADY_EXISTS; if the first fails, the second is tried.
  if (FAILED(hr)) taken->erase(at);
  return hr;
}

// The item under the name n, which no name of the folder takes.
HRESULT makeOne(const std::string& dir, int dirFd, CF_PLACEHOLDER_CREATE_INFO& e, const std::string& n) {
  // Without the folder open, names are made through its path, as before.
  std::string joined;
  // The joined path lives in a variable outside the expression because nm points into it until the
  // function returns.
  const char* nm = dirFd >= 0 ? n.c_str() : (joined = dir + "/" + n).c_str();
  const char* self = dirFd >= 0 ? "." : dir.c_str();
  if (dirFd < 0) dirFd = AT_FDCWD;
  bool isDir = e.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  int fd;
  bool unnamed = false;
  if (isDir) {
    if (mkdirat(dirFd, nm, 0755) != 0) return HRESULT_FROM_WIN32(WinCode(errno));
    fd = openat(dirFd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    // Checked before anything is created, so a refused entry leaves nothing to clean up. A
    // folder's FileSize is ignored.
    if (e.FsMetadata.FileSize < 0) return E_INVALIDARG;
    // A file is made whole without a name and then linked in, as the system
    // creates a placeholder in one step: a process killed in between leaves
    // no plain file where the placeholder was to be.
    fd = openat(dirFd, self, O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
      unnamed = true;
    } else {
      // Used when the unnamed open fails, for instance on a file system without O_TMPFILE. The
      // file is visible under its name from here on, so later failures have to unlink it; O_EXCL
      // ensures that such an unlink can only follow a file made here.
      fd = openat(dirFd, nm, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    // Sets the logical size without writing content. An entry with FileSize 1048576 gets an
    // st_size of 1048576, while no range is recorded as being on disk.
    if (fd >= 0 && e.FsMetadata.FileSize > 0 && ftruncate(fd, e.FsMetadata.FileSize) != 0) {
      close(fd);
      if (!unnamed) unlinkat(dirFd, nm, 0);
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    }
  }
  if (fd < 0) return HRESULT_FROM_WIN32(WinCode(errno));
  // Closing is all an unnamed file needs, since it disappears with its last descriptor. A named
  // file or folder must be removed as well.
  auto undo = [&](const base::Error& err) {
    close(fd);
    if (!unnamed) unlinkat(dirFd, nm, isDir ? AT_REMOVEDIR : 0);
    return fromErr(err);
  };
  // Must come before the fstat below, whose mtime goes into the record as syncMtimeNs; set later,
  // the record would hold the moment of creation. A LastWriteTime of 0 leaves the time the system
  // gave.
  if (e.FsMetadata.BasicInfo.LastWriteTime) SetMtime(fd, NsFromFiletime(e.FsMetadata.BasicInfo.LastWriteTime));
  // Read, the file's times are stamped finely from here on (ext4), so the
  // link below moves its ctime past the USN just carried and no second write
  // of the record follows.
  struct stat st;
  fstat(fd, &st);
  // Attributes and placeholder state in one write.
  StoredAttrs a;
  // The mask drops the directory bit and the other bits that the caller may not set; whether the
  // item is a folder is told by the file itself.
  a.bits = e.FsMetadata.BasicInfo.FileAttributes & kSettable;
  a.creation = e.FsMetadata.BasicInfo.CreationTime;
  PlaceholderState& p = a.placeholder.emplace();
  p.identity.assign(static_cast<const char*>(e.FileIdentity), e.FileIdentityLength);
  p.inSync = e.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  p.noOnDemand = e.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  p.syncSize = st.st_size;
  p.syncMtimeNs = MtimeNs(st);
  if (auto err = StoreRecord(fd, a)) return undo(err);
  if (unnamed && linkUnnamed(fd, dirFd, nm) != 0) {
    // Saved first because close may overwrite errno.
    int code = errno;
    close(fd);
    // The name can be taken between the earlier check and the link. The entry then gets the same
    // answer as from that check, and the unnamed file goes away with its descriptor.
    return HRESULT_FROM_WIN32(code == EEXIST ? ERROR_ALREADY_EXISTS : WinCode(code));
  }
  e.CreateUsn = BumpUsn(fd, &a);
  close(fd);
  return S_OK;
}

// A placeholder's state through a handle; the HRESULT when there is none.
struct Target {
  // Shared ownership keeps the file object alive while a procedure works on it, even if the handle
  // is closed meanwhile.
  std::shared_ptr<FileObj> f;
  struct stat st {};
  PlaceholderState p;
};

// Fills t with a snapshot: changes to t.p reach the file only through StorePlaceholder. The order
// of checks decides the answer, so a read-only handle on a plain file gets ERROR_NOT_A_CLOUD_FILE,
// not access denied. A link is treated as having no placeholder state.
HRESULT target(HANDLE h, Target& t, bool modify) {
  t.f = FileOf(h);
  if (!t.f) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (fstat(t.f->fd, &t.st) != 0) return HRESULT_FROM_WIN32(WinCode(errno));
  auto p = t.f->isLink ? std::nullopt : LoadPlaceholder(t.f->fd);
  if (!p) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  t.p = std::move(*p);
  if (modify && !mayModify(*t.f)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  return S_OK;
}

// nftw hands its callback no argument of the caller's, so the wanted state travels here. Being per
// thread, it cannot be changed by a walk on another thread.
thread_local uint32_t pinToSet = 0;

// Returns 0 in every case, since any other value would end the walk: items that cannot be opened
// or are not placeholders are passed over.
int pinOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_SL) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // Items already in the wanted state are neither rewritten nor given a new USN. That includes the
  // top folder, which nftw visits too and which CfSetPinState has just stored.
  if (auto p = LoadPlaceholder(fd); p && p->pin != pinToSet) {
    p->pin = pinToSet;
    StorePlaceholder(fd, *p);
    BumpUsn(fd);
  }
  close(fd);
  return 0;
}

}  // namespace

HRESULT CfCreatePlaceholders(PCWSTR baseDirectory, CF_PLACEHOLDER_CREATE_INFO* infos, uint32_t count, uint32_t,
                             uint32_t* processed) {
  const char* proc = "CfCreatePlaceholders";
  std::string detail = fmt::format("{} ({} entries)", base::FromUTF16Z(baseDirectory), count);
  if (processed) *processed = 0;
  if (!baseDirectory || (!infos && count)) return logged(proc, E_INVALIDARG, detail);
  std::optional<HRESULT> failAll;
  std::optional<uint32_t> stopAfter;
  std::map<uint32_t, HRESULT> entryResult;
  WithKnobs([&](Knobs& k) {
    // The knobs are taken out as they are read, so they affect this call alone, and they are spent
    // even if the call then fails on its path.
    failAll = std::exchange(k.failNextCreate, std::nullopt);
    stopAfter = std::exchange(k.stopAfter, std::nullopt);
    entryResult = std::exchange(k.entryResult, {});
    if (!k.createRuns.empty()) {
      auto [made, hr] = k.createRuns.front();
      k.createRuns.pop_front();
      // With made 2 and count 5, stopAfter becomes 3 and entry 2 gets hr: entries 0 and 1 are
      // created, 2 fails, 3 and 4 are not touched, and processed ends at 3. A plan of kAllMade can
      // never be below count, so made + 1 cannot overflow.
      if (made < count) {
        stopAfter = made + 1;
        entryResult[made] = hr;
      }
    }
  });
  if (failAll) return logged(proc, *failAll, detail + ": injected failure");
  auto loc = Resolve(std::u16string_view(baseDirectory));
  if (!loc) return logged(proc, fromErr(loc.error()), detail);
  if (!loc->exists) return logged(proc, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), detail);
  std::string dir = loc->Host();
  if (!underSyncRoot(dir, loc->plain)) return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT), detail);
  uint32_t limit = stopAfter ? std::min(*stopAfter, count) : count;
  // May fail and stay at -1. Names are then made through the folder's path and checked one by one,
  // as no listing is taken.
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::optional<std::unordered_set<std::u16string>> taken;
  if (limit > 1) {
    // closedir closes the descriptor given to fdopendir, and dirFd is still needed for the
    // entries, so the listing works on a duplicate.
    int listed = dirFd >= 0 ? dup(dirFd) : -1;
    if (DIR* d = listed >= 0 ? fdopendir(listed) : nullptr) {
      taken.emplace();
      while (auto* de = readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != "..") taken->insert(FoldKey(n));
      }
      closedir(d);
    } else if (listed >= 0) {
      // When fdopendir fails it has not taken over the descriptor, so it is closed here.
      close(listed);
    }
  }
  // A failing entry does not stop the batch. If the second of three names exists, the other two
  // are still made, processed is 3, and the call returns that one failure; later failures show
  // only in their own Result.
  HRESULT first = S_OK;
  for (uint32_t i = 0; i < limit; ++i) {
    // An injected result replaces the creation altogether, so nothing is made for that entry
    // whatever the value is.
    auto it = entryResult.find(i);
    infos[i].Result =
        it != entryResult.end() ? it->second : createOne(dir, dirFd, infos[i], taken ? &*taken : nullptr);
    if (FAILED(infos[i].Result) && first == S_OK) first = infos[i].Result;
    if (processed) *processed = i + 1;
  }
  if (dirFd >= 0) close(dirFd);
  return logged(proc, first, fmt::format("{}: {} processed", detail, limit));
}

HRESULT CfGetPlaceholderInfo(HANDLE file, uint32_t infoClass, void* buf, uint32_t size, uint32_t* returned) {
  const char* proc = "CfGetPlaceholderInfo";
  if (returned) *returned = 0;
  Target t;
  if (HRESULT hr = target(file, t, false); FAILED(hr)) return logged(proc, hr);
  // The size of the part before the identity bytes, which is the least a buffer must hold. It
  // stays 0 for an unknown class, which is then refused.
  uint32_t fixed = infoClass == CF_PLACEHOLDER_INFO_BASIC      ? offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity)
                   : infoClass == CF_PLACEHOLDER_INFO_STANDARD ? offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity)
                                                               : 0;
  if (fixed == 0 || !buf) return logged(proc, E_INVALIDARG);
  if (size < fixed) return logged(proc, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  std::string host = FdPath(t.f->fd);
  uint32_t room = size - fixed;
  uint32_t idLen = static_cast<uint32_t>(t.p.identity.size());
  bool oversize = false;
  WithKnobs([&](Knobs& k) { oversize = k.oversizeIdentity.count(host) > 0; });
  if (oversize) idLen = room + 1;
  // The reported length and the copied bytes can differ. An identity of 200 bytes with room for
  // 100 reports 200 and copies 100; with the oversize knob, an identity of 20 reports 101 and
  // still copies just the 20 that exist.
  uint32_t copy = std::min<uint32_t>(std::min<uint32_t>(idLen, room), static_cast<uint32_t>(t.p.identity.size()));
  uint32_t insync = t.p.InSync(t.st) ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  auto* bytes = static_cast<uint8_t*>(buf);
  if (infoClass == CF_PLACEHOLDER_INFO_BASIC) {
    CF_PLACEHOLDER_BASIC_INFO b{};
    b.PinState = t.p.pin;
    b.InSyncState = insync;
    b.FileId = static_cast<int64_t>(t.st.st_ino);
    b.SyncRootFileId = rootFileId(host);
    b.FileIdentityLength = idLen;
    // Only the fixed part is copied, because the whole struct also has the start of FileIdentity
    // and perhaps padding, which could run past a buffer of exactly the minimum size.
    std::memcpy(bytes, &b, fixed);
  } else {
    CF_PLACEHOLDER_STANDARD_INFO s{};
    s.OnDiskDataSize = t.p.OnDisk(t.st);
    s.ValidatedDataSize = s.OnDiskDataSize;
    // No record is kept of which bytes changed, so all content on disk counts as modified once the
    // file is not in sync.
    s.ModifiedDataSize = t.p.InSync(t.st) ? 0 : s.OnDiskDataSize;
    s.PinState = t.p.pin;
    s.InSyncState = insync;
    s.FileId = static_cast<int64_t>(t.st.st_ino);
    s.SyncRootFileId = rootFileId(host);
    s.FileIdentityLength = idLen;
    std::memcpy(bytes, &s, fixed);
  }
  std::memcpy(bytes + fixed, t.p.identity.data(), copy);
  if (returned) *returned = fixed + copy;
  return logged(proc, S_OK);
}

HRESULT CfSetInSyncState(HANDLE file, uint32_t state, uint32_t, USN* usn) {
  const char* proc = "CfSetInSyncState";
  Target t;
  if (HRESULT hr = target(file, t, true); FAILED(hr)) return logged(proc, hr);
  if (state > 1) return logged(proc, E_INVALIDARG);
  std::lock_guard lk(S().pmu);
  // Size and mtime are recorded beside the flag in both directions, as they were when target
  // looked at the file.
  t.p.inSync = state == CF_IN_SYNC_STATE_IN_SYNC;
  t.p.syncSize = t.st.st_size;
  t.p.syncMtimeNs = MtimeNs(t.st);
  int64_t left = 0;
  if (auto err = StorePlaceholder(t.f->fd, t.p, &left, &t.st)) return logged(proc, fromErr(err));
  if (usn) *usn = left;
  return logged(proc, S_OK, state ? "in sync" : "not in sync");
}

HRESULT CfSetPinState(HANDLE file, uint32_t state, uint32_t flags, OVERLAPPED*) {
  const char* proc = "CfSetPinState";
  // Taken before the handle is looked at, so an injected failure is used up even by a call with an
  // invalid handle.
  if (auto hr = TakeFailure(proc)) return logged(proc, static_cast<HRESULT>(*hr), "injected failure");
  Target t;
  if (HRESULT hr = target(file, t, true); FAILED(hr)) return logged(proc, hr);
  if (state > CF_PIN_STATE_INHERIT) return logged(proc, E_INVALIDARG);
  std::lock_guard lk(S().pmu);
  t.p.pin = state;
  int64_t left = 0;
  if (auto err = StorePlaceholder(t.f->fd, t.p, &left)) return logged(proc, fromErr(err));
  // The folder's own state is stored first, and failures below it do not change the result. pmu
  // stays held for the whole walk, so pinOne stores without locking. FTW_PHYS keeps the walk from
  // following links out of the tree.
  if ((flags & CF_SET_PIN_FLAG_RECURSE) && t.f->isDir) {
    pinToSet = state;
    nftw(FdPath(t.f->fd).c_str(), pinOne, 16, FTW_PHYS);
  }
  return logged(proc, S_OK, fmt::format("state {} flags {}", state, flags));
}

HRESULT CfConvertToPlaceholder(HANDLE file, const void* identity, uint32_t identityLength, uint32_t flags, USN* usn,
                               OVERLAPPED*) {
  const char* proc = "CfConvertToPlaceholder";
  if (auto hr = TakeFailure(proc)) return logged(proc, static_cast<HRESULT>(*hr), "injected failure");
  auto f = FileOf(file);
  if (!f) return logged(proc, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  if (!mayModify(*f) || f->isLink) return logged(proc, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength && !identity)) {
    return logged(proc, E_INVALIDARG);
  }
  // The kernel's name of an open file has no link on its way; a file no
  // longer linked anywhere has no place under a root.
  struct stat st;
  fstat(f->fd, &st);
  std::string host = FdPath(f->fd);
  if (st.st_nlink == 0 || !underSyncRoot(host, true)) {
    return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
  }
  std::lock_guard lk(S().pmu);
  // Tested under the same lock as the store below, so of two conversions running at once only one
  // can find the file plain.
  if (LoadPlaceholder(f->fd)) return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST), "already a placeholder");
  // Size and mtime are read again because the file may have changed while this call waited for the
  // lock.
  fstat(f->fd, &st);
  PlaceholderState p;
  if (identity) p.identity.assign(static_cast<const char*>(identity), identityLength);
  // A plain file has all its content, so a file of 5000 bytes starts with the range 0 to 5000. A
  // folder has no ranges.
  if (!S_ISDIR(st.st_mode)) AddRange(p.ranges, 0, st.st_size);
  p.inSync = flags & CF_CONVERT_FLAG_MARK_IN_SYNC;
  p.syncSize = st.st_size;
  p.syncMtimeNs = MtimeNs(st);
  int64_t left = 0;
  if (auto err = StorePlaceholder(f->fd, p, &left)) return logged(proc, fromErr(err));
  if (usn) *usn = left;
  return logged(proc, S_OK);
}

HRESULT CfRevertPlaceholder(HANDLE file, uint32_t, OVERLAPPED*) {
  const char* proc = "CfRevertPlaceholder";
  if (auto hr = TakeFailure(proc)) return logged(proc, static_cast<HRESULT>(*hr), "injected failure");
  Target t;
  if (HRESULT hr = target(file, t, true); FAILED(hr)) return logged(proc, hr);
  std::lock_guard lk(S().pmu);
  // A file with missing ranges would turn into a plain file whose holes read as zeros, with
  // nothing left to say that content has to be fetched.
  if (!t.p.Whole(t.st)) return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST), "not all on disk");
  if (auto err = RemovePlaceholder(t.f->fd)) return logged(proc, fromErr(err));
  BumpUsn(t.f->fd);
  return logged(proc, S_OK);
}

HRESULT CfUpdatePlaceholder(HANDLE file, const CF_FS_METADATA* metadata, const void* identity, uint32_t identityLength,
                            const CF_FILE_RANGE*, uint32_t rangeCount, uint32_t flags, USN* usn, OVERLAPPED*) {
  const char* proc = "CfUpdatePlaceholder";
  if (auto hr = TakeFailure(proc)) return logged(proc, static_cast<HRESULT>(*hr), "injected failure");
  std::string detail = fmt::format("flags {}", flags);
  Target t;
  if (HRESULT hr = target(file, t, true); FAILED(hr)) return logged(proc, hr, detail);
  if (rangeCount != 0) return logged(proc, E_INVALIDARG, detail + ": ranges are not supported");
  if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (identityLength && !identity)) {
    return logged(proc, E_INVALIDARG, detail);
  }
  bool dir = S_ISDIR(t.st.st_mode);
  std::lock_guard lk(S().pmu);
  // This check and the dehydration refusals below come before the file is touched, so a call they
  // turn down leaves it as it was.
  if ((flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !t.p.InSync(t.st)) {
    return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC), detail);
  }
  if (flags & CF_UPDATE_FLAG_DEHYDRATE) {
    if (dir) return logged(proc, E_INVALIDARG, detail + ": a folder has no content");
    if (t.p.pin == CF_PIN_STATE_PINNED) return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_PINNED), detail);
    std::lock_guard mlk(S().mu);
    // Dehydration is refused while another open of the same file can reach its data. The caller's
    // own file object, protected entries and broken ones do not count. mu is released at the end
    // of this block, before the slower file work.
    for (auto& [_, e] : S().handles) {
      if (e.file != t.f && !e.isProtected && !e.file->broken && e.file->key == t.f->key && DataAccess(e.file->access)) {
        return logged(proc, HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_IN_USE), detail);
      }
    }
  }
  // Kept now because resizing or dehydrating can move the mtime; it is put back further down
  // unless the metadata brings a LastWriteTime.
  int64_t mtime = MtimeNs(t.st);
  if (metadata) {
    if (!dir && metadata->FileSize != t.st.st_size) {
      if (metadata->FileSize < 0) return logged(proc, E_INVALIDARG, detail);
      // The caller's descriptor may be open for reading only, so the file is opened again for
      // writing through its /proc path.
      int wfd = open(ProcPath(t.f->fd).c_str(), O_WRONLY | O_CLOEXEC);
      int rc = wfd >= 0 ? ftruncate(wfd, metadata->FileSize) : -1;
      if (wfd >= 0) close(wfd);
      if (rc != 0) return logged(proc, HRESULT_FROM_WIN32(WinCode(errno)), detail);
      std::vector<Range> clipped;
      // Shrinking to 5000 turns a range 0 to 8192 into 0 to 5000. Growing adds no range, so the
      // new tail counts as not on disk.
      for (auto [a, b] : t.p.ranges) AddRange(clipped, a, std::min<int64_t>(b, metadata->FileSize));
      t.p.ranges = clipped;
    }
    StoredAttrs a = LoadAttrs(t.f->fd);
    // The attributes are replaced even when the new value is 0, unlike the two times, where 0
    // means keep the present one.
    a.bits = metadata->BasicInfo.FileAttributes & kSettable;
    if (metadata->BasicInfo.CreationTime) a.creation = metadata->BasicInfo.CreationTime;
    if (auto err = StoreAttrs(t.f->fd, a)) return logged(proc, fromErr(err), detail);
    if (metadata->BasicInfo.LastWriteTime) mtime = NsFromFiletime(metadata->BasicInfo.LastWriteTime);
  }
  if (identity) t.p.identity.assign(static_cast<const char*>(identity), identityLength);
  if (flags & CF_UPDATE_FLAG_DEHYDRATE) {
    if (auto err = Dehydrate(t.f->fd)) return logged(proc, fromErr(err), detail);
    // t.p was loaded before the content went and is stored below; left alone, it would bring back
    // ranges that are no longer on disk.
    t.p.ranges.clear();
  }
  SetMtime(t.f->fd, mtime);
  struct stat now;
  // Read after the size, content and mtime are final, so the values recorded as in sync are those
  // the file really has. Without the mark flag the earlier sync state stays in the record.
  fstat(t.f->fd, &now);
  if (flags & CF_UPDATE_FLAG_MARK_IN_SYNC) {
    t.p.inSync = true;
    t.p.syncSize = now.st_size;
    t.p.syncMtimeNs = MtimeNs(now);
  }
  int64_t left = 0;
  if (auto err = StorePlaceholder(t.f->fd, t.p, &left)) return logged(proc, fromErr(err), detail);
  if (usn) *usn = left;
  return logged(proc, S_OK, detail);
}

HRESULT CfHydratePlaceholder(HANDLE file, int64_t offset, int64_t length, uint32_t, OVERLAPPED*) {
  const char* proc = "CfHydratePlaceholder";
  Target t;
  if (HRESULT hr = target(file, t, false); FAILED(hr)) return logged(proc, hr);
  if (offset < 0) return logged(proc, E_INVALIDARG);
  // A negative length means up to the end, so offset 0 with length -1 asks for the whole file. No
  // lock is held by this function across the call, which may wait for content to be fetched. A
  // code of 0 becomes S_OK on the next line.
  uint32_t c = EnsureOnDisk(t.f->fd, offset, length < 0 ? INT64_MAX : length);
  return logged(proc, HRESULT_FROM_WIN32(c));
}

HRESULT CfOpenFileWithOplock(PCWSTR path, uint32_t flags, HANDLE* protectedHandle) {
  const char* proc = "CfOpenFileWithOplock";
  if (!path || !protectedHandle) return logged(proc, E_INVALIDARG);
  *protectedHandle = INVALID_HANDLE_VALUE;
  uint32_t access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  if (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) access |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
  // Delete access only when asked for, as the platform grants it.
  if (flags & CF_OPEN_FILE_FLAG_DELETE_ACCESS) access |= DELETE;
  // Exclusive means sharing nothing, so other opens conflict for as long as the plain handle
  // underneath lives.
  uint32_t share = (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return logged(proc, HRESULT_FROM_WIN32(GetLastError()), base::FromUTF16Z(path));
  std::lock_guard lk(S().mu);
  // Two table entries end up sharing one file object: the plain handle from CreateFileW and the
  // protected one given out. The plain one stays in the table, to be found by
  // CfGetWin32HandleFromProtectedHandle and removed by CfCloseHandle.
  auto& e = S().handles[reinterpret_cast<uintptr_t>(h)];
  e.file->oplock = true;
  uintptr_t ph = S().nextHandle;
  S().nextHandle += 4;
  e.file->protectedHandle = ph;
  S().handles[ph] = HandleEntry{e.file, true};
  *protectedHandle = reinterpret_cast<HANDLE>(ph);
  return logged(proc, S_OK, base::FromUTF16Z(path));
}

// Finds the plain handle by its shared file object and lends it: nothing is duplicated, and it
// ends with CfCloseHandle. An unknown or unprotected handle gives null.
HANDLE CfGetWin32HandleFromProtectedHandle(HANDLE protectedHandle) {
  std::lock_guard lk(S().mu);
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(protectedHandle));
  if (it == S().handles.end() || !it->second.isProtected) return nullptr;
  for (auto& [h, e] : S().handles) {
    if (!e.isProtected && e.file == it->second.file) return reinterpret_cast<HANDLE>(h);
  }
  return nullptr;
}

void CfCloseHandle(HANDLE protectedHandle) {
  std::lock_guard lk(S().mu);
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(protectedHandle));
  if (it == S().handles.end() || !it->second.isProtected) return;
  // Copied before the erase, which destroys the entry holding it; the search for the plain handle
  // and the final close still need it.
  auto f = it->second.file;
  S().handles.erase(it);
  for (auto i = S().handles.begin(); i != S().handles.end(); ++i) {
    if (i->second.file == f) {
      // The erase invalidates the iterator, so the loop has to stop here.
      S().handles.erase(i);
      break;
    }
  }
  // Runs after both entries are gone and with mu still held, as its name requires.
  FinishCloseLocked(f);
  RecordCall("CfCloseHandle", "", 0);
}

}  // namespace velkor::winapi
