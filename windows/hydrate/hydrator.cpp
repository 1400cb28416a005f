/*
 * Serves the platform's requests for placeholder contents by downloading the file into a partial
 * file and passing pieces on as they reach the disk. Callbacks find the published hydrator, and
 * fetch joins a request to the running transfer of its file id or starts a new one. Each transfer
 * runs as a task: download writes the partial file while a feeder thread calls step and deliver,
 * and the piece that ends the file is held back until the content is checked. The lock mu_ guards
 * the transfer map and the request lists; finish closes a list before its leftovers are failed.
 */
#include "windows/hydrate/hydrator.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "core/api/download.h"
#include "core/api/error.h"
#include "windows/cf/files.h"
#include "windows/cf/hresult.h"
#include "windows/cf/placeholders.h"
#include "windows/hydrate/partial.h"
#include "windows/paths/paths.h"

namespace velkor::hydrate {

using namespace std::chrono_literals;

// One range the platform waits for, from off to end. Sending starts at 0, so next may still be
// below off; failures are therefore reported from the larger of the two.
struct Hydrator::Request {
  cf::CallbackKeys keys;
  cf::Process proc;
  int64_t off = 0;
  int64_t end = 0;
  int64_t next = 0;  // every request is served from the start of the file
  // Set once the platform refuses a piece; deliver sends nothing more for this request.
  bool dead = false;
};

// One download of one file, shared by the requests that joined it. Cancelling ctx stops the
// download, while done is raised only after run has finished, which is what a successor waits for.
struct Hydrator::Transfer {
  std::string id;
  std::string path;  // the placeholder's full path, when the platform gave it
  int64_t size = 0;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::vector<std::shared_ptr<Request>> reqs;  // under mu_
  bool closed = false;                         // under mu_
  base::Context done = base::Context::Background();
  base::CancelFunc raiseDone;
  // Set when some request has received the bytes up to the file's end; without it the hydrated
  // callback is not called.
  std::atomic<bool> delivered = false;
  std::vector<cf::Process> readers;  // under mu_
};

// What the download and the feeder share during one download.
struct Hydrator::Feed {
  std::atomic<int64_t> ready = 0;
  std::atomic<int> restarts = 0;
  int seen = 0;  // the restart count the feeder acted on
  std::atomic<bool> diskFull = false;  // the platform could not take a piece: its disk is full
  base::Signal wake;
  // Borrowed from download, which must not close it before the feeder thread is joined.
  winapi::HANDLE ro = nullptr;
  std::vector<char> buf = std::vector<char>(kPiece);
};

namespace {

constexpr int64_t kPage = 4096;
constexpr auto kNoticeGap = 60s;

// The callbacks are plain functions without state, so they reach the hydrator through this
// pointer. It is a shared one: a callback that has loaded it keeps the hydrator alive for the
// length of its call.
std::atomic<std::shared_ptr<Hydrator>>& current() {
  static std::atomic<std::shared_ptr<Hydrator>> h;
  return h;
}

// Reports for requests that no hydrator takes; joined at exit (or by WaitOrphans).
base::Group& orphans() {
  static base::Group g;
  return g;
}

// The failure is reported from a task of the orphan group, so the callback need not wait for it.
// The keys are captured by copy because the task may outlive the caller's.
void reportRange(const cf::CallbackKeys& keys, int32_t status, int64_t from, int64_t end, const base::LogFn& log) {
  orphans().Go([keys, status, from, end, log] {
    if (base::Error err = cf::TransferFailure(keys, status, from, end - from); err && log) {
      log("запрос вне файла не закрыт: " + err.Message());
    }
  });
}

void onFetch(const cf::CallbackInfo* info, const cf::CallbackParameters* params) {
  cf::CallbackKeys keys = cf::Keys(*info);
  cf::Process proc = cf::ProcessOf(info).value_or(cf::Process{});
  auto p = cf::FetchData(*params);
  int64_t start = p.RequiredFileOffset;
  int64_t end = p.RequiredFileOffset + p.RequiredLength;
  // The optional range extends the request only when it joins it.
  if (p.OptionalLength > 0 && p.OptionalFileOffset <= end && p.OptionalFileOffset + p.OptionalLength > end) {
    // Required 0 to 4096 with optional 4096 to 12288 gives end 12288. An optional range that
    // starts at 8192 would leave a gap, so end stays 4096.
    end = p.OptionalFileOffset + p.OptionalLength;
  }
  if (auto h = current().load()) {
    h->fetch(std::move(keys), std::move(proc), start, end, info->FileSize, cf::PathOf(*info));
    return;
  }
  if (start < end) reportRange(keys, kStatusUnsuccessful, start, end, nullptr);
}

void onCancel(const cf::CallbackInfo* info, const cf::CallbackParameters*) {
  cf::CallbackKeys keys = cf::Keys(*info);
  if (auto h = current().load()) h->cancel(keys.FileIdentity, keys.TransferKey);
}

std::string notDownloaded(const std::string& name) { return "Файл «" + name + "» не скачан"; }

// A service failure of the kind anywhere in err's chain.
const api::Error* serviceError(const base::Error& err) { return base::As<api::Error>(err); }

// A write that failed because the disk is full, through the kernel or the platform.
bool diskFull(const base::Error& err) {
  // The same condition can arrive as a Win32 code or wrapped in an HRESULT, so both forms of both
  // codes are tried.
  for (uint32_t code : {winapi::ERROR_DISK_FULL, winapi::ERROR_HANDLE_DISK_FULL}) {
    if (winapi::IsErrno(err, code) || cf::IsHRESULT(err, static_cast<uint32_t>(winapi::HRESULT_FROM_WIN32(code)))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void WaitOrphans() { orphans().Wait(); }

std::shared_ptr<Hydrator> Hydrator::New(std::shared_ptr<api::Client> client, index::Reader reader, NoticeFn notify,
                                        base::Clock& clock) {
  return std::shared_ptr<Hydrator>(new Hydrator(std::move(client), std::move(reader), std::move(notify), clock));
}

Hydrator::Hydrator(std::shared_ptr<api::Client> client, index::Reader reader, NoticeFn notify, base::Clock& clock)
    : client_(std::move(client)), reader_(std::move(reader)), notify_(std::move(notify)), clock_(clock) {
  std::tie(life_, endLife_) = base::WithCancel(base::Context::Background());
}

Hydrator::~Hydrator() { Close(); }

void Hydrator::SetLog(base::LogFn log) {
  std::lock_guard lk(mu_);
  logf_ = std::move(log);
}

void Hydrator::SetOnHydrated(HydratedFn fn) {
  hydrated_.store(fn ? std::make_shared<HydratedFn>(std::move(fn)) : nullptr);
}

// Publishes this hydrator as the one the callbacks use, so it must already be owned by a
// shared_ptr. The published pointer is an owner too: dropping the other owners does not destroy
// the hydrator until Close withdraws it or another one is published.
std::vector<cf::CallbackRegistration> Hydrator::Callbacks() {
  current().store(shared_from_this());
  return {{winapi::CF_CALLBACK_TYPE_FETCH_DATA, 0, &onFetch},
          {winapi::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, 0, &onCancel}};
}

size_t Hydrator::Active() {
  std::lock_guard lk(mu_);
  return running_.size();
}

void Hydrator::Close() {
  {
    // Setting closed_ and cancelling under one lock leaves no gap: a fetch that comes later sees
    // closed_ and starts no task.
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [_, t] : running_) t->cancel();
  }
  // Withdrawn from the callbacks only when it is the published one.
  auto& cur = current();
  std::shared_ptr<Hydrator> self = cur.load();
  // The exchange fails harmlessly if another hydrator was published since the load.
  if (self.get() == this) cur.compare_exchange_strong(self, nullptr);
  // Cuts short the pauses in freePlaceholder, which would otherwise hold up the wait for the
  // tasks.
  endLife_();
  tasks_.Wait();
}

// Takes mu_ to copy the function and calls it unlocked. The caller must not hold mu_, which is why
// cancel unlocks first.
void Hydrator::log(const std::string& line) {
  base::LogFn f;
  {
    std::lock_guard lk(mu_);
    f = logf_;
  }
  base::Log(f, line);
}

void Hydrator::fetch(cf::CallbackKeys keys, cf::Process proc, int64_t start, int64_t end, int64_t fileSize,
                     std::string path) {
  // The end is rounded up to a whole page but kept within the file: end 5000 becomes 8192 in a
  // file of 10000 bytes and 6000 in a file of 6000.
  int64_t n = std::min((end + kPage - 1) / kPage * kPage, fileSize);
  base::LogFn logf;
  {
    std::lock_guard lk(mu_);
    logf = logf_;
  }
  // Nothing of the range lies inside the file. A non-empty range is still failed, so that its
  // reader gets an answer.
  if (start >= n) {
    if (start < end) reportRange(keys, kStatusUnsuccessful, start, end, logf);
    return;
  }
  auto q = std::make_shared<Request>();
  q->keys = std::move(keys);
  q->proc = std::move(proc);
  q->off = start;
  q->end = n;
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    reportRange(q->keys, kStatusUnsuccessful, start, n, logf);
    return;
  }
  // This refers into the Request on the heap, not into q, so it stays valid after q is moved into
  // a transfer's list, as long as mu_ is held.
  const std::string& id = q->keys.FileIdentity;
  std::shared_ptr<Transfer> old;
  if (auto it = running_.find(id); it != running_.end()) {
    auto& t = it->second;
    // A cancelled transfer is ending: a request that comes now starts the
    // next one (which waits for it) instead of failing with it.
    if (t->size == fileSize && !t->closed && !t->ctx.Done()) {
      t->reqs.push_back(std::move(q));  // served from offset 0 at the feeder's next step
      return;
    }
    // A transfer that is closed, cancelled or of another size can't take the request. It is
    // cancelled, and the new one replaces it in the map and waits for its end in run.
    old = t;
    old->cancel();
  }
  auto t = std::make_shared<Transfer>();
  t->id = id;
  t->path = std::move(path);
  t->size = fileSize;
  std::tie(t->ctx, t->cancel) = base::WithCancel(base::Context::Background());
  std::tie(t->done, t->raiseDone) = base::WithCancel(base::Context::Background());
  t->reqs.push_back(std::move(q));
  running_[id] = t;
  // Started under mu: Close, once it has set closed_, waits for every task there is.
  tasks_.Go([this, t, old] { run(t, old); });
}

// Drops the requests with this transfer key. The download goes on for the others and is cancelled
// only when the list becomes empty. A closed transfer is ignored, since finish has already taken
// its requests.
void Hydrator::cancel(const std::string& id, int64_t transferKey) {
  std::unique_lock lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end() || it->second->closed) return;
  auto& t = *it->second;
  size_t before = t.reqs.size();
  std::erase_if(t.reqs, [&](const auto& q) { return q->keys.TransferKey == transferKey; });
  if (t.reqs.size() < before) {
    if (t.reqs.empty()) t.cancel();
    return;
  }
  lk.unlock();
  log("отмена неизвестного запроса (" + id + ")");
}

// Emptying the list and closing it under the same lock means that a request is either in the
// returned list or goes to a new transfer; none is lost between the two. The caller must answer
// the returned ones.
std::vector<std::shared_ptr<Hydrator::Request>> Hydrator::finish(Transfer& t) {
  std::lock_guard lk(mu_);
  auto out = std::exchange(t.reqs, {});
  t.closed = true;
  t.cancel();
  return out;
}

namespace {

void report(const std::vector<std::shared_ptr<Hydrator::Request>>& reqs, int32_t status);

}  // namespace

void Hydrator::run(const std::shared_ptr<Transfer>& t, const std::shared_ptr<Transfer>& old) {
  // Both transfers use the same partial file, so the earlier one must be entirely done before this
  // one opens it.
  if (old) old->done.Wait();
  auto row = reader_.Placed(t->id);
  if (!row || !*row || (*row)->Entry.IsFolder()) {
    report(finish(*t), kStatusUnsuccessful);
  } else {
    download(t, **row);
  }
  {
    std::lock_guard lk(mu_);
    // A newer transfer may have taken the place under this id; its entry must stay.
    if (auto it = running_.find(t->id); it != running_.end() && it->second == t) running_.erase(it);
  }
  t->raiseDone();
}

// Prepares the partial file, downloads into it beside the feeder, then checks the result. Every
// way out passes the requests through finish, so that none is left unanswered, and notices are not
// sent for cancelled or mismatched downloads.
void Hydrator::download(const std::shared_ptr<Transfer>& t, const index::Placed& row) {
  const std::string line = notDownloaded(row.LocalName);
  auto prepFail = [&](const base::Error& err) {
    tell(t->id, line, err.Message());
    report(finish(*t), kStatusUnsuccessful);
  };
  auto partial = paths::Partial(t->id);
  if (!partial) return prepFail(partial.error());
  std::string folder = partial->substr(0, partial->find_last_of('\\'));
  if (base::Error err = paths::MakeFolders(folder)) return prepFail(err);
  auto rw = OpenPartial(*partial, true);
  if (!rw) return prepFail(rw.error());
  auto ro = OpenPartial(*partial, false);
  if (!ro) return prepFail(ro.error());

  const std::string version = row.Entry.SHA256.value_or("");
  const std::string recorded = PartVersion(*partial);
  auto have = SizeOf(rw->Get());
  if (!have) return prepFail(have.error());
  HandleFile file(rw->Get(), *have);
  // Bytes are reused only when they were recorded under the same non-empty hash. An entry without
  // a hash starts from zero each time.
  bool resume = *have > 0 && !recorded.empty() && recorded == version;
  if (resume) {
    log(fmt::format("«{}»: уже есть {} байт", row.LocalName, *have));
  } else {
    // Truncated before the new version is recorded, so old bytes never stand under the new hash. A
    // stop between the two leaves an empty file, which is not resumed.
    if (base::Error err = file.Truncate(0)) return prepFail(err);
    if (recorded != version) {
      if (base::Error err = SetPartVersion(*partial, version)) return prepFail(err);
    }
  }

  Feed f;
  f.ro = ro->Get();
  auto [stop, stopFeeder] = base::WithCancel(base::Context::Background());
  std::thread feeder([&, stop = stop] {
    while (f.wake.Wait(stop)) step(*t, f, false);
  });
  // The ready count is what is on disk of what the download reported.
  std::atomic<int64_t> reported = 0;
  auto progress = [&](int64_t count) {
    int64_t prev = reported.exchange(count);
    // A count below the previous one, say 0 after 5000, means that the download began again. The
    // restart is counted before ready changes, and step reads them in the opposite order, so a
    // step that sees the new ready also sees the restart.
    if (count < prev) f.restarts.fetch_add(1);
    f.ready = std::min(count, file.Flushed());
    f.wake.Notify();
  };
  const api::DownloadTarget target{row.Entry.ID, row.Entry.Size, row.Entry.SHA256, row.Entry.DeletedAt.has_value()};
  auto got = api::DownloadPart(*client_, t->ctx, file, resume, version, progress, target);
  // A flush error counts only after a successful download; otherwise the first error is kept.
  if (base::Error err = file.Flush(); err && got) got = base::Fail(err);
  stopFeeder();
  // From here on this thread alone uses the feed's buffer, restart count and read handle.
  feeder.join();

  auto closeAll = [&] {
    rw->Close();
    ro->Close();
  };
  auto removed = [&] {
    closeAll();
    RemovePartial(*partial);
  };
  // Checked before the other failures: when the platform refuses every request, step cancels the
  // download, which would otherwise pass for an ordinary cancellation.
  if (f.diskFull || (!got && diskFull(got.error()))) {
    removed();
    return noSpace(*t, row, line);
  }
  if (!got) {
    const base::Error& err = got.error();
    const api::Error* se = serviceError(err);
    if (se && se->Kind == api::KindDownloadMismatch) {
      removed();
      report(finish(*t), kStatusValidationFailed);
    } else if (t->ctx.Done()) {
      // The partial file and its recorded version stay, so the next request can resume from them.
      closeAll();
      report(finish(*t), kStatusUnsuccessful);
    } else if (se && (se->Kind == api::KindUnreachable ||
                      (se->Kind == api::KindServer && se->Code.empty() &&
                       se->Message.starts_with("Сервер не ответил (")))) {
      closeAll();
      report(finish(*t), kStatusNetworkUnavailable);
      tell(t->id, "Нет связи с сервером", line);
    } else {
      // The entry can't be fetched again as it is, so its partial bytes go; after other errors
      // they are kept for a resume.
      if (se && (se->Kind == api::KindNotFound || se->Kind == api::KindForbidden)) {
        removed();
      } else {
        closeAll();
      }
      report(finish(*t), kStatusUnsuccessful);
      tell(t->id, line, err.Message());
    }
    return;
  }
  const std::string digest = base::AsciiLower(*got);
  // Hashes are compared in lower case, and the check is skipped when either one is empty.
  if (!version.empty() && !digest.empty() && digest != base::AsciiLower(version)) {
    removed();
    report(finish(*t), kStatusValidationFailed);
    return;
  }
  auto size = SizeOf(rw->Get());
  // The size must be the one the platform gave with the request, not the one in the index row.
  if (!size || *size != t->size) {
    removed();
    report(finish(*t), kStatusUnsuccessful);
    return;
  }
  // Verified: the file's last piece may go now.
  f.ready = t->size;
  // The final step also applies a restart the feeder did not get to, sending everything again from
  // 0.
  step(*t, f, true);
  auto rest = finish(*t);
  // Serves the requests that joined between the step and finish. Those already complete send
  // nothing here, and report then fails only what is still owed.
  for (auto& q : rest) deliver(*t, f, *q, t->size, true);
  report(rest, kStatusUnsuccessful);
  removed();

  auto fn = hydrated_.load();
  if (fn && !digest.empty() && t->delivered) {
    Download d{t->id, digest, t->size, {}};
    {
      std::lock_guard lk(mu_);
      d.Readers = t->readers;
    }
    (*fn)(d);
  }
}

void Hydrator::noSpace(Transfer& t, const index::Placed& row, const std::string& line) {
  // Also the requests whose pieces the platform refused: their readers would
  // otherwise wait for the platform's own time limit.
  for (auto& q : finish(t)) {
    int64_t from = std::max(q->next, q->off);
    if (from < q->end) (void)cf::TransferFailure(q->keys, kStatusUnsuccessful, from, q->end - from);
  }
  std::string freed = "частичная загрузка удалена";
  if (!t.path.empty()) {
    base::Error err = freePlaceholder(t);
    freed += err ? ", заглушка не освобождена: " + err.Message() : ", заглушка освобождена";
  }
  log(fmt::format("«{}» не скачан: нет места на диске — {}", t.path.empty() ? row.LocalName : t.path, freed));
  tell(t.id, line, "Нет места на диске: освободите место и откройте файл снова");
}

base::Error Hydrator::freePlaceholder(Transfer& t) {
  // The pieces the placeholder took stay on the full disk until it is
  // dehydrated again, which the platform allows once the reader whose read
  // failed has closed the file; a new read of the file leaves them be.
  base::Error err;
  // Seven attempts with pauses of 50 ms doubling to 3200 ms, about 6.4 seconds in all. Only the
  // in-use error is retried. A new transfer of the same file waits for this one to end, so the
  // loop gives up as soon as it sees one.
  for (auto pause = 50ms; pause <= 3200ms; pause *= 2) {
    {
      std::lock_guard lk(mu_);
      if (auto it = running_.find(t.id); it != running_.end() && it->second.get() != &t) {
        return base::Error::New("файл уже читается снова");
      }
    }
    auto h = cf::OpenForMeta(t.path);
    err = h ? cf::UpdateFlags(h->Get(), nullptr, "", winapi::CF_UPDATE_FLAG_DEHYDRATE) : h.error();
    if (!err || !cf::IsHRESULT(err, static_cast<uint32_t>(winapi::HRESULT_FROM_WIN32(
                                        winapi::ERROR_CLOUD_FILE_IN_USE)))) {
      return err;
    }
    if (life_.Wait(pause)) break;
  }
  return err;
}

void Hydrator::step(Transfer& t, Feed& f, bool final) {
  int64_t ready = f.ready.load();
  int restarts = f.restarts.load();
  std::vector<std::shared_ptr<Request>> reqs;
  {
    std::lock_guard lk(mu_);
    // Copied so that mu_ is free during the platform calls and deliver can take it itself.
    reqs = t.reqs;
  }
  if (restarts != f.seen) {
    // The download started over: everything goes again from its new content.
    f.seen = restarts;
    for (auto& q : reqs) q->next = 0;
  }
  for (auto& q : reqs) deliver(t, f, *q, ready, final);
  // With every request refused nobody is left to read, so the download stops. In the final step it
  // is already over.
  if (!final && !reqs.empty() && std::all_of(reqs.begin(), reqs.end(), [](auto& q) { return q->dead; })) {
    t.cancel();
  }
}

// Sends whole pieces in order until the request is complete, the ready bytes run out or the
// platform refuses one. Each call continues from next.
void Hydrator::deliver(Transfer& t, Feed& f, Request& q, int64_t ready, bool final) {
  while (!q.dead) {
    if (q.next >= q.end) return;
    int64_t len = std::min(q.end - q.next, kPiece);
    int64_t pieceEnd = q.next + len;
    // A piece ending at 8192 waits while only 5000 bytes are ready.
    if (pieceEnd > ready) return;
    // A request for 0 to 8192 of a 10000-byte file never reaches this and completes during the
    // download; one that runs to 10000 gets its end only in the final pass.
    if (pieceEnd == t.size && !final) return;  // the last piece waits for verification
    auto got = ReadFullAt(f.ro, std::span<char>(f.buf.data(), static_cast<size_t>(len)), q.next);
    // A short read does not kill the request; next is unchanged, so a later step tries the same
    // piece again.
    if (!got || static_cast<int64_t>(*got) < len) return;
    if (auto err = cf::TransferData(q.keys, 0, q.next, std::string_view(f.buf.data(), static_cast<size_t>(len)))) {
      if (diskFull(err)) f.diskFull = true;
      q.dead = true;
      return;
    }
    q.next = pieceEnd;
    if (q.next == t.size) {
      t.delivered = true;
      if (q.proc.PID != 0) {
        std::lock_guard lk(mu_);
        // One entry is added per request, so a process that read through two requests appears
        // twice.
        t.readers.push_back(q.proc);
      }
    }
  }
}

namespace {

void report(const std::vector<std::shared_ptr<Hydrator::Request>>& reqs, int32_t status) {
  for (auto& q : reqs) {
    if (q->dead) continue;
    // With next 4096, off 8192 and end 12288 only the 4096 bytes from 8192 are failed, since the
    // request did not ask for anything earlier.
    int64_t from = std::max(q->next, q->off);
    if (from < q->end) (void)cf::TransferFailure(q->keys, status, from, q->end - from);
  }
}

}  // namespace

// Shows at most one notice per file id in 60 seconds: after one at 0 s, another at 59 s is dropped
// and one at 60 s is shown. A dropped notice does not extend the wait. The notice function is
// called without mu_.
void Hydrator::tell(const std::string& id, const std::string& title, const std::string& text) {
  if (!notify_) return;
  {
    std::lock_guard lk(mu_);
    base::Time now = clock_.Now();
    if (auto it = told_.find(id); it != told_.end() && now - it->second < kNoticeGap) return;
    std::erase_if(told_, [&](const auto& kv) { return now - kv.second >= kNoticeGap; });
    told_[id] = now;
  }
  notify_(title, text);
}

// Removes from the partial folder what keep does not claim, including subfolders. A missing folder
// is no error. A failed removal does not stop the rest, and the first error is returned.
base::Error CleanPartials(const std::function<bool(const std::string&)>& keep) {
  // The id is only a means to learn the folder.
  auto any = paths::Partial("0");
  if (!any) return any.error();
  std::string folder = any->substr(0, any->find_last_of('\\'));
  auto pattern = base::ToUTF16Path(folder + "\\*");
  if (!pattern) return pattern.error();
  winapi::WIN32_FIND_DATAW d{};
  winapi::HANDLE h = winapi::FindFirstFileW(pattern->c_str(), &d);
  if (h == winapi::INVALID_HANDLE_VALUE) {
    uint32_t code = winapi::GetLastError();
    if (code == winapi::ERROR_FILE_NOT_FOUND || code == winapi::ERROR_PATH_NOT_FOUND) return {};
    return winapi::ErrnoError(code);
  }
  struct Found {
    std::string name;
    bool folder;
  };
  // Names are gathered and the search is closed before anything is removed, so the removals do not
  // disturb the listing.
  std::vector<Found> found;
  do {
    std::string n = base::FromUTF16Z(d.cFileName, 260);
    if (n != "." && n != "..") found.push_back(Found{n, (d.dwFileAttributes & winapi::FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (winapi::FindNextFileW(h, &d));
  winapi::FindClose(h);
  base::Error first;
  for (const auto& e : found) {
    std::string id = e.name;
    // The version file shares the fate of its partial: a1.sha is judged by the id a1.
    if (id.size() > 3 && id.ends_with(".sha")) id.resize(id.size() - 4);
    auto p = paths::Partial(id);
    // The name must also lead back to this folder as an id; keep is asked only after that.
    bool stays = p && p->substr(0, p->find_last_of('\\')) == folder && !e.folder && keep(id);
    if (stays) continue;
    if (base::Error err = RemoveAll(folder + "\\" + e.name); err && !first) first = err;
  }
  return first;
}

}  // namespace velkor::hydrate
