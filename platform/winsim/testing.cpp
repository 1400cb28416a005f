/*
 * Gives tests a temporary world on a file system with user extended attributes, a small disk that
 * can fill up, and a provider that answers sync root callbacks from a script. A callback enters
 * through a plain function, and dispatch copies its data into a job, records it and queues it. The
 * provider's worker thread takes the job and answer replies through CfExecute. currentMu guards
 * the pointer to the one current provider, mu_ guards its script and record, and dispatch takes
 * them in that order.
 */
#include "platform/winsim/testing.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "base/utf16.h"
#include "platform/winsim/home.h"
#include "platform/winsim/paths.h"

namespace velkor::winsim {

using namespace winapi;

// Support depends on the file system, so each candidate is tried by setting an attribute on a real
// file. The process id in the name keeps parallel test processes apart. When no candidate passes,
// /tmp is returned untested.
std::string XattrTempBase() {
  std::vector<std::string> candidates;
  if (const char* t = getenv("TMPDIR")) candidates.push_back(t);
  candidates.push_back("/tmp");
  candidates.push_back("/var/tmp");
  std::error_code ec;
  candidates.push_back(std::filesystem::current_path(ec).string());
  for (auto& c : candidates) {
    std::string probe = c + "/winsim-xattr-probe-" + std::to_string(getpid());
    FILE* f = fopen(probe.c_str(), "w");
    if (!f) continue;
    fclose(f);
    bool ok = setxattr(probe.c_str(), "user.winsim.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    if (ok) return c;
  }
  return "/tmp";
}

TestWorld::TestWorld() {
  Reset();
  std::string tmpl = XattrTempBase() + "/winsim-XXXXXX";
  // mkdtemp writes the unique suffix over the X's in the string's own buffer.
  char* d = mkdtemp(tmpl.data());
  dir_ = d ? d : tmpl;
  // Makes the C folder and its parents before the drive is mapped to it. This overload throws on
  // failure.
  std::filesystem::create_directories(dir_ + "/C/Users/test/AppData/Local");
  MapDrive(u'C', dir_ + "/C");
  SetHome(dir_ + "/home");
}

// A mount hides what lies beneath it, so the folder is first renamed aside, an empty one becomes
// the mount point, and the contents are copied back in after mounting.
SmallDisk::SmallDisk(const std::string& hostDir, int64_t bytes) : dir_(hostDir) {
  std::error_code ec;
  // The rename below needs a source, even when the caller names a folder that does not exist yet.
  std::filesystem::create_directories(dir_, ec);
  // What the folder holds now goes along onto the small disk.
  std::string keep = dir_ + ".before-small-disk";
  std::filesystem::rename(dir_, keep, ec);
  if (ec) {
    err_ = base::Errorf("папка {} не отодвинута: {}", dir_, ec.message());
    return;
  }
  std::filesystem::create_directories(dir_, ec);
  std::string opts = fmt::format("size={},mode=0755", bytes);
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    err_ = base::Errorf("tmpfs не смонтирован в {}: {}", dir_, strerror(errno));
  } else {
    // Follows the mount alone: if the copy below fails, err_ is set but the destructor still
    // unmounts.
    mounted_ = true;
    std::filesystem::copy(keep, dir_, std::filesystem::copy_options::recursive, ec);
    if (ec) err_ = base::Errorf("папка {} не скопирована на малый диск: {}", dir_, ec.message());
  }
  if (!mounted_) {
    // Without a mount the empty mount point is removed, so the original folder can take its name
    // back.
    std::filesystem::remove(dir_, ec);
    std::filesystem::rename(keep, dir_, ec);
  } else {
    std::filesystem::remove_all(keep, ec);
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

int64_t SmallDisk::Free() const {
  struct statvfs v{};
  if (statvfs(dir_.c_str(), &v) != 0) return -1;
  // f_bavail counts blocks of f_frsize bytes: 256 blocks of 4096 give 1048576.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

TestWorld::~TestWorld() {
  Reset();
  SetHome("");
  std::error_code ec;
  // The folder goes last, after Reset and the change of home. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestWorld::Host(std::string_view winPath) const {
  std::string p(winPath);
  if (p.size() >= 2 && p[1] == ':') p = p.substr(2);
  for (auto& c : p) if (c == '\\') c = '/';
  return dir_ + "/C" + p;
}

base::Error TestWorld::MakeSyncRoot(const std::string& winPath, Hydration policy) {
  std::error_code ec;
  std::filesystem::create_directories(Host(winPath), ec);
  return DeclareSyncRoot(winPath, policy);
}

// ---- ScriptedProvider ----

namespace {
std::mutex currentMu;
// The registered callbacks carry no object, so dispatch finds the provider here.
ScriptedProvider* current = nullptr;
}  // namespace

ScriptedProvider::ScriptedProvider() {
  {
    std::lock_guard lk(currentMu);
    current = this;
  }
  worker_ = std::thread([this] {
    for (;;) {
      auto j = jobs_.Recv(base::Context::Background());
      // An empty result ends the thread. The destructor relies on this: it closes the queue, then
      // joins.
      if (!j) return;
      answer(*j);
    }
  });
}

// The pointer is cleared first, so no callback can reach the queue once it closes. The join comes
// before the members that the worker uses are destroyed.
ScriptedProvider::~ScriptedProvider() {
  {
    std::lock_guard lk(currentMu);
    current = nullptr;
  }
  jobs_.Close();
  worker_.join();
}

void ScriptedProvider::SetContent(const std::string& identity, std::string bytes) {
  std::lock_guard lk(mu_);
  content_[identity] = std::move(bytes);
}
void ScriptedProvider::FailFetch(const std::string& identity, NTSTATUS status) {
  std::lock_guard lk(mu_);
  // answer checks this before the content, so a failure status wins over bytes set for the same
  // identity.
  fail_[identity] = status;
}
void ScriptedProvider::HoldFetches(bool on) {
  std::lock_guard lk(mu_);
  // A held fetch is dropped, not postponed: turning the hold off does not answer it later.
  hold_ = on;
}
void ScriptedProvider::SetDeleteStatus(NTSTATUS s) {
  std::lock_guard lk(mu_);
  deleteStatus_ = s;
}
void ScriptedProvider::SetRenameStatus(NTSTATUS s) {
  std::lock_guard lk(mu_);
  renameStatus_ = s;
}
void ScriptedProvider::SetDehydrateStatus(NTSTATUS s) {
  std::lock_guard lk(mu_);
  dehydrateStatus_ = s;
}

std::vector<CF_CALLBACK_REGISTRATION> ScriptedProvider::Table() const {
  // Each row instantiates onCallback with its own type, which is how dispatch learns what kind of
  // call it got.
  return {
      {CF_CALLBACK_TYPE_FETCH_DATA, 0, &onCallback<CF_CALLBACK_TYPE_FETCH_DATA>},
      {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 0, &onCallback<CF_CALLBACK_TYPE_CANCEL_FETCH_DATA>},
      {CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE>},
      {CF_CALLBACK_TYPE_NOTIFY_DELETE, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_DELETE>},
      {CF_CALLBACK_TYPE_NOTIFY_RENAME, 0, &onCallback<CF_CALLBACK_TYPE_NOTIFY_RENAME>},
      {CF_CALLBACK_TYPE_NONE, 0, nullptr},
  };
}

std::vector<ScriptedProvider::Seen> ScriptedProvider::SeenCalls() {
  std::lock_guard lk(mu_);
  return seen_;
}

// Counts from the provider's creation: after two deletes, waiting for the next one takes n = 3.
// Calls are recorded before they are answered, so true does not mean the answer has gone out.
bool ScriptedProvider::WaitFor(uint32_t type, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    size_t k = 0;
    for (auto& s : seen_) k += s.type == type;
    return k >= n;
  });
}

void ScriptedProvider::dispatch(uint32_t type, const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params) {
  // Strings and identity are copied, since the worker answers after the callback has returned.
  Job j;
  j.conn = info->ConnectionKey;
  j.request = info->RequestKey;
  j.fileSize = info->FileSize;
  Seen& s = j.seen;
  s.type = type;
  s.transferKey = info->TransferKey;
  s.requestKey = info->RequestKey;
  s.path = base::FromUTF16Z(info->VolumeDosName) + base::FromUTF16Z(info->NormalizedPath);
  if (info->FileIdentity) s.identity.assign(static_cast<const char*>(info->FileIdentity), info->FileIdentityLength);
  if (info->ProcessInfo) {
    s.pid = info->ProcessInfo->ProcessId;
    s.image = base::FromUTF16Z(info->ProcessInfo->ImagePath);
  }
  switch (type) {
    case CF_CALLBACK_TYPE_FETCH_DATA:
      s.flags = params->FetchData.Flags;
      s.requiredOffset = params->FetchData.RequiredFileOffset;
      s.requiredLength = params->FetchData.RequiredLength;
      break;
    case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA:
      s.requiredOffset = params->Cancel.FileOffset;
      s.requiredLength = params->Cancel.Length;
      break;
    case CF_CALLBACK_TYPE_NOTIFY_DELETE: s.flags = params->Delete.Flags; break;
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE: s.flags = params->Dehydrate.Flags; break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME:
      s.flags = params->Rename.Flags;
      s.target = base::FromUTF16Z(params->Rename.TargetPath);
      break;
  }
  // Held to the end, so the destructor cannot pass its first step while this call uses the
  // provider.
  std::lock_guard lk(currentMu);
  if (!current) return;
  {
    std::lock_guard l(current->mu_);
    current->seen_.push_back(s);
    current->cv_.notify_all();
  }
  // A cancellation is only recorded; it gets no answer.
  if (type != CF_CALLBACK_TYPE_CANCEL_FETCH_DATA) current->jobs_.TrySend(std::move(j));
}

void ScriptedProvider::answer(const Job& j) {
  CF_OPERATION_INFO op{};
  op.StructSize = sizeof op;
  op.ConnectionKey = j.conn;
  op.TransferKey = j.seen.transferKey;
  op.RequestKey = j.request;
  CF_OPERATION_PARAMETERS p{};
  // Covers reading the script and is released before CfExecute, so callbacks arriving meanwhile
  // can still record themselves.
  std::unique_lock lk(mu_);
  switch (j.seen.type) {
    case CF_CALLBACK_TYPE_FETCH_DATA: {
      if (hold_) return;
      auto f = fail_.find(j.seen.identity);
      auto c = content_.find(j.seen.identity);
      NTSTATUS failure = f != fail_.end() ? f->second : c == content_.end() ? STATUS_UNSUCCESSFUL : 0;
      // Content longer than the file is cut: 10 bytes for a file of 4 give 4.
      std::string bytes = c != content_.end() ? c->second.substr(0, static_cast<size_t>(j.fileSize)) : "";
      lk.unlock();
      op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
      p.ParamSize = kTransferDataParamSize;
      int64_t off = 0;
      if (!failure) {
        constexpr int64_t piece = 1 << 20;
        // Sends from offset 0 whatever range was required. 2621440 bytes go out as two pieces of
        // 1048576 and one of 524288.
        for (; off < static_cast<int64_t>(bytes.size()); off += piece) {
          p.TransferData.CompletionStatus = 0;
          p.TransferData.Buffer = bytes.data() + off;
          p.TransferData.Offset = off;
          p.TransferData.Length = std::min<int64_t>(piece, static_cast<int64_t>(bytes.size()) - off);
          // A refused piece ends the answer; the remaining ones are not tried.
          if (FAILED(CfExecute(&op, &p))) return;
        }
        if (off >= j.fileSize) return;
        failure = STATUS_UNSUCCESSFUL;  // the script holds less than the file's size
      }
      p.TransferData.CompletionStatus = failure;
      p.TransferData.Buffer = nullptr;
      p.TransferData.Offset = off;
      p.TransferData.Length = j.fileSize - off;
      CfExecute(&op, &p);
      return;
    }
    case CF_CALLBACK_TYPE_NOTIFY_DELETE:
    case CF_CALLBACK_TYPE_NOTIFY_RENAME: {
      bool del = j.seen.type == CF_CALLBACK_TYPE_NOTIFY_DELETE;
      op.Type = del ? CF_OPERATION_TYPE_ACK_DELETE : CF_OPERATION_TYPE_ACK_RENAME;
      p.ParamSize = kAckParamSize;
      p.Ack.CompletionStatus = del ? deleteStatus_ : renameStatus_;
      lk.unlock();
      CfExecute(&op, &p);
      return;
    }
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE: {
      op.Type = CF_OPERATION_TYPE_ACK_DEHYDRATE;
      p.ParamSize = kAckDehydrateParamSize;
      p.AckDehydrate.CompletionStatus = dehydrateStatus_;
      // Points into the job, which the worker keeps alive until answer returns.
      p.AckDehydrate.FileIdentity = j.seen.identity.empty() ? nullptr : j.seen.identity.data();
      p.AckDehydrate.FileIdentityLength = static_cast<uint32_t>(j.seen.identity.size());
      lk.unlock();
      CfExecute(&op, &p);
      return;
    }
  }
}

}  // namespace velkor::winsim
