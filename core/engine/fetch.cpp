// Content fetching: one download per entry at a time, shared by every caller
// that waits for it and cancelled when the last one leaves; the content lands in
// the cache by version, through the entry's partial file, which a failed
// download keeps so that the next fetch of the same version continues it.
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "core/api/localfile.h"
#include "core/cache/cache.h"
#include "core/engine/engine.h"

namespace velkor::engine {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

// Shared by the task and its waiting callers. The task writes path and err under fetchMu_ before
// it closes done, so a caller that has seen the close reads them without the lock.
struct Engine::fetchCall {
  base::Chan<char> done{1};  // closed when the fetch has ended
  std::string path;
  Error err;
  std::string sha;  // the version being fetched, once known
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  bool cancelled = false;  // the last waiting caller left
  int waiters = 0;
  // Keyed by a number from next, so a caller that leaves removes its own callback and no other.
  std::map<int, api::ProgressFn> watchers;
  int next = 0;
};

// What openPartial hands to fetch: resume says that the file already holds bytes of the wanted
// version, to be continued rather than started at zero.
struct Engine::opened {
  std::unique_ptr<api::File> file;
  bool resume = false;
};

namespace {

// Removes a file; one that is not there is no failure.
Error removeFile(const std::string& path) {
  if (Error err = base::RemoveFile(path)) return base::Errorf("файл {} не удалён: {}", base::Quote(path), err);
  return {};
}

// The value of a caught failure, as text.
std::string describe(const std::exception_ptr& p) {
  try {
    // An exception_ptr gives no access to its value except by rethrowing it.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестное исключение";
  }
}

}  // namespace

// Joins the running fetch of the entry or starts one, then blocks until it ends or the caller's
// own context does.
Result<std::string> Engine::Fetch(const Context& ctx, std::string_view idView, api::ProgressFn progress) {
  if (!cache_) return Fail(ErrNoCache);
  const std::string id(idView);
  std::shared_ptr<fetchCall> call;
  int watcher = -1;
  for (;;) {
    std::unique_lock lk(fetchMu_);
    auto it = fetches_.find(id);
    if (it != fetches_.end() && it->second->cancelled) {
      // Abandoned but still running: a new download waits until it has ended.
      auto old = it->second;
      // Unlocked before the wait: runFetch needs fetchMu_ to store its result and leave the map,
      // so holding it here would block both for good.
      lk.unlock();
      if (auto r = old->done.Recv(ctx); !r && !base::Is(r.error(), base::ErrClosed)) return Fail(r.error());
      continue;
    }
    if (it != fetches_.end()) {
      call = it->second;
    } else {
      call = std::make_shared<fetchCall>();
      // Not derived from ctx: the caller that starts the download may leave while others still
      // wait for it.
      auto [fctx, cancel] = base::WithCancel(Context::Background());
      call->ctx = fctx;
      call->cancel = cancel;
      fetches_[id] = call;
      fetchWG_.Go([this, call, id] { runFetch(call, id); });
    }
    // Counted under the same lock as the lookup, so the last waiter cannot cancel the fetch
    // between finding it and joining it.
    call->waiters++;
    if (progress) {
      watcher = call->next++;
      call->watchers[watcher] = std::move(progress);
    }
    break;
  }

  // The task sends nothing on done, it just closes it: ErrClosed means the fetch has ended,
  // another error that this caller stopped waiting.
  auto r = call->done.Recv(ctx);
  {
    std::lock_guard lk(fetchMu_);
    if (watcher >= 0) call->watchers.erase(watcher);
    // With two callers the count goes 2, 1, 0, and the second to leave cancels. After a finished
    // fetch this changes nothing, since the call has already left the map.
    if (--call->waiters == 0) {
      call->cancelled = true;
      call->cancel();
    }
  }
  if (!r && !base::Is(r.error(), base::ErrClosed)) return Fail(r.error());
  if (call->err) return Fail(call->err);
  return call->path;
}

// Counts 0 when no fetch of the entry is in the map, which includes one that has ended while its
// callers are still waking.
int Engine::fetchWaiters(const std::string& id) {
  std::lock_guard lk(fetchMu_);
  auto it = fetches_.find(id);
  return it == fetches_.end() ? 0 : it->second->waiters;
}

// The task's body. It catches whatever fetch throws, because an exception that escaped would leave
// done open and the callers waiting.
void Engine::runFetch(const std::shared_ptr<fetchCall>& call, const std::string& id) {
  auto onVersion = [&](const std::string& sha) {
    std::lock_guard lk(fetchMu_);
    call->sha = sha;
  };
  auto onProgress = [&](int64_t n) {
    // Copied under the lock and called without it, so a slow callback does not hold up callers
    // that join or leave.
    std::vector<api::ProgressFn> watchers;
    {
      std::lock_guard lk(fetchMu_);
      for (const auto& [_, w] : call->watchers) watchers.push_back(w);
    }
    for (const auto& w : watchers) w(n);
  };
  Result<std::string> r;
  try {
    r = fetch(call->ctx, id, onVersion, onProgress);
  } catch (...) {
    auto caught = std::current_exception();
    if (opts_.Recovered) {
      try {
        // An exception from the callback itself is dropped, so the waiters still get the first
        // failure.
        opts_.Recovered(caught);
      } catch (...) {
      }
    }
    r = Fail(base::Errorf("Внутренняя ошибка при скачивании файла: {}", describe(caught)));
  }
  {
    std::lock_guard lk(fetchMu_);
    if (r) {
      call->path = *r;
    } else {
      call->err = r.error();
    }
    // Erased before done is closed: a caller that waited for an abandoned fetch finds it gone when
    // it looks again.
    if (auto it = fetches_.find(id); it != fetches_.end() && it->second == call) fetches_.erase(it);
  }
  // Told before the waiters wake: a caller that returns from Fetch may free what
  // the callback touches.
  if (r && opts_.OnDownloaded) opts_.OnDownloaded(id);
  call->cancel();
  call->done.Close();
}

Result<std::string> Engine::fetch(const Context& ctx, const std::string& id,
                                  const std::function<void(const std::string&)>& onVersion,
                                  const api::ProgressFn& progress) {
  auto row = idx_->Placed(id);
  if (!row) return Fail(row.error());
  if (!*row) return Fail(api::Error{.Kind = api::KindNotFound, .Status = 404, .Message = "Элемент не найден"}.Err());
  const api::Entry& entry = (*row)->Entry;
  if (entry.IsFolder()) return Fail(ErrFolder);
  // Lower case from here on, as the cache path, the partial record and the comparison with the
  // downloaded hash all use this text.
  const std::string version = base::AsciiLower(entry.SHA256.value_or(""));
  onVersion(version);
  const std::string path = cache_->Path(version);
  if (path.empty()) return Fail(ErrNoVersion);
  const std::string partial = cache_->PartialPath(id);
  if (partial.empty()) return Fail(ErrBadEntryID);

  // Content already in the cache ends the fetch here, before downloads_ is raised.
  if (auto got = adopt(id, version, path)) return *got;
  auto open = openPartial(id, version, partial);
  if (!open) return Fail(open.error());

  downloads_++;
  const api::DownloadTarget target{id, entry.Size, entry.SHA256, entry.DeletedAt.has_value()};
  try {
    auto got = api::DownloadPart(*client_, ctx, *open->file, open->resume, version, progress, target);
    open->file.reset();  // closed before the file is moved or looked at
    // The bytes received belong to a version the index does not know yet. File and record both go,
    // so the next fetch starts at zero.
    if (got && *got != version) {
      Error changed = api::Error{.Kind = api::KindContentChanged, .CurrentSHA256 = *got}.Err();
      return Fail(base::Join({changed, removeFile(partial), idx_->SetPartialVersion(id, "")}));
    }
    if (got) {
      // If a step after Commit fails, the cached file stays, and the next Fetch repeats the
      // remaining steps through adopt.
      Error err = cache_->Commit(id, version);
      if (!err) err = idx_->SetPartialVersion(id, "");
      if (!err) err = markContent(id, version, index::kContentLocal);
      if (err) return Fail(err);
      return path;
    }
    return Fail(base::Join({got.error(), keepPartial(id, partial, version)}));
  } catch (...) {
    // The stack has not released the file yet, so it is closed here before keepPartial measures or
    // removes it. The exception then goes on to runFetch.
    open->file.reset();
    keepPartial(id, partial, version);
    throw;
  }
}

// Returns nullopt when the cache lacks the version and a download is needed. Otherwise it clears
// the leftovers of a partial download and marks the row local.
std::optional<Result<std::string>> Engine::adopt(const std::string& id, const std::string& version,
                                                 const std::string& path) {
  std::lock_guard lk(stateMu_);
  if (!base::RegularSize(path)) return std::nullopt;
  Error err = base::Join({removeFile(cache_->PartialPath(id)), idx_->SetPartialVersion(id, ""),
                          markContentLocked(id, version, index::kContentLocal)});
  if (err) return Fail(err);
  return path;
}

Result<Engine::opened> Engine::openPartial(const std::string& id, const std::string& version,
                                           const std::string& partial) {
  std::lock_guard lk(stateMu_);
  auto recorded = idx_->PartialVersion(id);
  if (!recorded) return Fail(recorded.error());
  opened out;
  auto size = base::RegularSize(partial);
  // All three must hold: 70000 bytes recorded for another version, or an empty file for this one,
  // lead to a fresh start.
  out.resume = *recorded == version && size && *size > 0;
  if (!out.resume) {
    if (Error err = idx_->SetPartialVersion(id, version)) return Fail(err);
    // A fresh file: whatever stood at the name (an old partial, or something
    // that is not a file) goes first, so the download never writes through it.
    if (Error err = removeFile(partial)) return Fail(err);
    if (Error err = cache::MakeDirs(base::PathText(base::FsPath(partial).parent_path()))) return Fail(err);
  }
  auto f = api::OpenFile(partial, true);
  if (!f) return Fail(f.error());
  out.file = std::move(*f);
  return out;
}

// Leaves the recorded version in place when there are bytes to continue from; an empty or absent
// file loses its record too. The file must be closed by then.
Error Engine::keepPartial(const std::string& id, const std::string& partial, const std::string& version) {
  if (auto size = base::RegularSize(partial); size && *size > 0) return markContent(id, version, index::kContentPartial);
  return base::Join({removeFile(partial), idx_->SetPartialVersion(id, "")});
}

Error Engine::markContent(const std::string& id, const std::string& version, std::string_view state) {
  std::lock_guard lk(stateMu_);
  return markContentLocked(id, version, state);
}

// Needs stateMu_ held and a lower-case version. A row that has gone, or names another version
// since the download began, is left alone without an error.
Error Engine::markContentLocked(const std::string& id, const std::string& version, std::string_view state) {
  auto row = idx_->Placed(id);
  if (!row) return row.error();
  if (!*row || base::AsciiLower((*row)->Entry.SHA256.value_or("")) != version || (*row)->Content == state) {
    return {};
  }
  return idx_->SetContent(id, state, version);
}

// Waits out abandoned fetches of the entry; one that still has waiters is not waited for. It looks
// again after each wait, as a new fetch may have been started and abandoned meanwhile.
Error Engine::settle(const Context& ctx, const std::string& id) {
  for (;;) {
    std::shared_ptr<fetchCall> call;
    {
      std::lock_guard lk(fetchMu_);
      auto it = fetches_.find(id);
      if (it == fetches_.end() || !it->second->cancelled) return {};
      call = it->second;
    }
    if (auto r = call->done.Recv(ctx); !r && !base::Is(r.error(), base::ErrClosed)) return r.error();
  }
}

// Removes files but not their recorded versions. A failed removal goes to fail and the remaining
// ids are still handled.
void Engine::dropPartials(const std::vector<std::string>& ids) {
  if (!cache_) return;
  for (const auto& id : ids) {
    std::string partial = cache_->PartialPath(id);
    if (!partial.empty()) fail(removeFile(partial));
  }
}

}  // namespace velkor::engine
