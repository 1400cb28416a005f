// The full walk: the whole server tree into the index, listed by up to
// WalkParallel workers and stored by one writer, each page committed with its
// step's advance, resumable from the walk steps the index keeps; then the
// catch-up with the feed and the finish.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <tuple>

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
    if (Error err = walkPlaces(ctx, &**head)) return err;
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

// The walk's one writer: stores the pages the workers listed, in the order
// they were queued, while the workers go on listing (they waited for the index
// lock in turn, and a worker that waits lists nothing). Each page's rows commit
// together with its step's advance, as before: pages next to each other in the
// queue share a transaction up to the rows of one full feed page, so no
// transaction holds the index lock longer than a feed page's does, and a crash
// keeps every page of it or none. Fewer, larger commits write each index page
// touched by scattered ids (the id and tag indexes) to the log fewer times:
// at one listing page's rows a commit, the log writes and their checkpoints
// were most of the storing. A stop still stores what is queued;
// after a failed store the queue is dropped, and the next walk lists those
// pages again, as pages never listed.
struct Engine::walkWriter {
  // Told on the writer's thread after each commit, with no lock held: the
  // results of its pages in order.
  using Committed = std::function<void(std::vector<index::ChangesResult>)>;

  walkWriter(Engine& e, size_t room, Committed committed) : e_(e), room_(room), committed_(std::move(committed)) {}
  ~walkWriter() { (void)Close(); }
  walkWriter(const walkWriter&) = delete;
  walkWriter& operator=(const walkWriter&) = delete;

  // Queues a listed page (none for a step that ends without one) to move step
  // on to next; waits while the queue is full. Its number, or the writer's failure.
  Result<uint64_t> Push(std::vector<api::Entry> entries, const index::WalkStep& step, std::string next) {
    auto job = std::make_unique<Job>();
    job->entries = std::move(entries);
    // Made ready here, outside the locks and beside the other workers' listing.
    job->page = e_.idx_->PrepareWalkPage(job->entries);
    job->store.Page = &job->page;
    job->store.Step = step;
    job->store.Next = std::move(next);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return failed_ || queue_.size() < room_; });
    if (failed_) return Fail(failed_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    job->seq = ++queued_;
    queue_.push_back(std::move(job));
    cv_.notify_all();
    return queued_;
  }

  // The number of the last page committed; its failure, once it failed.
  uint64_t Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Error Failure() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  // Stores what is queued, then ends; the writer's failure, if any.
  Error Close() {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return Failure();
  }

 private:
  struct Job {
    std::vector<api::Entry> entries;
    index::WalkPage page;  // points into entries
    index::Index::WalkPageStore store;
    uint64_t seq = 0;
  };

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> batch;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        size_t rows = 0;
        while (!queue_.empty() &&
               (batch.empty() || rows + queue_.front()->entries.size() <= static_cast<size_t>(api::kChangesLimit))) {
          rows += queue_.front()->entries.size();
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        cv_.notify_all();
      }
      std::vector<index::Index::WalkPageStore> stores;
      stores.reserve(batch.size());
      for (const auto& j : batch) stores.push_back(j->store);
      Result<std::vector<index::ChangesResult>> r;
      {
        std::lock_guard st(e_.stateMu_);
        r = e_.idx_->AcceptWalkPages(stores);
      }
      {
        std::lock_guard lk(mu_);
        if (r) {
          done_ = batch.back()->seq;
        } else {
          failed_ = r.error();
          queue_.clear();
        }
        cv_.notify_all();
      }
      committed_(r ? std::move(*r) : std::vector<index::ChangesResult>());
      if (!r) return;
    }
  }

  Engine& e_;
  const size_t room_;
  const Committed committed_;
  std::mutex mu_;
  std::condition_variable cv_;  // queue, commits and failure
  std::deque<std::unique_ptr<Job>> queue_;
  uint64_t queued_ = 0, done_ = 0;
  Error failed_;
  bool closing_ = false;
  std::thread thread_;
};

Error Engine::walkPlaces(const Context& ctx, const index::WalkStep* only) {
  const size_t workers = only ? 1 : static_cast<size_t>(std::max(1, opts_.WalkParallel));
  auto [wctx, cancel] = base::WithCancel(ctx);

  // What the workers and the writer hand back: the workers' outcomes with the
  // number of their place's last page, the committed pages' results to report,
  // and a wake-up after each commit (it may have queued folder steps).
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::tuple<int64_t, uint64_t, Error>> outcomes;
    std::deque<index::ChangesResult> reports;
    bool woken = false;
  } box;
  walkWriter writer(*this, 2 * workers, [&box](std::vector<index::ChangesResult> results) {
    std::lock_guard lk(box.mu);
    for (auto& r : results) {
      if (!r.Updated.empty()) box.reports.push_back(std::move(r));
    }
    box.woken = true;
    box.cv.notify_all();
  });

  // A step stays in flight, and WalkNext leaves it out, until the commit of its
  // last page has shown that it moved on.
  std::vector<int64_t> inFlight;
  std::vector<std::pair<int64_t, uint64_t>> storing;  // listed: position, last page
  size_t listing = 0;
  bool onlyTaken = false;
  Error recorded;
  base::Group tasks;  // joined before box and writer go away
  for (;;) {
    const uint64_t done = writer.Done();
    Error failed = writer.Failure();
    if (failed && !recorded) recorded = failed;
    std::erase_if(storing, [&](const std::pair<int64_t, uint64_t>& s) {
      if (s.second > done && !failed) return false;
      std::erase(inFlight, s.first);
      return true;
    });
    while (!recorded && listing < workers) {
      if (ctx.Done()) {
        recorded = ctx.Err();
        break;
      }
      index::WalkStep step;
      if (only) {
        if (std::exchange(onlyTaken, true)) break;
        step = *only;
      } else {
        auto next = idx_->WalkNext(inFlight);
        if (!next) {
          recorded = next.error();
          break;
        }
        if (!*next) break;
        step = std::move(**next);
      }
      inFlight.push_back(step.Position);
      listing++;
      tasks.Go([this, &box, &writer, wctx = wctx, step = std::move(step)] {
        uint64_t last = 0;
        Error err = walkPlace(wctx, step, writer, last);
        std::lock_guard lk(box.mu);
        box.outcomes.emplace_back(step.Position, last, std::move(err));
        box.cv.notify_all();
      });
    }
    if (recorded) cancel();
    if (inFlight.empty()) break;

    std::deque<index::ChangesResult> reports;
    {
      std::unique_lock lk(box.mu);
      box.cv.wait(lk, [&] { return !box.outcomes.empty() || !box.reports.empty() || box.woken; });
      box.woken = false;
      while (!box.outcomes.empty()) {
        auto [position, last, err] = std::move(box.outcomes.front());
        box.outcomes.pop_front();
        listing--;
        storing.emplace_back(position, last);
        if (err && !recorded) recorded = std::move(err);
      }
      reports.swap(box.reports);
    }
    // Reported here, so that the writer goes on storing meanwhile.
    for (auto& r : reports) report(std::move(r));
  }
  cancel();
  tasks.Wait();
  Error werr = writer.Close();
  for (auto& r : box.reports) report(std::move(r));
  if (!recorded) recorded = werr;
  if (recorded) return ctx.Done() ? ctx.Err() : recorded;
  return {};
}

Error Engine::walkPlace(const Context& ctx, const index::WalkStep& step, walkWriter& w, uint64_t& last) {
  std::set<std::string> seen{step.Cursor};
  index::WalkStep at = step;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto next = walkStep(ctx, at, seen, w, last);
    if (!next) return next.error();
    if (next->empty()) return {};
    at.Cursor = std::move(*next);
  }
}

Result<std::string> Engine::walkStep(const Context& ctx, const index::WalkStep& step, std::set<std::string>& seen,
                                     walkWriter& w, uint64_t& last) {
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
      // After the place's pages already queued, which move the same step.
      auto seq = w.Push({}, step, "");
      if (!seq) return Fail(seq.error());
      last = *seq;
      return std::string();
    }
    return Fail(page.error());
  }
  noteMended(page->Mended, page->Skipped);
  // A bad next cursor fails the step before anything of the page is stored.
  auto next = api::NextCursor(*page, seen);
  if (!next) return Fail(next.error());
  auto seq = w.Push(std::move(page->Entries), step, *next);
  if (!seq) return Fail(seq.error());
  last = *seq;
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
