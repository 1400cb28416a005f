// Reading the change feed from the stored cursor: each page applied in one
// transaction, reported, its queued folders listed, and only then its cursor
// stored, so that a read that stops in between does the page again.
#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <variant>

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

// The reports of a read's pages and the stores of their cursors, in the order
// the read made them, on a thread of its own: the disk work of one page (the
// owner's, and most of a page's time) goes on while the read applies the next
// page to the index, which only ever runs one page ahead of the disk. A
// page's cursor is stored after its own reports and those of its listings, as
// before, so a read that stops anywhere does again every page whose disk work
// may not have been done. The thread starts with the first report; until then
// (a read that brings nothing) cursors are stored at once, as before.
class Engine::feedTail {
 public:
  explicit feedTail(Engine& e) : e_(e) { e_.tail_ = this; }
  ~feedTail() { (void)Close(false); }
  feedTail(const feedTail&) = delete;
  feedTail& operator=(const feedTail&) = delete;

  void Report(index::ChangesResult r) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.emplace_back(std::move(r));
    cv_.notify_all();
  }

  // Stores the cursor once everything queued before it is done.
  Error Cursor(std::string cursor) {
    std::unique_lock lk(mu_);
    if (!thread_.joinable()) {
      lk.unlock();
      return e_.idx_->SetFeedCursor(cursor);
    }
    if (failed_) return failed_;
    jobs_.emplace_back(std::move(cursor));
    ++cursors_;
    cv_.notify_all();
    return {};
  }

  // Waits until at most `ahead` stores of cursors are still queued; the failure
  // of a store, if one failed.
  Error Wait(int ahead) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || cursors_ <= ahead; });
    return failed_;
  }

  // Does what is queued, then ends; a store's failure, if any. A failure the
  // owner's report raised goes on to the read's caller, as when it reported itself.
  Error Close(bool rethrow = true) {
    e_.tail_ = nullptr;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (auto thrown = std::exchange(thrown_, nullptr); thrown && rethrow) std::rethrow_exception(thrown);
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  void run() {
    for (;;) {
      std::variant<index::ChangesResult, std::string> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Error failed;
      if (auto* r = std::get_if<index::ChangesResult>(&job)) {
        // A page applied to the index has its disk work done even after a
        // failure: only the cursors stop.
        if (!thrown_) {
          try {
            e_.tell(*r);
          } catch (...) {
            thrown_ = std::current_exception();
          }
        }
      } else {
        bool skip;
        {
          std::lock_guard lk(mu_);
          skip = failed_ || thrown_;
        }
        if (!skip) failed = e_.idx_->SetFeedCursor(std::get<std::string>(job));
      }
      std::lock_guard lk(mu_);
      if (std::holds_alternative<std::string>(job)) --cursors_;
      if (thrown_ && !failed_) failed_ = Error::New("изменения с сервера не легли на диск");
      if (failed && !failed_) failed_ = failed;
      cv_.notify_all();
    }
  }

  Engine& e_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<index::ChangesResult, std::string>> jobs_;
  int cursors_ = 0;
  Error failed_;
  std::exception_ptr thrown_;  // written by the thread only
  bool closing_ = false;
  std::thread thread_;
};

bool Engine::handOn(index::ChangesResult& result) {
  feedTail* t = tail_.load();
  if (!t) return false;
  t->Report(std::move(result));
  return true;
}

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
  // taken only when the read has come to the cursor it was asked with. A page
  // not taken is waited for (cancelled) before the read returns.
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
  auto cursor = idx_->FeedCursor();
  if (!cursor) return Fail(cursor.error());
  feedTail tail(*this);
  auto pages = [&]() -> Result<bool> {
    for (bool more = true; more;) {
      // The disk work of the page before the last one is done; a stop while
      // it was waited for ends the read before the next page.
      if (Error err = tail.Wait(1)) return Fail(err);
      if (ctx.Done()) return Fail(ctx.Err());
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
      if (Error err = tail.Cursor(page->Cursor)) return Fail(err);
      *cursor = page->Cursor;
      more = page->More;
    }
    return changed;
  };
  auto read = pages();
  Error closed = tail.Close();
  if (read && closed) return Fail(closed);
  return read;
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
