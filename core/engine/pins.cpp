// Pin passes: in the background, the content of every file under a pinned row
// is fetched into the cache, smallest first, two at a time, leaving free space
// on the disk; an entry whose fetch failed waits before it is tried again, and
// each kind of failure of an entry is told once.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "core/api/http.h"
#include "core/cache/cache.h"
#include "core/engine/engine.h"
#include "core/words/words.h"

namespace velkor::engine {

using base::Context;
using base::Error;
using base::Result;

struct Engine::pinJob {
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  base::Chan<char> done{1};  // closed when the job has ended
};

namespace {

// A failure that says nothing about the entry itself: the next try may work.
bool network(const Error& err) {
  return api::IsKind(err, api::KindUnreachable) || base::Is(err, base::ErrDeadlineExceeded) ||
         api::IsTimeout(err);
}

// The kind under which a failure is told once per entry.
std::string toldKind(const Error& err) {
  if (auto e = base::As<api::Error>(err)) return fmt::format("api:{}", static_cast<int>(e->Kind));
  return "other";
}

// How far pinnedBy climbs before it gives up (a loop in a broken index).
constexpr int kPinnedDepth = 1000;

}  // namespace

void Engine::forgetDelays() {
  {
    std::lock_guard lk(pinMu_);
    pinRetry_.clear();
  }
  kickPins();
}

void Engine::kickPins() {
  if (!cache_) return;
  if (!idx_->AnyPinned()) {
    std::lock_guard lk(pinMu_);
    pinRetry_.clear();
    pinTold_.clear();
    return;
  }
  std::lock_guard lk(pinMu_);
  if (pinClosed_) return;
  if (pinRunning_) {
    pinAgain_ = true;
    return;
  }
  pinRunning_ = true;
  pinWG_.Go([this] { pinLoop(); });
}

void Engine::pinLoop() {
  for (;;) {
    auto [ctx, cancel] = base::WithCancel(pinCtx_);
    {
      // The end of the loop's run ends the pass too.
      base::Registration link;
      {
        std::lock_guard lk(pinMu_);
        if (runCtx_) link = runCtx_->OnDone([cancel] { cancel(); });
      }
      pinPass(ctx);
    }
    cancel();
    std::lock_guard lk(pinMu_);
    if (!pinAgain_ || pinClosed_) {
      pinRunning_ = false;
      return;
    }
    pinAgain_ = false;
  }
}

void Engine::pinPass(const Context& ctx) {
  if (ctx.Done()) return;
  auto files = idx_->PinnedFiles(true);
  if (!files) return fail(files.error());
  std::stable_sort(files->begin(), files->end(),
                   [](const index::Placed& a, const index::Placed& b) { return a.Entry.Size < b.Entry.Size; });
  forgetUnpinnedFailures(*files);

  base::Chan<char> slots(kPinSlots);  // a value per running job
  std::mutex reservedMu;
  int64_t reserved = 0;  // bytes promised to running jobs
  bool shortOfSpace = false;
  {
    base::Group jobs;  // waited for before the pass ends, whichever way it ends
    for (const index::Placed& row : *files) {
      if (ctx.Done()) break;
      const std::string& id = row.Entry.ID;
      const std::string version = base::AsciiLower(row.Entry.SHA256.value_or(""));
      if (row.Content == index::kContentLocal || version.empty() || row.Parent == index::kHidden ||
          (opts_.IsPending && opts_.IsPending(id))) {
        continue;
      }
      if (delayed(id, version)) continue;
      if (slots.Send(ctx, 0)) break;
      if (opts_.FreeSpace) {
        auto free = opts_.FreeSpace(cache_->Dir());
        if (!free) {
          slots.TryRecv();
          fail(base::Errorf("Не удалось узнать свободное место на диске: {}", free.error()));
          break;
        }
        int64_t available = static_cast<int64_t>(std::min<uint64_t>(*free, uint64_t{1} << 62));
        {
          std::lock_guard lk(reservedMu);
          available -= reserved;
        }
        available -= kPinSpareBytes;
        if (row.Entry.Size > available) {
          slots.TryRecv();
          noSpace(available, row);
          shortOfSpace = true;
          break;
        }
      }
      auto job = startPinJob(ctx, id);
      if (!job) {
        slots.TryRecv();
        continue;
      }
      const int64_t size = row.Entry.Size;
      {
        std::lock_guard lk(reservedMu);
        reserved += size;
      }
      jobs.Go([this, job, id, version, size, &reservedMu, &reserved, &slots] {
        runPinJob(job, id, version);
        {
          std::lock_guard lk(reservedMu);
          reserved -= size;
        }
        slots.TryRecv();
      });
    }
    jobs.Wait();
  }
  if (!shortOfSpace && !ctx.Done()) {
    std::lock_guard lk(pinMu_);
    pinShortOf_.clear();
  }
}

std::shared_ptr<Engine::pinJob> Engine::startPinJob(const Context& ctx, const std::string& id) {
  std::lock_guard lk(pinMu_);
  if (pinJobs_.contains(id)) return nullptr;
  // A failed check lets the job start: the fetch itself tells what is wrong.
  if (auto pinned = pinnedBy(id); pinned && !*pinned) return nullptr;
  auto job = std::make_shared<pinJob>();
  auto [jctx, cancel] = base::WithCancel(ctx);
  job->ctx = jctx;
  job->cancel = cancel;
  pinJobs_[id] = job;
  return job;
}

Result<bool> Engine::pinnedBy(const std::string& id) {
  std::string at = id;
  for (int i = 0; i < kPinnedDepth; ++i) {
    auto row = idx_->Placed(at);
    if (!row) return base::Fail(row.error());
    if (!*row || (*row)->Entry.DeletedAt) return false;
    if ((*row)->Pinned) return true;
    const std::string& parent = (*row)->Parent;
    if (parent.empty() || parent == index::kTrash) return false;
    at = parent;
  }
  return false;
}

void Engine::runPinJob(const std::shared_ptr<pinJob>& job, const std::string& id, const std::string& version) {
  auto r = Fetch(job->ctx, id, nullptr);
  if (job->ctx.Done()) {
    // Cancelled: the abandoned download ends before the job does.
    settle(Context::Background(), id);
  } else {
    pinResult(id, version, r ? Error{} : r.error());
  }
  {
    std::lock_guard lk(pinMu_);
    if (auto it = pinJobs_.find(id); it != pinJobs_.end() && it->second == job) pinJobs_.erase(it);
  }
  job->cancel();
  job->done.Close();
}

void Engine::pinResult(const std::string& id, const std::string& version, const Error& err) {
  bool tell = false;
  {
    std::lock_guard lk(pinMu_);
    if (!err) {
      pinRetry_.erase(id);
      pinTold_.erase(id);
      return;
    }
    pinDelay& d = pinRetry_[id];
    if (d.sha != version) d = pinDelay{.sha = version};
    d.wait = network(err) ? kPinRetryMin : std::clamp(d.wait * 2, kPinRetryMin, kPinRetryMax);
    d.next = opts_.Now->Now() + d.wait;
    tell = pinTold_[id].insert(toldKind(err)).second;
  }
  if (tell) fail(err);
}

bool Engine::delayed(const std::string& id, const std::string& version) {
  std::lock_guard lk(pinMu_);
  auto it = pinRetry_.find(id);
  if (it == pinRetry_.end()) return false;
  if (it->second.sha != version) {
    pinRetry_.erase(it);
    return false;
  }
  return opts_.Now->Now() < it->second.next;
}

void Engine::noSpace(int64_t available, const index::Placed& row) {
  {
    std::lock_guard lk(pinMu_);
    bool again = pinShortOf_ == row.Entry.ID;
    pinShortOf_ = row.Entry.ID;
    if (again || !opts_.Notify) return;
  }
  opts_.Notify("Не хватает места на диске",
               fmt::format("Отмеченное «{}» не скачано: нужно {}, свободно {}", row.LocalName,
                           words::Size(row.Entry.Size), words::Size(std::max<int64_t>(available, 0))));
}

void Engine::forgetUnpinnedFailures(const std::vector<index::Placed>& pinned) {
  std::set<std::string> ids;
  for (const auto& row : pinned) ids.insert(row.Entry.ID);
  std::lock_guard lk(pinMu_);
  std::erase_if(pinRetry_, [&](const auto& kv) { return !ids.contains(kv.first); });
  std::erase_if(pinTold_, [&](const auto& kv) { return !ids.contains(kv.first); });
}

void Engine::cancelPinJobs(const std::function<bool(std::string_view)>& filter, bool wait) {
  std::vector<std::shared_ptr<pinJob>> cancelled;
  {
    std::lock_guard lk(pinMu_);
    for (const auto& [id, job] : pinJobs_) {
      if (filter && !filter(id)) continue;
      job->cancel();
      cancelled.push_back(job);
    }
  }
  if (!wait) return;
  for (const auto& job : cancelled) job->done.Recv(Context::Background());
}

}  // namespace velkor::engine
