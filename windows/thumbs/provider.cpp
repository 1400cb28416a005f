/*
 * Finds a thumbnail in order of cost: remembered misses, previews in memory, the disk cache, then
 * the node. Image runs on the caller's thread and does the decoding and fitting there, while fetch
 * joins or starts a Flight whose task, run, calls ask for the raw bytes. mu_ guards the misses,
 * flights and previews; semMu_ guards the download slots alone. A failure reaches the waiters but
 * is not remembered, so the next request tries again.
 */
#include "windows/thumbs/provider.h"

#include <exception>

#include "core/api/error.h"
#include "core/crashreport/reporter.h"

namespace velkor::thumbs {

using namespace std::chrono_literals;

namespace {

constexpr size_t kGeneration = 5000;
constexpr size_t kMaxPreviews = 32;

std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "неизвестный сбой";
  }
}

}  // namespace

// One download shared by the callers of a key. waiters is guarded by mu_.
struct Provider::Flight {
  base::Flight<Answer> done;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  int waiters = 0;
};

Provider::Provider(std::shared_ptr<Source> src, std::shared_ptr<const Cache> c, Extensions exts, Report report,
                   Options opts)
    : src_(std::move(src)), c_(std::move(c)), exts_(std::move(exts)), report_(std::move(report)), opts_(opts) {
  if (!opts_.clock) opts_.clock = &base::RealClock();
  if (!opts_.decode) opts_.decode = DecodeWebP;
}

Provider::~Provider() { Close(); }

// closed_ is set under the lock that fetch holds when it starts a task, so no task starts
// afterwards. The lock is released before Wait because run needs it to finish.
void Provider::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [k, f] : flying_) f->cancel();
  }
  tasks_.Wait();
}

int Provider::Waiting() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [k, f] : flying_) n += f->waiters;
  return n;
}

void Provider::report(std::string_view kind, std::string_view line) {
  if (report_) report_(kind, line);
}

base::Result<Image> Provider::Image(const base::Context& ctx, int box, const Item& item) {
  if (item.Held || item.SHA.empty() || item.ID.empty()) return base::Fail(ErrNoThumbnail);
  Key k{item.SHA, SizeFor(box)};
  if (!ValidKey(k.first, k.second)) return base::Fail(ErrNoThumbnail);

  bool known = false;
  std::shared_ptr<const thumbs::Image> kept;
  {
    std::lock_guard lk(mu_);
    if (none_.count(k)) {
      known = true;
    } else if (noneOld_.count(k)) {
      known = true;
      // Moves the key into the current generation, so a miss still in use survives the next
      // rotation.
      rememberLocked(k);
    }
    if (auto it = previewAt_.find(k); !known && it != previewAt_.end()) {
      // splice moves the node without invalidating the iterator stored in previewAt_.
      previews_.splice(previews_.begin(), previews_, it->second);
      // The shared pointer keeps the image alive if another thread evicts it while Fit runs
      // unlocked.
      kept = it->second->img;
    }
  }
  if (known) return base::Fail(ErrNoThumbnail);
  if (kept) return Fit(*kept, box);

  // Looked up before the extension check, so a stored thumbnail is served even when its extension
  // is not listed.
  if (auto bytes = c_->Get(k.first, k.second)) {
    auto img = safeDecode(*bytes);
    if (img) {
      auto shared = std::make_shared<const thumbs::Image>(std::move(*img));
      keep(k, shared);
      return Fit(*shared, box);
    }
    c_->Drop(k.first, k.second);
  }

  if (!Wanted(item.Name, exts_ ? exts_() : std::vector<std::string>{})) return base::Fail(ErrNoThumbnail);
  auto [data, err] = fetch(ctx, k, item);
  if (err) return base::Fail(err);
  if (!data) return base::Fail(ErrNoThumbnail);
  auto img = safeDecode(*data);
  if (!img) {
    report("decode", "Миниатюра: сервер прислал картинку, которую не удалось прочитать");
    // ask checked only the header and has already stored these bytes, so they are removed here.
    c_->Drop(k.first, k.second);
    return base::Fail(img.error());
  }
  auto shared = std::make_shared<const thumbs::Image>(std::move(*img));
  keep(k, shared);
  return Fit(*shared, box);
}

// The caller holds mu_. With 5000 keys in none_, the next one pushes them all into noneOld_ and
// discards what was there.
void Provider::rememberLocked(const Key& k) {
  if (none_.size() >= kGeneration) {
    noneOld_ = std::move(none_);
    none_.clear();
  }
  none_.insert(k);
  noneOld_.erase(k);
}

Provider::Answer Provider::fetch(const base::Context& ctx, const Key& k, const Item& item) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {std::nullopt, base::ErrCanceled};
    auto it = flying_.find(k);
    if (it == flying_.end()) {
      f = std::make_shared<Flight>();
      std::tie(f->ctx, f->cancel) = base::WithCancel(base::Context::Background());
      flying_[k] = f;
      tasks_.Go([this, f, k, item] { run(f, k, item); });
    } else {
      f = it->second;
    }
    // Counted under the same lock as the lookup, so a flight cannot be abandoned between being
    // found and being joined.
    ++f->waiters;
  }
  if (auto got = f->done.Wait(ctx)) return *got;
  std::lock_guard lk(mu_);
  if (--f->waiters == 0) {
    // An abandoned flight leaves the map at once, so a new request starts afresh instead of
    // joining a cancelled one. The pointer is compared because the key may already belong to a
    // newer flight.
    if (auto it = flying_.find(k); it != flying_.end() && it->second == f) flying_.erase(it);
    f->cancel();
  }
  return {std::nullopt, ctx.Err()};
}

void Provider::run(std::shared_ptr<Flight> f, Key k, Item item) {
  Answer a;
  try {
    a = ask(f->ctx, k, item);
  } catch (...) {
    auto e = std::current_exception();
    crashreport::Recovered(e);
    std::string what = whatOf(e);
    report("decode", "Миниатюра: сбой при чтении ответа сервера: " + what);
    c_->Drop(k.first, k.second);
    a = {std::nullopt, base::Errorf("сбой чтения миниатюры: {}", what)};
  }
  {
    std::lock_guard lk(mu_);
    if (auto it = flying_.find(k); it != flying_.end() && it->second == f) flying_.erase(it);
    // Only an answer with neither bytes nor error is a confirmed miss. It is recorded before
    // Finish wakes the waiters, so a caller asking again at once finds it.
    if (!a.first && !a.second) rememberLocked(k);
  }
  f->done.Finish(a);
  f->cancel();
}

base::Error Provider::takeSlot(const base::Context& ctx) {
  // Registered before semMu_ is taken, as the callback locks it too. Notifying under the lock
  // keeps a cancellation from slipping between the wait's check and its sleep.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(semMu_);
    semCv_.notify_all();
  });
  std::unique_lock lk(semMu_);
  semCv_.wait(lk, [&] { return free_ > 0 || ctx.Done(); });
  if (free_ > 0) {
    --free_;
    return {};
  }
  return ctx.Err();
}

void Provider::giveSlot() {
  std::lock_guard lk(semMu_);
  ++free_;
  semCv_.notify_all();
}

Provider::Answer Provider::ask(const base::Context& ctx, const Key& k, const Item& item) {
  if (auto err = takeSlot(ctx)) return {std::nullopt, err};
  // Returns the slot on every way out, exceptions included. The slot stays taken during the pauses
  // after a 503.
  struct Slot {
    Provider* p;
    ~Slot() { p->giveSlot(); }
  } slot{this};
  for (int attempt = 1;; ++attempt) {
    if (ctx.Done()) return {std::nullopt, ctx.Err()};
    base::Result<std::optional<std::string>> r;
    {
      // Each attempt has its own deadline; the pauses do not count against it.
      auto [cctx, cancel] = base::WithTimeout(ctx, opts_.deadline);
      r = src_->Thumbnail(cctx, item.ID, k.second);
      cancel();
    }
    if (!r) {
      auto* ae = base::As<api::Error>(r.error());
      // Attempts 1 and 2 pause and repeat; a third 503 falls through and is reported.
      if (ae && ae->Status == 503 && attempt < 3) {
        if (auto err = opts_.clock->Sleep(ctx, 2s)) return {std::nullopt, err};
        continue;
      }
      if (!ctx.Done()) report("fetch", "Миниатюра: сервер не дал картинку: " + r.error().Message());
      return {std::nullopt, r.error()};
    }
    if (!*r) return {std::nullopt, {}};
    if (Decodable(**r)) {
      report("decode", "Миниатюра: ответ сервера не читается как WebP");
      return {std::nullopt, ErrNotWebP};
    }
    // A failed write is only reported: the caller still gets the bytes.
    if (auto err = c_->Put(k.first, k.second, **r)) {
      report("cache", "Миниатюра: не удалось записать в кэш: " + err.Message());
    }
    return {std::move(*r), {}};
  }
}

base::Result<Image> Provider::safeDecode(std::string_view bytes) {
  try {
    return opts_.decode(bytes);
  } catch (...) {
    auto e = std::current_exception();
    crashreport::Recovered(e);
    return base::Fail(base::Errorf("сбой чтения WebP: {}", whatOf(e)));
  }
}

void Provider::keep(const Key& k, std::shared_ptr<const thumbs::Image> img) {
  if (k.second != "preview") return;
  int64_t pix = int64_t{img->W} * img->H;
  if (pix > kMaxPixels) return;
  std::lock_guard lk(mu_);
  // Two requests may decode the same key at once; the first copy stays.
  if (previewAt_.count(k)) return;
  previews_.push_front(Decoded{k, std::move(img), pix});
  previewAt_[k] = previews_.begin();
  previewPix_ += pix;
  // Ends at the latest with the new image alone, which fits the limit by the check above. Two
  // 4096×2048 previews fill the pixel limit, so a third evicts the oldest.
  while (previews_.size() > kMaxPreviews || previewPix_ > kMaxPixels) {
    auto& last = previews_.back();
    previewAt_.erase(last.k);
    previewPix_ -= last.pix;
    previews_.pop_back();
  }
}

std::shared_ptr<Provider> NewProvider(std::shared_ptr<Source> src, std::shared_ptr<const Cache> c,
                                      Provider::Extensions exts, Provider::Report report, Provider::Options opts) {
  return std::make_shared<Provider>(std::move(src), std::move(c), std::move(exts), std::move(report), opts);
}

}  // namespace velkor::thumbs
