/*
 * A finished download passes cheap filters first, then gets its path from the index and a probe of
 * the file, and only then a timer. When the timer fires, the file is probed again and compared
 * with the first probe, and the index is updated in one transaction that rechecks path and
 * version. mu_ guards the timers, the closed flag and the count of running checks; probing, index
 * work and stopping timers happen outside it. Failures are only logged, so a caller never learns
 * of them.
 */
#include "windows/hydrate/seer.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/paths/paths.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::hydrate {

using namespace winapi;

namespace {

// Kept in lower case, because Background lowers the image name before comparing.
constexpr std::string_view kBackground[] = {
    "searchindexer.exe", "searchprotocolhost.exe", "searchfilterhost.exe", "msmpeng.exe",
    "explorer.exe",      "prevhost.exe",           "dllhost.exe",
};

const std::string kNotRecorded = "Прочитанная версия не записана: ";

}  // namespace

bool Background(std::string_view image) {
  size_t i = image.find_last_of("\\/");
  // The whole name must match: "C:\explorer.exe.bak" gives "explorer.exe.bak", which is not in the
  // list.
  std::string name = base::AsciiLower(i == std::string_view::npos ? image : image.substr(i + 1));
  return std::find(std::begin(kBackground), std::end(kBackground), name) != std::end(kBackground);
}

bool ByPerson(const std::vector<cf::Process>& readers, uint32_t own) {
  return std::any_of(readers.begin(), readers.end(), [&](const cf::Process& p) {
    return p.PID != 0 && p.PID != own && !p.Image.empty() && !Background(p.Image);
  });
}

base::Result<FileState> StatFile(const std::string& path) {
  auto w = base::ToUTF16Path(cf::LongPath(path));
  if (!w) return base::Fail(w.error());
  // Attribute access reads no data, so nothing is fetched. Backup semantics are needed to open a
  // folder, and the reparse flag opens the item itself rather than a link's target.
  HANDLE raw = CreateFileW(w->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    uint32_t code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileState{};
    return base::Fail(ErrnoError(code));
  }
  cf::Handle h(raw);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) return base::Fail(LastError());
  FileState st;
  st.Exists = true;
  // A folder reports only that it exists, so Whole is false for it.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return st;
  st.Size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  st.WriteTime = static_cast<int64_t>((uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                      info.ftLastWriteTime.dwLowDateTime);
  // A failure here is taken to mean an ordinary file, not an error.
  if (auto si = cf::GetStandardInfo(h.Get())) {
    st.Placeholder = true;
    st.InSync = si->InSyncState == 1;
    st.OnDisk = si->OnDiskDataSize;
  }
  return st;
}

// The first probe's result and path, kept for comparison when the timer fires.
struct Seer::Pending {
  Download d;
  std::string rel, full;
  FileState state;
  std::unique_ptr<base::Timer> timer;
};

Seer::Seer(std::string root, index::Index& idx, base::LogFn log, base::Clock& clock, SeerOptions opts)
    : root_(paths::Clean(root)),
      idx_(idx),
      log_(log ? std::move(log) : base::LogFn([](std::string_view) {})),
      clock_(clock),
      quiet_(opts.Quiet),
      stat_(opts.Stat ? std::move(opts.Stat) : StatFn(StatFile)),
      self_(opts.Self ? opts.Self : GetCurrentProcessId()) {}

Seer::~Seer() { Close(); }

void Seer::fail(const base::Error& err) { log_(kNotRecorded + err.Message()); }

void Seer::Downloaded(const Download& d) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
  }
  if (d.SHA.empty() || !ByPerson(d.Readers, self_)) return;
  index::Reader reader = idx_.Reader();
  auto rel = queue::LocalPathBy([&](std::string_view id) { return reader.Placed(id); }, d.ID);
  if (!rel) return fail(rel.error());
  if (!*rel) return;
  std::string full = paths::Join({root_, **rel});
  auto st = stat_(full);
  if (!st) return fail(st.error());
  if (!st->Whole(d.Size)) return;
  auto p = std::make_shared<Pending>(Pending{d, **rel, full, *st, nullptr});
  std::shared_ptr<Pending> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (auto it = timers_.find(d.ID); it != timers_.end()) old = it->second;
    // The record owns the timer, so a strong reference in the callback would be a cycle that keeps
    // both alive. The timer is set and the record entered under mu_, so even an immediate callback
    // finds both in place.
    p->timer = clock_.AfterFunc(quiet_, [this, w = std::weak_ptr<Pending>(p)] {
      if (auto p = w.lock()) fire(p);
    });
    timers_[d.ID] = p;
  }
  // Stopped outside mu: a timer that is firing now waits for mu in fire.
  if (old) old->timer->Stop();
}

void Seer::fire(const std::shared_ptr<Pending>& p) {
  {
    std::lock_guard lk(mu_);
    auto it = timers_.find(p->d.ID);
    // A replaced record may still fire; only the one now in the map counts.
    if (closed_ || it == timers_.end() || it->second != p) return;
    // The timer object stays with the pending record, which its own callback
    // still holds: it goes when the callback's reference does.
    timers_.erase(it);
    // Raised under the same lock as the closed_ check, so Close either prevents this check or
    // waits for it.
    checks_++;
  }
  auto done = [this] {
    // Notified while mu_ is held: Close cannot return, and the object cannot go, before this is
    // finished.
    std::lock_guard lk(mu_);
    checks_--;
    idle_.notify_all();
  };
  const Download& d = p->d;
  auto st = stat_(p->full);
  if (!st) {
    fail(st.error());
    return done();
  }
  // An unchanged size is not enough: a write that keeps 100 bytes still moves the write time.
  if (!p->state.Whole(d.Size) || !st->Whole(d.Size) || st->WriteTime != p->state.WriteTime) return done();
  base::Error err = idx_.Update([&](index::Tx& tx) -> base::Error {
    auto rel = queue::LocalPath(tx, d.ID);
    if (!rel) return rel.error();
    if (!*rel || **rel != p->rel) return {};  // moved or renamed meanwhile
    auto disk = queue::DiskVersion(tx, d.ID);
    if (!disk) return disk.error();
    // With no disk version recorded, the download's own version is accepted.
    if (*disk && **disk != d.SHA) return {};
    return tx.SetSeen(d.ID, d.SHA);
  });
  if (err) fail(err);
  done();
}

void Seer::Close() {
  std::map<std::string, std::shared_ptr<Pending>> stopped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Emptied under the lock, so a callback already waiting for mu_ finds no entry and leaves.
    stopped.swap(timers_);
  }
  for (auto& [_, p] : stopped) p->timer->Stop();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return checks_ == 0; });
}

}  // namespace velkor::hydrate
