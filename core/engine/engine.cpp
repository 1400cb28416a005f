// The engine record: options with their defaults, and the reports to the owner.
#include "core/engine/engine.h"

namespace velkor::engine {

namespace {

Options withDefaults(Options o) {
  auto orDefault = [](nanoseconds& d, nanoseconds def) {
    if (d <= nanoseconds::zero()) d = def;
  };
  if (o.WalkParallel <= 0) o.WalkParallel = kWalkParallel;
  if (!o.Now) o.Now = &base::RealClock();
  orDefault(o.FeedEvery, kFeedEvery);
  orDefault(o.PacerInterval, kPacerInterval);
  orDefault(o.EventsSilence, kEventsSilence);
  orDefault(o.ReconnectMin, kReconnectMin);
  orDefault(o.ReconnectMax, kReconnectMax);
  if (o.ReconnectMax < o.ReconnectMin) o.ReconnectMax = o.ReconnectMin;
  orDefault(o.StreamSteady, kStreamSteady);
  return o;
}

bool samePlaced(const index::Placed& a, const index::Placed& b) {
  return a.Entry == b.Entry && a.LocalName == b.LocalName && a.Parent == b.Parent && a.Content == b.Content &&
         a.ContentSHA == b.ContentSHA && a.SeenSHA == b.SeenSHA && a.Pinned == b.Pinned && a.LastOpen == b.LastOpen &&
         a.Held == b.Held;
}

}  // namespace

std::unique_ptr<Engine> New(std::shared_ptr<api::Client> client, index::Index* idx,
                            std::shared_ptr<cache::Cache> cache, Options opts) {
  std::unique_ptr<Engine> e(new Engine());
  e->client_ = std::move(client);
  e->idx_ = idx;
  e->cache_ = std::move(cache);
  e->opts_ = withDefaults(std::move(opts));
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  e->pinCtx_ = std::move(ctx);
  e->pinStop_ = std::move(stop);
  return e;
}

void Engine::report(index::ChangesResult result) {
  if (!result.FirstWalk) result.FirstWalk = firstWalk_.load();
  if (!opts_.OnChange) return;
  // The listing of a folder that a feed page brought stores again, as they
  // stand, the rows the page stored and reported a moment ago: reported once
  // more, they would only repeat the disk work and its sync. A report that did
  // not reach the disk is made good by the start's reconciliation or the
  // counted undone work, not by the next report of the same row.
  if (feedListing_ && !result.FirstWalk && !result.Before.empty()) {
    std::erase_if(result.Updated, [&](const index::Placed& p) {
      auto b = result.Before.find(p.Entry.ID);
      return b != result.Before.end() && !result.Superseded.contains(p.Entry.ID) && samePlaced(b->second, p);
    });
    if (result.Updated.empty() && result.Deleted.empty()) return;
  }
  if (handOn(result)) return;
  tell(result);
}

void Engine::tell(const index::ChangesResult& result) {
  std::lock_guard lk(reportMu_);
  opts_.OnChange(result);
}

void Engine::fail(const base::Error& err) {
  if (!err || !opts_.OnError) return;
  std::lock_guard lk(failMu_);
  opts_.OnError(err);
}

}  // namespace velkor::engine
