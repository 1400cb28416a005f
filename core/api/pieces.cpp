// The pieced download: the rest of a large file in pieces of 4 MiB from several
// nodes at once. One worker task per node chooses pieces from a sliding window of
// 8, fetches the piece's range of the node's own copy and books the outcome; the
// caller's task writes finished pieces strictly in order and hashes them, so the
// file is always a usable prefix. Slow nodes take pieces from the back of the
// window and never duplicate; fast nodes duplicate the piece that blocks the
// window. A node that fails twice in a row, refuses, stalls or answers 401 drops
// out; the run never leaves a worker behind.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/group.h"
#include "base/text.h"
#include "base/timers.h"
#include "core/api/download.h"
#include "core/api/hashpipe.h"

namespace velkor::api {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr double kSlowShare = 0.5;
constexpr uint64_t kMeasureAfter = 256 * 1024;
constexpr int kFailsToDrop = 2;
constexpr size_t kTriesPerPiece = 2;

enum class pieceOutcome { Done, Failed, Refused, Unauthorized, Stopped };

struct pieceTry {
  std::string node;
  steady::time_point began = steady::now();
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<uint64_t> bytes = 0;
  std::atomic<bool> stalled = false, stopped = false;

  void stop() {
    stopped = true;
    cancel();
  }
};

// Fires when no byte arrived for term since the start or the last touch: marks
// the try stalled and cancels it. Touch is one atomic store.
class stallWatch {
 public:
  stallWatch(std::shared_ptr<pieceTry> t, std::chrono::nanoseconds term) : s_(std::make_shared<state>()) {
    s_->t = std::move(t);
    s_->term = term;
    s_->last = steady::now().time_since_epoch().count();
    arm(s_, steady::now() + term);
  }
  ~stallWatch() {
    uint64_t id;
    {
      std::lock_guard lk(s_->mu);
      s_->over = true;
      id = s_->id;
    }
    base::TimerQueue::Global().Cancel(id);
  }
  void Touch() { s_->last.store(steady::now().time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  struct state {
    std::mutex mu;
    std::shared_ptr<pieceTry> t;
    std::chrono::nanoseconds term{};
    std::atomic<steady::rep> last{0};
    uint64_t id = 0;
    bool over = false;
  };
  static void arm(const std::shared_ptr<state>& s, steady::time_point at) {
    std::lock_guard lk(s->mu);
    if (s->over) return;
    s->id = base::TimerQueue::Global().Schedule(at, [w = std::weak_ptr<state>(s)] {
      auto s = w.lock();
      if (!s) return;
      auto due = steady::time_point(steady::duration(s->last.load())) + s->term;
      if (steady::now() < due) return arm(s, due);
      {
        std::lock_guard lk(s->mu);
        if (s->over) return;
      }
      s->t->stalled = true;
      s->t->cancel();
    });
  }
  std::shared_ptr<state> s_;
};

class pieceRun {
 public:
  pieceRun(const Client& c, const DownloadTarget& e, int64_t from, const base::Context& ctx)
      : c_(c), e_(e), sha_(base::AsciiLower(e.SHA256.value_or(""))), from_(from),
        count_((e.Size - from + kPieceSize - 1) / kPieceSize) {
    auto [rctx, cancel] = base::WithCancel(ctx);
    ctx_ = rctx;
    cancelRun_ = cancel;
    pending_.assign(static_cast<size_t>(std::max<int64_t>(count_, 0)), true);
    done_.assign(pending_.size(), false);
  }

  int64_t count() const { return count_; }

  base::Error run(const base::Context& caller, const std::vector<std::string>& nodes, File& file,
                  const ProgressFn& progress, arkel::Sha256& hash) {
    auto wake = ctx_.OnDone([this] { bump(); });
    base::Error result;
    {
      base::Group workers;
      {
        std::lock_guard lk(mu_);
        working_ = static_cast<int>(nodes.size());
      }
      for (auto& n : nodes) {
        c_.DownloadLanes().hold(n);
        workers.Go([this, n] {
          work(n);
          c_.DownloadLanes().release(n);
        });
      }
      result = write(caller, file, progress, hash);
      cancelRun_();
      workers.Wait();
    }
    return result;
  }

 private:
  // Broadcasts a change of the run to every waiter.
  void bump() {
    std::lock_guard lk(mu_);
    changed_++;
    cv_.notify_all();
  }
  void bumpLocked() {
    changed_++;
    cv_.notify_all();
  }
  // Waits for the next change (or the end of the run's context); mu_ held.
  void waitChange(std::unique_lock<std::mutex>& lk) {
    uint64_t at = changed_;
    cv_.wait(lk, [&] { return changed_ != at || ctx_.Done(); });
  }

  base::Error ended(const base::Context& caller) { return caller.Done() ? caller.Err() : ctx_.Err(); }

  base::Error write(const base::Context& caller, File& file, const ProgressFn& progress, arkel::Sha256& hash) {
    int64_t bytes = from_;
    // Hashes written pieces while the next ones are written; hashed buffers go
    // back to the spares for the next fetches.
    hashPipe pipe(hash, 0, 0, 2, [this](std::string b) { giveBack(std::move(b)); });
    std::unique_lock lk(mu_);
    for (;;) {
      std::vector<std::string> batch;
      for (int64_t i = written_; held_.count(i); i++) {
        batch.push_back(std::move(held_[i]));
        held_.erase(i);
      }
      if (!batch.empty()) {
        lk.unlock();
        for (auto& b : batch) {
          if (auto err = file.Write(b)) return err;
          bytes += static_cast<int64_t>(b.size());
          const size_t n = b.size();
          pipe.Feed(std::move(b), n);
          if (progress) progress(bytes);
        }
        lk.lock();
        written_ += static_cast<int64_t>(batch.size());
        bumpLocked();
        if (ctx_.Done()) return ended(caller);
        continue;
      }
      if (written_ == count_) return {};
      if (working_ == 0) return ErrNoNodeLeft;
      if (ctx_.Done()) return ended(caller);
      waitChange(lk);
      if (ctx_.Done() && written_ != count_) return ended(caller);
    }
  }

  void work(const std::string& node) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (ctx_.Done() || out_[node] || written_ == count_) {
        working_--;
        bumpLocked();
        return;
      }
      auto piece = choose(node);
      if (!piece) {
        waitChange(lk);
        continue;
      }
      auto t = std::make_shared<pieceTry>();
      t->node = node;
      auto [tctx, cancel] = base::WithCancel(ctx_);
      t->ctx = tctx;
      t->cancel = cancel;
      inflight_[*piece].push_back(t);
      std::string data = takeBuffer(lk);
      auto o = fetch(*piece, *t, t, data);
      t->cancel();
      lk.lock();
      settle(*piece, t, o, std::move(data));
    }
  }

  // A piece buffer: a spare one, or a new one with room for a piece. Reusing
  // them spares the allocation (and the page faults) of 4 MiB per piece. mu_
  // held on entry, released on return.
  std::string takeBuffer(std::unique_lock<std::mutex>& lk) {
    std::string b;
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    lk.unlock();
    b.clear();
    b.reserve(static_cast<size_t>(kPieceSize));
    return b;
  }
  void giveBack(std::string b) {
    std::lock_guard lk(mu_);
    giveBackLocked(std::move(b));
  }
  void giveBackLocked(std::string b) {
    if (b.capacity() >= static_cast<size_t>(kPieceSize)) spare_.push_back(std::move(b));
  }

  // The next piece for node, or nothing; mu_ held.
  std::optional<int64_t> choose(const std::string& node) {
    double best = 0;
    for (auto& [n, r] : rate_) {
      if (!out_[n]) best = std::max(best, r);
    }
    auto mine = rate_.find(node);
    const bool slow = mine != rate_.end() && mine->second < kSlowShare * best;
    const int64_t end = std::min(written_ + kPieceWindow, count_);
    std::optional<int64_t> first, last;
    for (int64_t i = written_; i < end; i++) {
      if (pending_[i]) {
        if (!first) first = i;
        last = i;
      }
    }
    if (first) {
      int64_t i = slow ? *last : *first;
      pending_[i] = false;
      return i;
    }
    if (slow) return std::nullopt;
    bool after = false;
    for (int64_t i = end; i < count_ && !after; i++) after = pending_[i];
    for (int64_t i = written_; i < end; i++) {
      auto it = inflight_.find(i);
      if (done_[i] || it == inflight_.end() || it->second.empty()) continue;
      bool mineToo = std::any_of(it->second.begin(), it->second.end(),
                                 [&](const std::shared_ptr<pieceTry>& t) { return t->node == node; });
      if (it->second.size() < kTriesPerPiece && !mineToo) return i;
      if (after) return std::nullopt;
    }
    return std::nullopt;
  }

  pieceOutcome fetch(int64_t i, pieceTry& t, const std::shared_ptr<pieceTry>& shared, std::string& data) {
    const int64_t first = from_ + i * kPieceSize;
    const int64_t last = std::min(e_.Size, first + kPieceSize) - 1;
    const std::string expected = fmt::format("bytes {}-{}/{}", first, last, e_.Size);
    const auto term = firstByteTerm(c_);
    stallWatch watch(shared, term);

    pieceOutcome o = pieceOutcome::Failed;
    Call call;
    call.Path = downloadPath(e_);
    call.Query = {{"local", "1"}};
    call.Header.emplace("Range", fmt::format("bytes={}-{}", first, last));
    call.Node = t.node;
    call.Timeout = 2 * term;
    call.Stream = [&](const Response& head, Exchange& ex) -> base::Error {
      data.clear();
      if (head.Status == 401) {
        o = pieceOutcome::Unauthorized;
        return {};
      }
      if (isGatewayStatus(head.Status)) {
        o = pieceOutcome::Failed;
        return {};
      }
      if (head.Status != 206 || HeaderValue(head.Header, "Content-Range") != expected ||
          base::AsciiLower(HeaderValue(head.Header, "X-File-Sha256")) != sha_) {
        o = pieceOutcome::Refused;
        return {};
      }
      const size_t want = static_cast<size_t>(last - first + 1);
      // The bytes go straight from the transport into the piece's buffer.
      auto err = ex.ReadEach([&](std::string_view bytes) -> base::Error {
        if (data.size() + bytes.size() > want) return buildError(base::Error::New("кусок длиннее заявленного"));
        data.append(bytes);
        t.bytes += bytes.size();
        watch.Touch();
        return {};
      });
      if (err) return err;
      o = data.size() == want ? pieceOutcome::Done : pieceOutcome::Failed;
      return {};
    };
    auto r = c_.Send(t.ctx, std::move(call));
    if (!r) {
      if (t.stalled) return pieceOutcome::Refused;
      if (t.stopped || t.ctx.Done()) return pieceOutcome::Stopped;
      return pieceOutcome::Failed;
    }
    if (o != pieceOutcome::Done) data.clear();
    return o;
  }

  // Books the outcome of a try; mu_ held.
  void settle(int64_t i, const std::shared_ptr<pieceTry>& t, pieceOutcome o, std::string data) {
    auto& tries = inflight_[i];
    std::erase(tries, t);
    const uint64_t got = t->bytes.load();
    if (o == pieceOutcome::Done || (o == pieceOutcome::Stopped && got >= kMeasureAfter)) {
      double secs = std::max(0.001, std::chrono::duration<double>(steady::now() - t->began).count());
      double r = static_cast<double>(got) / secs;
      auto it = rate_.find(t->node);
      if (it == rate_.end()) {
        rate_[t->node] = r;
      } else {
        it->second = 0.7 * it->second + 0.3 * r;
      }
    }
    if (o == pieceOutcome::Done && !done_[i]) {
      done_[i] = true;
      held_[i] = std::move(data);
      for (auto& other : tries) other->stop();
    } else {
      giveBackLocked(std::move(data));
      if (!done_[i] && tries.empty()) pending_[i] = true;
    }
    if (tries.empty()) inflight_.erase(i);
    switch (o) {
      case pieceOutcome::Done: fails_[t->node] = 0; break;
      case pieceOutcome::Failed:
        if (++fails_[t->node] >= kFailsToDrop) out_[t->node] = true;
        break;
      case pieceOutcome::Refused: out_[t->node] = true; break;
      case pieceOutcome::Unauthorized:
        out_[t->node] = true;
        c_.DownloadLanes().skip(t->node, c_.Nodes().Now(), skipTerm(c_));
        break;
      case pieceOutcome::Stopped: break;
    }
    bumpLocked();
  }

  const Client& c_;
  const DownloadTarget e_;
  const std::string sha_;
  const int64_t from_;
  const int64_t count_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancelRun_;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t changed_ = 0;
  std::vector<bool> pending_, done_;
  std::map<int64_t, std::vector<std::shared_ptr<pieceTry>>> inflight_;
  std::map<int64_t, std::string> held_;
  std::vector<std::string> spare_;  // piece buffers free for the next fetch
  int64_t written_ = 0;
  std::map<std::string, double> rate_;
  std::map<std::string, int> fails_;
  std::map<std::string, bool> out_;
  int working_ = 0;
};

}  // namespace

base::Error downloadPieces(const Client& c, const base::Context& ctx, const std::vector<std::string>& nodes,
                           File& file, int64_t from, const ProgressFn& progress, const DownloadTarget& e,
                           arkel::Sha256& hash) {
  pieceRun run(c, e, from, ctx);
  if (run.count() <= 0) return {};
  return run.run(ctx, nodes, file, progress, hash);
}

}  // namespace velkor::api
