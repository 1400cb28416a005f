// The sender's loop: start-up hurry, the turns with their housekeeping, the wait
// between turns, the wake signal, shutdown, and the dispatch of one taken
// operation by its kind.
#include <fmt/format.h>

#include "base/text.h"
#include "core/api/upload.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

Sender::Sender(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Notify) cfg_.Notify = [](std::string_view, std::string_view) {};
  if (!cfg_.Log) cfg_.Log = [](std::string_view) {};
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
  if (!cfg_.Kick) cfg_.Kick = [] {};
  userID_ = cfg_.UserID;
  if (cfg_.Client) part_ = api::partBytes(*cfg_.Client);
}

Sender::~Sender() { Close(); }

namespace {

// A record-less operation's wait is its second look, 60 s after the first: a
// wake or a restart does not cut it short, or a file whose record was only
// briefly missing would go to the unsent folder.
bool secondLook(const queue::Op& o) { return o.State == queue::StateWaiting && o.Words == kNotLiveWords; }

}  // namespace

// Every waiting operation due at once, except those waiting for space on the
// server, which are parked in the space wait and looked at in the first turn,
// and those waiting for their second look.
base::Error Sender::HurryAtStart() {
  std::vector<queue::Op> parked;
  base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    auto ops = queue::Ops(tx);
    if (!ops) return ops.error();
    parked.clear();
    std::vector<int64_t> keep;
    for (const auto& o : *ops) {
      if (o.State == queue::StateWaiting && o.Words.starts_with("space:")) {
        keep.push_back(o.Seq);
        parked.push_back(o);
      } else if (secondLook(o)) {
        keep.push_back(o.Seq);
      }
    }
    return queue::Hurry(tx, keep);
  });
  if (err) return err;
  for (const auto& o : parked) quotaRefused(o);
  if (!parked.empty()) space_.wake();
  return {};
}

// After a wake: every waiting operation due at once, except those in the space
// wait and those waiting for their second look.
base::Error Sender::hurry() {
  auto keep = space_.seqs();
  return cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    auto ops = queue::Ops(tx);
    if (!ops) return ops.error();
    for (const auto& o : *ops) {
      if (secondLook(o)) keep.push_back(o.Seq);
    }
    return queue::Hurry(tx, keep);
  });
}

base::Error Sender::Run(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  {
    std::lock_guard lk(mu_);
    if (closed_ || cancel_) {
      cancel();
      return ErrStopped;
    }
    cancel_ = cancel;
    running_ = true;
  }
  struct End {
    Sender* s;
    base::CancelFunc c;
    ~End() {
      // A file taken with the last answer stays taken in the queue; the next
      // run reads it afresh rather than trusting what this one saw.
      s->nextTaken_.reset();
      s->dropAhead();
      s->convertSynced(true);  // what the last steps sent is shown sent before the loop ends
      c();
      std::lock_guard lk(s->mu_);
      s->running_ = false;
      s->ended_.notify_all();
    }
  } end{this, cancel};

  retryConversions(true);
  pruneKept_ = pruneUnsent(true);
  pruneAt_ = now();
  pruneMemory();
  while (!ctx.Done()) {
    chores();
    if (space_.due(now())) checkUsage(ctx);
    auto [done, pause] = step(ctx);
    if (ctx.Done()) return ctx.Err();
    if (done && pause == 0s) continue;
    nextTaken_.reset();  // what it saw may change while the loop waits
    nanoseconds wait = pause;
    if (pause <= 0s) {
      wait = idle;
      if (auto at = due()) wait = std::clamp<nanoseconds>(*at - now(), 0s, idle);
    }
    bool woken = false;
    for (auto until = std::chrono::steady_clock::now() + std::min<nanoseconds>(wait, std::chrono::hours(24 * 365));;) {
      bool signalled = wake_.WaitFor(ctx, until - std::chrono::steady_clock::now());
      if (ctx.Done()) return ctx.Err();
      if (!signalled) break;
      woken = hurryWanted_.exchange(false);
      // New work cuts only an idle wait short: a pause after a failure runs
      // its course, or a busy detector would undo the back-off.
      if (woken || pause <= 0s) break;
    }
    if (woken) {
      b_.reset();
      space_.wake();
      base::Error err = hurry();
      if (err) log("Очередь отправки: " + err.Message());
    }
  }
  return ctx.Err();
}

// States written ahead for files this run did not take: a later run would
// have to ask the service about each before sending it.
void Sender::dropAhead() {
  if (ahead_.empty()) return;
  update("состояния загрузок не начатых файлов", [&](index::Tx& tx) -> base::Error {
    for (int64_t seq : ahead_) {
      if (auto err = queue::ClearUpload(tx, seq)) return err;
    }
    return {};
  });
  ahead_.clear();
}

// The housekeeping at the start of each turn.
void Sender::chores() {
  retryConversions(false);
  if (now() - prunedAt_ >= 24h) pruneMemory();
  if (pruneKept_ && now() - pruneAt_ >= unsentWait) {
    pruneKept_ = pruneUnsent(false);
    pruneAt_ = now();
  }
  if (!takeLater_.empty() && now() - takeAt_ >= 2s) {
    takeAt_ = now();
    retryTakes();
  }
}

void Sender::Wake() {
  hurryWanted_ = true;
  wake_.Notify();
}

void Sender::Queued() { wake_.Notify(); }

void Sender::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  if (!cancel_) return;
  (*cancel_)();
  ended_.wait(lk, [&] { return !running_; });
}

base::Error Sender::snapshot(index::Tx& tx, Taken& t) {
  auto rel = queue::LocalPath(tx, t.o.ID);
  if (!rel) return rel.error();
  t.live = rel->has_value();
  if (*rel) t.rel = **rel;
  auto up = queue::UploadOf(tx, t.o.Seq);
  if (!up) return up.error();
  t.hasU = up->has_value();
  if (*up) t.up = **up;
  return {};
}

std::pair<bool, nanoseconds> Sender::step(const base::Context& ctx) {
  Taken t;
  bool found = false;
  if (nextTaken_) {
    // Taken with the answer before it (accepted).
    t = std::move(*nextTaken_);
    nextTaken_.reset();
    found = true;
  } else if (base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
               // A file's take rides with the upload state its upload syncs before its
               // last part: no request before that part makes anything on the service.
               // A state written ahead of the take holds no node, so a later run asks
               // the service about it whether or not the take reached the disk.
               auto next = queue::Next(tx, now(), queue::Sync::Later);
               if (!next) return next.error();
               if (!*next) return {};
               found = true;
               t.o = **next;
               return snapshot(tx, t);
             })) {
    log("Очередь отправки: " + err.Message());
    return {false, 1s};
  }
  convertSynced(!found);
  if (!found) return {false, 0s};
  stepping_ = true;
  settled_ = 0;
  nanoseconds pause = run(ctx, 0, t);
  stepping_ = false;
  convertSynced(false);
  if (!ctx.Done() && settled_ != t.o.Seq && stillTaken(t.o.Seq)) {
    log(fmt::format("Операция {} ({} «{}») не закончена — пауза", t.o.Seq, t.o.Kind, t.o.Name));
    pause = std::max(pause, b_.failed());
  }
  return {true, pause};
}

nanoseconds Sender::run(const base::Context& ctx, int depth, Taken& t) {
  const auto& k = t.o.Kind;
  space_.forget(t.o.Seq);
  bool content = k == queue::KindEdit || k == queue::KindCreateFile || k == queue::KindCreateFolder;
  if (content && !t.o.Cancelled && t.o.Words.starts_with("unsent:")) {
    return contentRefused(t.o.Words.substr(std::string_view("unsent:").size()), t);
  }
  if (t.live && t.o.Words == "записи нет в папке") {
    if (update("строка снова в папке", [&](index::Tx& tx) { return queue::SetWords(tx, t.o.Seq, ""); })) {
      t.o.Words.clear();
    }
  }
  if (k == queue::KindEdit || k == queue::KindCreateFile) return sendFile(ctx, t);
  if (k == queue::KindCreateFolder) return sendFolder(ctx, t);
  if (queue::IsPlace(k)) return sendPlace(ctx, depth, t);
  if (k == queue::KindTrash) return sendTrash(ctx, t);
  if (k == queue::KindRestore) return sendRestore(ctx, t);
  log(fmt::format("Операция {}: неизвестный вид {} — ждёт", t.o.Seq, base::Quote(k)));
  return deferOp(t.o.Seq, 60s, "");
}

base::Result<queue::Op> Sender::current(int64_t seq) {
  queue::Op out;
  base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    auto o = queue::Get(tx, seq);
    if (!o) return o.error();
    out = *o;
    return {};
  });
  if (err) return base::Fail(err);
  return out;
}

bool Sender::stillTaken(int64_t seq) {
  auto o = current(seq);
  if (!o) return !base::Is(o.error(), queue::ErrNotQueued);
  return o->Taken;
}

bool Sender::cancelledNow(int64_t seq) {
  auto o = current(seq);
  return o && o->Cancelled;
}

std::optional<base::Time> Sender::due() {
  std::optional<base::Time> out;
  base::Time n = now();
  base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    auto d = queue::Due(tx, n);
    if (!d) return d.error();
    out = *d;
    return {};
  });
  if (err) return std::nullopt;
  return out;
}

void Sender::pruneMemory() {
  prunedAt_ = now();
  base::Time n = prunedAt_;
  update("память очереди", [&](index::Tx& tx) -> base::Error {
    if (auto err = queue::Prune(tx, n)) return err;
    // Files written ahead that went before they were taken.
    for (auto it = ahead_.begin(); it != ahead_.end();) {
      auto o = queue::Get(tx, *it);
      if (!o && !base::Is(o.error(), queue::ErrNotQueued)) return o.error();
      it = o ? std::next(it) : ahead_.erase(it);
    }
    return {};
  });
}

}  // namespace velkor::send
