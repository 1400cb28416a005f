/*
 * Plays the other parties on the simulated system, namely an ordinary process, Explorer and the
 * system itself, against files that really lie in a host directory tree. A file operation runs
 * under an ActorScope, resolves its Windows path to a host path, and for a removal or a move asks
 * whether open handles allow it. Only then is the provider notified, if the item is a placeholder,
 * and only after its consent does the host file change. Placeholder state is read and written
 * under S().pmu, roots and handles are looked up under S().mu, and neither lock is held here while
 * the provider is being asked.
 */
#include "platform/winsim/actors.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/gdi.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

using namespace winapi;
using detail::S;

namespace {

// Names the user's folder inside the recycle bin. Recycle puts it into both the host path and the
// Windows path of an item, and the two must agree for Restore to find it.
constexpr const char* kUserSid = "S-1-5-21-1000-1000-1000-1001";

// Code 0 becomes the empty error, so a caller can return win(code) without testing first whether
// anything failed.
base::Error win(uint32_t code) { return code ? ErrnoError(code) : base::Error{}; }

// Resolve also succeeds for a name that is not there yet, as Rename needs for its target; this
// turns that case into a file-not-found error. With follow left false a link stands for itself,
// not for what it points at.
base::Result<Location> existing(std::string_view path, bool follow = false) {
  auto loc = Resolve(base::ToUTF16(path), follow);
  if (!loc) return loc;
  if (!loc->exists) return base::Fail(ErrnoError(ERROR_FILE_NOT_FOUND));
  return loc;
}

// O_PATH needs no read permission on the file, and O_NOFOLLOW keeps a link from being taken for
// its target. An item that cannot be opened is reported like one that is no placeholder.
std::optional<PlaceholderState> stateAt(const std::string& host) {
  int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::lock_guard lk(S().pmu);
  auto p = LoadPlaceholder(fd);
  close(fd);
  return p;
}

// Whether the name may go now: no handle holds it without sharing delete; an
// actor's delete breaks a protected handle's oplock.
uint32_t mayRemove(const std::string& host) {
  int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return detail::WinCode(errno);
  uint32_t c = detail::MayRemove(fd);
  close(fd);
  return c;
}

// Both lookups happen under one lock, so the set of roots cannot change between them. The test of
// ra matters for two paths outside any root: both lookups give null, which would otherwise compare
// as the same root.
bool inSameRoot(const std::string& a, const std::string& b) {
  std::lock_guard lk(S().mu);
  auto* ra = detail::RootOfLocked(a);
  return ra && ra == detail::RootOfLocked(b);
}

bool inAnyRoot(const std::string& a) {
  std::lock_guard lk(S().mu);
  return detail::RootOfLocked(a) != nullptr;
}

// Fetches a whole placeholder file as the current actor.
uint32_t fetchWhole(const std::string& host) {
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return detail::WinCode(errno);
  // INT64_MAX as the upper bound covers the file whatever its size.
  uint32_t c = detail::EnsureOnDisk(fd, 0, INT64_MAX);
  close(fd);
  return c;
}

// A regular file gives just itself, a directory the regular files at any depth below it. Links are
// left out, so nothing outside the tree is reached, and an error ends the walk with what was
// gathered so far.
std::vector<std::string> filesUnder(const std::string& host) {
  std::vector<std::string> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(host, ec))) return {host};
  for (auto it = std::filesystem::recursive_directory_iterator(host, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path().string());
  }
  return out;
}

// NOTIFY_DEHYDRATE for one file with content, and the dehydration when allowed
// and the file is still in sync.
uint32_t dehydrateAsked(const std::string& host, uint32_t flags, uint32_t reason) {
  auto p = stateAt(host);
  struct stat st;
  // Nothing to free is a success, and the provider is not asked: the item is no placeholder, is
  // gone, or has no content on disk.
  if (!p || lstat(host.c_str(), &st) != 0 || p->OnDisk(st) == 0) return 0;
  CF_CALLBACK_PARAMETERS params{};
  // The 8 is where the union starts in the record: four bytes of ParamSize and four of padding.
  // The notifications below compute their sizes the same way.
  params.ParamSize = sizeof(params.Dehydrate) + 8;
  params.Dehydrate.Flags = flags;
  params.Dehydrate.Reason = reason;
  if (uint32_t c = detail::Notify(host, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, params, std::nullopt)) return c;
  int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return detail::WinCode(errno);
  std::lock_guard lk(S().pmu);
  // The state is loaded afresh because the provider may have changed the file while it was being
  // asked; p is out of date by now.
  auto now = LoadPlaceholder(fd);
  uint32_t c = 0;
  struct stat cur;
  // The platform dehydrates only what is in sync, whatever the provider said.
  if (now && (fstat(fd, &cur) != 0 || !now->InSync(cur))) {
    c = ERROR_CLOUD_FILE_NOT_IN_SYNC;
  } else if (now) {
    if (auto err = Dehydrate(fd)) {
      c = ErrnoOf(err);
    } else {
      // The ranges are cleared only after the content has gone, so a failed dehydration leaves the
      // stored state as it was. The new USN then makes the change visible to whoever follows the
      // journal.
      now->ranges.clear();
      StorePlaceholder(fd, *now);
      detail::BumpUsn(fd);
    }
  }
  close(fd);
  return c;
}

}  // namespace

// ---- SimProcess ----

SimProcess::SimProcess(uint32_t pid, std::string image) : actor_{pid, std::move(image), true} {}

// FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well as a file. The handle belongs to
// the caller and keeps its share mode in force until Close.
base::Result<HANDLE> SimProcess::Open(std::string_view path, uint32_t access, uint32_t share, uint32_t disposition) {
  ActorScope as(actor_);
  auto p = base::ToUTF16(path);
  HANDLE h = CreateFileW(p.c_str(), access, share, nullptr, disposition, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  return h;
}

// Moves the handle's file pointer and then reads from there. The result is cut to what was read:
// 4096 bytes asked at offset 10 of a 100-byte file give 90, and a read at the end gives an empty
// string.
base::Result<std::string> SimProcess::Read(HANDLE h, int64_t offset, uint32_t length) {
  ActorScope as(actor_);
  if (!SetFilePointerEx(h, offset, nullptr, 0)) return base::Fail(LastError());
  std::string out(length, '\0');
  uint32_t n = 0;
  if (!ReadFile(h, out.data(), length, &n, nullptr)) return base::Fail(LastError());
  out.resize(n);
  return out;
}

base::Error SimProcess::Write(HANDLE h, int64_t offset, std::string_view bytes) {
  ActorScope as(actor_);
  if (!SetFilePointerEx(h, offset, nullptr, 0)) return LastError();
  uint32_t n = 0;
  if (!WriteFile(h, bytes.data(), static_cast<uint32_t>(bytes.size()), &n, nullptr)) return LastError();
  return {};
}

// SetEndOfFile cuts or extends the file at the file pointer, so the pointer has to be moved to the
// wanted size first.
base::Error SimProcess::Truncate(HANDLE h, int64_t size) {
  ActorScope as(actor_);
  if (!SetFilePointerEx(h, size, nullptr, 0) || !SetEndOfFile(h)) return LastError();
  return {};
}

base::Error SimProcess::Close(HANDLE h) {
  ActorScope as(actor_);
  if (!CloseHandle(h)) return LastError();
  return {};
}

// Leaves the file open with the given share mode, so that other openings and removals run into it.
// The caller ends the hold with Close.
base::Result<HANDLE> SimProcess::Hold(std::string_view path, uint32_t share) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, share);
}

// ---- SimExplorer ----

SimExplorer::SimExplorer() : actor_{kPid, "C:\\Windows\\explorer.exe", true} {}

base::Error SimExplorer::Delete(std::string_view path) {
  ActorScope as(actor_);
  auto loc = existing(path);
  if (!loc) return loc.error();
  std::string host = loc->Host();
  // Asked before the notification, so the provider does not hear of a delete that an open handle
  // forbids anyway.
  if (uint32_t c = mayRemove(host)) return win(c);
  bool dir = std::filesystem::is_directory(std::filesystem::symlink_status(host));
  // Only the named item is announced. A directory gives one notification with the directory flag,
  // not one for each file below it, although remove_all then takes the whole tree.
  if (stateAt(host)) {
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(params.Delete) + 8;
    params.Delete.Flags = dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0;
    if (uint32_t c = detail::Notify(host, CF_CALLBACK_TYPE_NOTIFY_DELETE, params, std::nullopt)) return win(c);
  }
  std::error_code ec;
  std::filesystem::remove_all(host, ec);
  if (ec) return win(detail::WinCode(ec.value()));
  return {};
}

base::Error SimExplorer::Rename(std::string_view from, std::string_view to) {
  ActorScope as(actor_);
  auto src = existing(from);
  if (!src) return src.error();
  auto dst = Resolve(base::ToUTF16(to), false);
  if (!dst) return dst.error();
  std::string srcHost = src->Host();
  // Takes the spelling the caller gave rather than that of the entry found, which is what makes a
  // change of case work: a.txt renamed to A.TXT resolves to the existing file but gets the new
  // name.
  std::string dstHost = dst->ParentHost() + "/" + dst->given;
  if (dst->exists) {
    struct stat a, b;
    lstat(srcHost.c_str(), &a);
    lstat(dst->Host().c_str(), &b);
    // An existing target is accepted only when it is the source itself, told by equal inode and
    // device numbers, as in a change of case. Anything else there would be overwritten.
    if (a.st_ino != b.st_ino || a.st_dev != b.st_dev) return win(ERROR_ALREADY_EXISTS);
  }
  if (src->root != dst->root) return win(ERROR_NOT_SAME_DEVICE);
  if (uint32_t c = mayRemove(srcHost)) return win(c);
  if (stateAt(srcHost)) {
    bool dir = std::filesystem::is_directory(std::filesystem::symlink_status(srcHost));
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(params.Rename) + 8;
    // The source is a placeholder and so counts as in scope. The target counts only when its
    // parent lies in the same sync root, which lets the provider tell a move within the root from
    // a move out of it.
    params.Rename.Flags = (dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0) | CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE |
                          (inSameRoot(srcHost, dst->ParentHost()) ? CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE : 0);
    Location target = *dst;
    // The last part is replaced so that the provider is told the new spelling, not the one on
    // disk.
    target.parts.back() = dst->given;
    if (uint32_t c = detail::Notify(srcHost, CF_CALLBACK_TYPE_NOTIFY_RENAME, params, target.VolumeRelative())) {
      return win(c);
    }
  }
  // RENAME_NOREPLACE makes the host refuse a target that appeared after the path was resolved,
  // instead of overwriting it. When source and target are the same file a plain rename is used,
  // because the flag would also refuse a name that already exists as itself.
  int rc = dst->exists ? rename(srcHost.c_str(), dstHost.c_str())
                       : renameat2(AT_FDCWD, srcHost.c_str(), AT_FDCWD, dstHost.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return win(errno == EEXIST ? ERROR_ALREADY_EXISTS : detail::WinCode(errno));
  return {};
}

base::Result<std::string> SimExplorer::Recycle(std::string_view path) {
  ActorScope as(actor_);
  auto src = existing(path);
  if (!src) return base::Fail(src.error());
  std::string srcHost = src->Host();
  if (uint32_t c = mayRemove(srcHost)) return base::Fail(win(c));
  static std::atomic<int> seq{0};
  std::string ext = std::filesystem::path(src->Name()).extension().string();
  // The counter is shared by the whole process and atomic, so two items do not get the same name.
  // The first one, if it is a .txt file, becomes $R000001.txt.
  std::string binName = fmt::format("$R{:06X}{}", ++seq, ext);
  std::string binDir = src->root + "/$Recycle.Bin/" + kUserSid;
  std::filesystem::create_directories(binDir);
  std::u16string binRel = base::ToUTF16("\\$Recycle.Bin\\" + std::string(kUserSid) + "\\" + binName);
  bool dir = std::filesystem::is_directory(std::filesystem::symlink_status(srcHost));
  if (stateAt(srcHost)) {
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(params.Rename) + 8;
    params.Rename.Flags = (dir ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0) | CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
    if (uint32_t c = detail::Notify(srcHost, CF_CALLBACK_TYPE_NOTIFY_RENAME, params, binRel)) return base::Fail(win(c));
  }
  // What goes to the bin keeps its content and stops being a placeholder.
  for (auto& f : filesUnder(srcHost)) {
    // All content is fetched before any state is removed. A failed fetch therefore ends the
    // operation with the placeholders still in place, while a file without its state could no
    // longer be fetched.
    if (!stateAt(f)) continue;
    if (uint32_t c = fetchWhole(f)) return base::Fail(win(c));
  }
  std::vector<std::string> all = filesUnder(srcHost);
  // filesUnder leaves directories out, but they can be placeholders too, so the item itself and
  // the directories below it are added before the state is removed.
  if (dir) {
    all.push_back(srcHost);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(srcHost, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) all.push_back(it->path().string());
    }
  }
  for (auto& f : all) {
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    std::lock_guard lk(S().pmu);
    RemovePlaceholder(fd);
    close(fd);
  }
  if (rename(srcHost.c_str(), (binDir + "/" + binName).c_str()) != 0) return base::Fail(win(detail::WinCode(errno)));
  // The Windows path of the item in the bin, in the form that Restore takes as binPath.
  return base::FromUTF16(src->volume + binRel);
}

base::Error SimExplorer::Restore(std::string_view binPath, std::string_view to, bool notifyUndelete) {
  ActorScope as(actor_);
  auto src = existing(binPath);
  if (!src) return src.error();
  auto dst = Resolve(base::ToUTF16(to), false);
  if (!dst) return dst.error();
  if (dst->exists) return win(ERROR_ALREADY_EXISTS);
  std::string dstHost = dst->ParentHost() + "/" + dst->given;
  if (renameat2(AT_FDCWD, src->Host().c_str(), AT_FDCWD, dstHost.c_str(), RENAME_NOREPLACE) != 0) {
    return win(detail::WinCode(errno));
  }
  // Sent after the move, with the result ignored: the provider is told of the return and cannot
  // forbid it. The parent decides whether the place lies in a sync root, since the item came from
  // outside and Recycle had removed its placeholder state.
  if (notifyUndelete && inAnyRoot(dst->ParentHost())) {
    bool dir = std::filesystem::is_directory(std::filesystem::symlink_status(dstHost));
    CF_CALLBACK_PARAMETERS params{};
    params.ParamSize = sizeof(params.Delete) + 8;
    params.Delete.Flags = CF_CALLBACK_DELETE_FLAG_IS_UNDELETE | (dir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : 0);
    detail::Notify(dstHost, CF_CALLBACK_TYPE_NOTIFY_DELETE, params, std::nullopt);
  }
  return {};
}

namespace {

base::Error setPin(std::string_view path, uint32_t state) {
  auto p = base::ToUTF16(path);
  // 7 is read, write and delete sharing together (1 + 2 + 4), so the opening does not get in the
  // way of others. FILE_FLAG_OPEN_REPARSE_POINT opens the placeholder itself.
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  HRESULT hr = CfSetPinState(h, state, CF_SET_PIN_FLAG_RECURSE, nullptr);
  CloseHandle(h);
  // The low 16 bits of an HRESULT made from a Win32 error are that error: 0x80070005 gives 5,
  // access denied.
  if (FAILED(hr)) return ErrnoError(static_cast<uint32_t>(hr) & 0xFFFF);
  return {};
}

}  // namespace

base::Error SimExplorer::Pin(std::string_view path) {
  ActorScope as(actor_);
  return setPin(path, CF_PIN_STATE_PINNED);
}

base::Error SimExplorer::FreeUp(std::string_view path) {
  ActorScope as(actor_);
  if (auto err = setPin(path, CF_PIN_STATE_UNPINNED)) return err;
  // With the knob off only the pin state changes, and freeing the content is left to the provider.
  if (!CurrentKnobs().platformDehydrates) return {};
  auto loc = existing(path);
  if (!loc) return loc.error();
  uint32_t first = 0;
  for (auto& f : filesUnder(loc->Host())) {
    uint32_t c = dehydrateAsked(f, 0, CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL);
    // A file that fails does not stop the rest, and the first failure is the one reported: codes
    // 0, 5 and 32 give 5.
    if (c && !first) first = c;
  }
  return win(first);
}

base::Result<std::string> SimExplorer::OpenAndRead(std::string_view path) {
  ActorScope as(actor_);
  auto p = base::ToUTF16(path);
  HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(LastError());
  std::string out;
  char buf[65536];
  for (;;) {
    uint32_t n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Taken before CloseHandle, which may set the thread's last error itself.
      auto err = LastError();
      CloseHandle(h);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// ---- SimSystem ----

base::Error SimSystem::Reclaim(std::string_view path) {
  ActorScope as(Actor{kPid, "System", true});
  auto loc = existing(path);
  if (!loc) return loc.error();
  // Works on the one item that path names, without walking a directory as FreeUp does, and leaves
  // the pin state alone.
  return win(dehydrateAsked(loc->Host(), CF_CALLBACK_DEHYDRATE_FLAG_BACKGROUND,
                            CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_LOW_SPACE));
}

// The setters' lambdas capture their arguments by reference, so they depend on WithKnobs running
// them before it returns.
void SimSystem::FailNextCreate(HRESULT hr) {
  WithKnobs([&](Knobs& k) { k.failNextCreate = hr; });
}
void SimSystem::StopAfter(uint32_t n) {
  WithKnobs([&](Knobs& k) { k.stopAfter = n; });
}
void SimSystem::EntryResult(uint32_t i, HRESULT hr) {
  WithKnobs([&](Knobs& k) { k.entryResult[i] = hr; });
}
// Runs are appended, so several calls before a test line up in order rather than replace one
// another; FailNext does the same for each procedure name.
void SimSystem::CreateRun(uint32_t made, HRESULT hr) {
  WithKnobs([&](Knobs& k) { k.createRuns.emplace_back(made, hr); });
}
base::Error SimSystem::OversizeIdentity(std::string_view path) {
  auto loc = existing(path);
  if (!loc) return loc.error();
  std::string host = loc->Host();
  // Filed under the host path as it is at the time of the call, which is why the item has to exist
  // already.
  WithKnobs([&](Knobs& k) { k.oversizeIdentity.insert(host); });
  return {};
}
void SimSystem::UsnVersion(int v) {
  WithKnobs([&](Knobs& k) { k.usnVersion = v; });
}
void SimSystem::CallbackTimeout(std::chrono::milliseconds d) {
  WithKnobs([&](Knobs& k) { k.callbackTimeout = d; });
}
void SimSystem::DropAcks(bool on) {
  WithKnobs([&](Knobs& k) { k.dropAcks = on; });
}
void SimSystem::PlatformDehydrates(bool on) {
  WithKnobs([&](Knobs& k) { k.platformDehydrates = on; });
}
void SimSystem::Absent(std::string what) {
  WithKnobs([&](Knobs& k) { k.absent.insert(std::move(what)); });
}
void SimSystem::FailNext(std::string proc, int64_t code) {
  WithKnobs([&](Knobs& k) { k.failNext[std::move(proc)].push_back(code); });
}

base::Error SimSystem::BreakOplock(std::string_view path) {
  auto loc = existing(path);
  if (!loc) return loc.error();
  int fd = open(loc->Host().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return win(detail::WinCode(errno));
  auto key = detail::KeyOf(fd);
  close(fd);
  std::lock_guard lk(S().mu);
  // Several handles can be open on one file, perhaps through different names, so they are matched
  // by the file's key and not by path. Only those with an oplock are marked, and finding none is
  // still a success.
  for (auto& [_, e] : S().handles) {
    if (e.file->oplock && e.file->key == key) e.file->broken = true;
  }
  return {};
}

// ---- Inspection ----

base::Result<PlaceholderView> PlaceholderOf(std::string_view path) {
  auto loc = existing(path);
  if (!loc) return base::Fail(loc.error());
  int fd = open(loc->Host().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(win(detail::WinCode(errno)));
  struct stat st;
  fstat(fd, &st);
  PlaceholderView v;
  std::optional<PlaceholderState> p;
  {
    std::lock_guard lk(S().pmu);
    p = S_ISLNK(st.st_mode) ? std::nullopt : LoadPlaceholder(fd);
  }
  if (p) {
    v.placeholder = true;
    v.identity = p->identity;
    v.inSync = p->InSync(st);
    v.pin = p->pin;
    v.ranges = p->ranges;
  }
  v.attributes = AttributesOf(fd, st);
  v.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  if (S_ISREG(st.st_mode)) {
    // The first descriptor was opened with O_PATH and cannot be used with lseek, so the file is
    // opened again for reading.
    int rfd = open(loc->Host().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    for (off_t at = 0; rfd >= 0 && at < st.st_size;) {
      off_t data = lseek(rfd, at, SEEK_DATA);
      if (data < 0) break;
      off_t hole = lseek(rfd, data, SEEK_HOLE);
      if (hole < 0) hole = st.st_size;
      // Adds up the stretches that hold data. In a 12288-byte file with data at 0 to 4096 and 8192
      // to 12288 the sum is 4096 + 4096 = 8192; where only a hole remains, SEEK_DATA fails and the
      // loop ends.
      v.allocated += hole - data;
      at = hole;
    }
    if (rfd >= 0) close(rfd);
  }
  v.mtimeNs = MtimeNs(st);
  v.usn = UsnFrom(st, S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd, false));
  close(fd);
  return v;
}

base::Error ShapePlaceholder(std::string_view path, const std::function<void(PlaceholderState&)>& fn) {
  auto loc = existing(path);
  if (!loc) return loc.error();
  int fd = open(loc->Host().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return win(detail::WinCode(errno));
  std::lock_guard lk(S().pmu);
  auto p = LoadPlaceholder(fd);
  // The answer for an item without placeholder state; otherwise the result of storing replaces it.
  base::Error err = win(ERROR_NOT_A_CLOUD_FILE);
  if (p) {
    // fn runs while pmu is held, so it should only edit the state it is given and not call
    // functions that take the lock, such as PlaceholderOf.
    fn(*p);
    err = StorePlaceholder(fd, *p);
    detail::BumpUsn(fd);
  }
  close(fd);
  return err;
}

SimExplorer::Thumbnail SimExplorer::AskThumbnail(std::string_view path, uint32_t cx, const GUID& clsid) {
  Thumbnail t;
  // COM is initialized per thread, so a thread of its own leaves the caller's apartment untouched.
  // It is joined at once, which keeps the variables captured by reference alive.
  std::thread([&] {
    auto table = [](void* p) { return *static_cast<void* const* const*>(p); };
    auto release = [&](void* p) {
      // Release is slot 2 of every COM table, after QueryInterface and AddRef. The null test lets
      // the clean-up run whichever step failed.
      if (p) reinterpret_cast<uint32_t (*)(void*)>(table(p)[2])(p);
    };
    auto fail = [&](const char* step, HRESULT hr) {
      t.Hr = hr;
      t.Step = step;
    };
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Only negative values are failures. S_FALSE, meaning already initialized, is 1 and still has
    // to be paired with CoUninitialize.
    if (hr < 0) return fail("CoInitializeEx", hr);
    void* init = nullptr;
    void* provider = nullptr;
    void* item = NewShellItem(std::string(path));
    void* bitmap = nullptr;
    uint32_t alpha = 0;
    using QIFn = HRESULT (*)(void*, const IID*, void**);
    // IInitializeWithItem is asked for first because the object must be given its item before it
    // can make a thumbnail; IThumbnailProvider is then queried from the same object.
    hr = CoCreateInstance(&clsid, nullptr, CLSCTX_LOCAL_SERVER, &IID_IInitializeWithItem, &init);
    if (hr != S_OK) {
      fail("CoCreateInstance", hr);
    } else if ((hr = reinterpret_cast<HRESULT (*)(void*, void*, uint32_t)>(
                    table(init)[kInitializeWithItemInitialize])(init, item, 0)) != S_OK) {
      fail("Initialize", hr);
    } else if ((hr = reinterpret_cast<QIFn>(table(init)[0])(init, &IID_IThumbnailProvider, &provider)) != S_OK) {
      fail("QueryInterface", hr);
    } else if ((hr = reinterpret_cast<HRESULT (*)(void*, uint32_t, void**, uint32_t*)>(
                    table(provider)[kThumbnailProviderGetThumbnail])(provider, cx, &bitmap, &alpha)) != S_OK) {
      fail("GetThumbnail", hr);
      // A failing call must not hand out a bitmap, so the step text is replaced to make that case
      // stand out from an ordinary failure.
      if (bitmap) t.Step = "GetThumbnail left a bitmap behind a failure";
    } else if (auto b = BitmapOf(bitmap); !b) {
      fail("bitmap", E_INVALIDARG);
    } else {
      t.W = b->W;
      t.H = b->H;
      t.BGRA = std::move(b->Bits);
      t.Alpha = alpha;
    }
    // Reached by each branch above, so one clean-up serves success and failure alike. The pixels
    // have been moved into t by now, and the interfaces are released before CoUninitialize, after
    // which they could not be called.
    if (bitmap) DeleteObject(bitmap);
    release(provider);
    release(init);
    release(item);
    CoUninitialize();
  }).join();
  return t;
}

}  // namespace velkor::winsim
