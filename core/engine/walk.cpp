// The full walk: the whole server tree into the index, listed by up to
// WalkParallel workers, one page per transaction, resumable from the walk steps
// the index keeps; then the catch-up with the feed and the finish.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "core/engine/engine.h"

namespace velkor::engine {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// A folder that the server no longer shows, or no longer shows to this user.
bool goneOrClosed(const Error& err) {
  return api::IsKind(err, api::KindNotFound) || api::IsKind(err, api::KindForbidden);
}

}  // namespace

Error Engine::Walk(const Context& ctx) {
  std::unique_lock lk(mu_);
  Error err = walk(ctx);
  unlockAndTell(lk);
  kickPins();
  return err;
}

void Engine::unlockAndTell(std::unique_lock<std::mutex>& lk) {
  auto done = std::exchange(finished_, {});
  lk.unlock();
  if (!opts_.OnWalkDone) return;
  for (const auto& w : done) opts_.OnWalkDone(w.first, w.deleted);
}

Error Engine::walk(const Context& ctx) {
  walks_++;
  struct ClearFirst {
    std::atomic<bool>& first;
    ~ClearFirst() { first = false; }
  } clearFirst{firstWalk_};

  auto open = idx_->WalkOpen();
  if (!open) return open.error();
  auto cursor = idx_->FeedCursor();
  if (!cursor) return cursor.error();
  const bool resuming = *open && !cursor->empty();
  if (resuming) {
    auto first = idx_->State("walk_first");
    if (!first) return first.error();
    firstWalk_ = *first == "1";
  } else {
    auto empty = idx_->Empty();
    if (!empty) return empty.error();
    firstWalk_ = *empty;
    if (Error err = idx_->SetState("walk_first", *empty ? "1" : "")) return err;
    if (cursor->empty()) {
      if (Error err = startFeed(ctx)) return err;
    }
    if (Error err = idx_->BeginWalk()) return err;
  }

  // Every other folder step comes from the top listing, so it runs alone.
  auto head = idx_->WalkHead();
  if (!head) return head.error();
  if (*head && (*head)->Place.empty()) {
    if (Error err = walkPlace(ctx, **head, {})) return err;
    if (Error err = sweepClosedReceived(ctx)) return err;
  } else if (resuming && *head) {
    if (Error err = sweepClosedReceived(ctx)) return err;
  }
  if (Error err = walkPlaces(ctx)) return err;
  if (Error err = catchUp(ctx)) return err;

  index::ChangesResult done;
  {
    std::lock_guard st(stateMu_);
    auto r = idx_->FinishWalkChanges();
    if (!r) return r.error();
    done = std::move(*r);
  }
  dropPartials(done.Deleted);
  const int deleted = static_cast<int>(done.Deleted.size());
  if (deleted > 0) report(std::move(done));
  if (Error err = idx_->SetState("walk_first", "")) fail(err);
  finished_.push_back({firstWalk_.load(), deleted});
  return {};
}

Error Engine::rewalk(const Context& ctx) {
  if (Error err = idx_->SetFeedCursor("")) return err;
  return walk(ctx);
}

Error Engine::startFeed(const Context& ctx) {
  auto start = client_->ChangesStart(ctx);
  if (!start) return start.error();
  // Without a cursor every later read would walk the whole tree again.
  if (start->Cursor.empty()) {
    return api::BadResponse(200, Error::New("в начале ленты изменений нет курсора")).Err();
  }
  if (Error err = idx_->SetTagKey(start->TagKey)) return err;
  return idx_->SetFeedCursor(start->Cursor);
}

Error Engine::walkPlaces(const Context& ctx) {
  const size_t workers = static_cast<size_t>(std::max(1, opts_.WalkParallel));
  auto [wctx, cancel] = base::WithCancel(ctx);

  // What the workers hand back: their outcomes, and a wake-up when they queued
  // new folder steps (several collapse into one).
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<int64_t, Error>> outcomes;
    bool woken = false;
  } box;
  auto wake = [&box] {
    std::lock_guard lk(box.mu);
    box.woken = true;
    box.cv.notify_all();
  };

  std::vector<int64_t> inFlight;
  Error recorded;
  base::Group tasks;  // joined before box goes away
  for (;;) {
    while (!recorded && inFlight.size() < workers) {
      if (ctx.Done()) {
        recorded = ctx.Err();
        break;
      }
      auto next = idx_->WalkNext(inFlight);
      if (!next) {
        recorded = next.error();
        break;
      }
      if (!*next) break;
      inFlight.push_back((*next)->Position);
      tasks.Go([this, &box, wctx = wctx, step = **next, wake] {
        Error err = walkPlace(wctx, step, wake);
        std::lock_guard lk(box.mu);
        box.outcomes.emplace_back(step.Position, std::move(err));
        box.cv.notify_all();
      });
    }
    if (recorded) cancel();
    if (inFlight.empty()) break;

    std::unique_lock lk(box.mu);
    box.cv.wait(lk, [&] { return !box.outcomes.empty() || box.woken; });
    box.woken = false;
    while (!box.outcomes.empty()) {
      auto [position, err] = std::move(box.outcomes.front());
      box.outcomes.pop_front();
      std::erase(inFlight, position);
      if (err && !recorded) recorded = std::move(err);
    }
  }
  cancel();
  tasks.Wait();
  if (recorded) return ctx.Done() ? ctx.Err() : recorded;
  return {};
}

Error Engine::walkPlace(const Context& ctx, const index::WalkStep& step, const std::function<void()>& wake) {
  std::set<std::string> seen{step.Cursor};
  index::WalkStep at = step;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto next = walkStep(ctx, at, seen, wake);
    if (!next) return next.error();
    if (next->empty()) return {};
    at.Cursor = std::move(*next);
  }
}

Result<std::string> Engine::walkStep(const Context& ctx, const index::WalkStep& step,
                                     std::set<std::string>& seen, const std::function<void()>& wake) {
  if (step.Place == index::kTrash) {
    // The trash is always listed whole; a stored cursor is not used.
    auto all = client_->TrashAll(ctx, api::kListLimit);
    if (!all) return Fail(all.error());
    index::ChangesResult r;
    {
      std::lock_guard st(stateMu_);
      auto res = idx_->AcceptTrashChanges(*all);
      if (!res) return Fail(res.error());
      r = std::move(*res);
    }
    if (!r.Updated.empty()) report(std::move(r));
    if (Error err = idx_->AdvanceWalk(step, "", {})) return Fail(err);
    return std::string();
  }

  std::optional<std::string> parent;
  if (!step.Place.empty()) parent = step.Place;
  auto page = client_->ListPage(ctx, parent, step.Cursor, api::kListLimit);
  if (!page) {
    if (parent && goneOrClosed(page.error())) {
      if (Error err = idx_->AdvanceWalk(step, "", {})) return Fail(err);
      return std::string();
    }
    return Fail(page.error());
  }
  noteMended(page->Mended, page->Skipped);
  // A bad next cursor fails the step before anything of the page is stored.
  auto next = api::NextCursor(*page, seen);
  if (!next) return Fail(next.error());

  // Made ready outside the locks, beside the other workers' storing.
  const index::WalkPage prepared = idx_->PrepareWalkPage(page->Entries);
  index::ChangesResult r;
  {
    // The page's rows and the step's advance commit together: one commit a
    // page, and the index lock taken once, where a second transaction for the
    // advance waited behind the other workers' pages.
    std::lock_guard st(stateMu_);
    auto res = idx_->AcceptWalkPage(prepared, step, *next);
    if (!res) return Fail(res.error());
    r = std::move(*res);
  }
  const bool queued = std::any_of(r.Updated.begin(), r.Updated.end(),
                                  [](const index::Placed& p) { return p.Entry.IsFolder(); });
  if (!r.Updated.empty()) report(std::move(r));
  if (queued && wake) wake();
  return next;
}

Error Engine::sweepClosedReceived(const Context& ctx) {
  std::vector<std::string> unseen;
  {
    std::lock_guard st(stateMu_);
    auto u = idx_->UnseenReceivedRoots();
    if (!u) return u.error();
    unseen = std::move(*u);
  }
  std::vector<std::string> closed;
  for (const auto& id : unseen) {
    auto props = client_->Properties(ctx, id);
    if (ctx.Done()) return ctx.Err();
    // Any other answer, a failure included, keeps the row until the finish.
    if (!props && goneOrClosed(props.error())) closed.push_back(id);
  }
  if (closed.empty()) return {};
  index::ChangesResult r;
  {
    std::lock_guard st(stateMu_);
    auto res = idx_->SweepReceivedRootsChanges(closed);
    if (!res) return res.error();
    r = std::move(*res);
  }
  dropPartials(r.Deleted);
  if (!r.Deleted.empty()) report(std::move(r));
  return {};
}

}  // namespace velkor::engine
