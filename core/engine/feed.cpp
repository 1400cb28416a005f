// Reading the change feed from the stored cursor: each page applied in one
// transaction, reported, its queued folders listed, and only then its cursor
// stored, so that a read that stops in between does the page again.
#include <fmt/format.h>

#include <future>
#include <optional>

#include "core/engine/engine.h"

namespace velkor::engine {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// The walk's catch-up with the feed runs at most this many passes.
constexpr int kCatchUpPasses = 5;

}  // namespace

Error Engine::ReadFeed(const Context& ctx) {
  std::unique_lock lk(mu_);
  Error err = readFeed(ctx);
  unlockAndTell(lk);
  kickPins();
  return err;
}

Error Engine::readFeed(const Context& ctx) {
  feedReads_++;
  if (Error err = walkIfNeeded(ctx)) return err;
  bool rewalked = false;
  for (;;) {
    auto pages = feedPages(ctx);
    if (pages) return {};
    if (rewalked || !api::IsKind(pages.error(), api::KindCursorExpired)) return pages.error();
    // The server no longer knows the cursor: one new walk with a fresh feed start.
    rewalked = true;
    if (Error err = rewalk(ctx)) return err;
  }
}

Error Engine::walkIfNeeded(const Context& ctx) {
  auto completed = idx_->WalkCompleted();
  if (!completed) return completed.error();
  auto open = idx_->WalkOpen();
  if (!open) return open.error();
  auto cursor = idx_->FeedCursor();
  if (!cursor) return cursor.error();
  if (*completed && !*open && !cursor->empty()) return {};
  return walk(ctx);
}

// The folders a page just applied and reported queued.
Error Engine::feedPlaces(const Context& ctx) {
  feedListing_ = true;
  Error err = walkPlaces(ctx);
  feedListing_ = false;
  return err;
}

Result<bool> Engine::feedPages(const Context& ctx) {
  // Folders left queued by a page whose read stopped before its cursor was stored.
  if (Error err = walkPlaces(ctx)) return Fail(err);
  bool changed = false;
  // The next page is asked for while this one is applied and reported: the
  // service answers a cursor the same whatever the index holds, and the page is
  // taken only when the stored cursor is still the one it was asked with. A
  // page not taken is waited for (cancelled) before the read returns.
  struct Ahead {
    std::string cursor;
    std::future<Result<api::ChangesPage>> page;
    std::optional<base::CancelFunc> cancel;
    ~Ahead() { drop(); }
    void drop() {
      if (cancel) (*cancel)();
      if (page.valid()) page.wait();
      page = {};
      cancel.reset();
    }
  } ahead;
  for (bool more = true; more;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto cursor = idx_->FeedCursor();
    if (!cursor) return Fail(cursor.error());
    std::optional<Result<api::ChangesPage>> taken;
    if (ahead.page.valid() && ahead.cursor == *cursor) taken.emplace(ahead.page.get());
    ahead.drop();
    auto page = taken ? std::move(*taken) : client_->Changes(ctx, *cursor, api::kChangesLimit);
    if (!page) return Fail(page.error());
    if (page->More) {
      auto [actx, cancel] = base::WithCancel(ctx);
      ahead.cursor = page->Cursor;
      ahead.cancel.emplace(std::move(cancel));
      ahead.page = std::async(std::launch::async, [this, actx, next = page->Cursor] {
        return client_->Changes(actx, next, api::kChangesLimit);
      });
    }
    noteMended(page->Mended, page->Skipped);
    index::ChangesResult r;
    {
      std::lock_guard st(stateMu_);
      auto res = idx_->Apply(*page);
      if (!res) return Fail(res.error());
      r = std::move(*res);
    }
    dropPartials(r.Deleted);
    if (!r.Updated.empty() || !r.Deleted.empty()) {
      changed = true;
      report(std::move(r));
    }
    if (Error err = feedPlaces(ctx)) return Fail(err);
    if (Error err = idx_->SetFeedCursor(page->Cursor)) return Fail(err);
    more = page->More;
  }
  return changed;
}

void Engine::noteMended(int mended, int skipped) {
  if (mended == 0 || !opts_.Log) return;
  std::lock_guard lk(mendedMu_);
  mendedSince_ += mended;
  skippedSince_ += skipped;
  base::Time now = opts_.Now->Now();
  if (mendedLogged_ && now - *mendedLogged_ < std::chrono::minutes(1)) return;
  mendedLogged_ = now;
  opts_.Log(fmt::format("В ответах сервера имена не в UTF-8: исправлено строк {}, пропущено записей {}",
                        std::exchange(mendedSince_, 0), std::exchange(skippedSince_, 0)));
}

Error Engine::catchUp(const Context& ctx) {
  for (int pass = 0; pass < kCatchUpPasses; ++pass) {
    auto changed = feedPages(ctx);
    if (!changed) {
      // The next feed read meets the expiry again and walks anew.
      if (api::IsKind(changed.error(), api::KindCursorExpired)) return {};
      return changed.error();
    }
    if (!*changed) return {};
  }
  return {};
}

}  // namespace velkor::engine
