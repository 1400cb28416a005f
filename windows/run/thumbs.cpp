// The engine run's side of the thumbnails: the class registered for this
// user's program, the sync root pointed at it, the node's extension list, the
// cache and its sweep, and the class object served for as long as the run lasts.
#include "windows/run/thumbs.h"

#include <fmt/format.h>

#include <chrono>

#include "windows/run/engine.h"
#include "windows/syncroot/syncroot.h"
#include "windows/thumbs/cache.h"
#include "windows/thumbs/image.h"
#include "windows/thumbs/resolver.h"

namespace velkor::run {

using namespace std::chrono;

namespace {

// The one "stopped" value every slot of the process compares with.
thumbs::StopFunc* stoppedMarker() {
  // Only the address matters: it marks a slot as stopped, and takeOut skips it, so the empty
  // function is never run.
  static thumbs::StopFunc marker = [] {};
  return &marker;
}

// The caller must already have swapped f out of the slot, so that one thread alone owns it;
// otherwise the server would be stopped and the pointer deleted twice.
void takeOut(thumbs::StopFunc* f) {
  if (!f || f == stoppedMarker()) return;
  if (*f) (*f)();
  delete f;
}

// Waits between the tries of the node's extension list; the last stays.
constexpr seconds kConfigDelays[] = {2s, 5s, 10s, 30s, 60s};
constexpr seconds kServeRetry = 30s;
constexpr hours kSweepEvery = 24h;

}  // namespace

thumbSlot::~thumbSlot() { takeOut(p_.exchange(stoppedMarker())); }

bool thumbSlot::keep(thumbs::StopFunc stop) {
  auto* f = new thumbs::StopFunc(std::move(stop));
  thumbs::StopFunc* empty = nullptr;
  // The swap succeeds only from null. When it finds the marker or another server's function, the
  // slot stays as it is and the new server is stopped through its own function.
  if (p_.compare_exchange_strong(empty, f)) return true;
  takeOut(f);
  return false;
}

void thumbSlot::stop() { takeOut(p_.exchange(stoppedMarker())); }

bool thumbSlot::stopped() const { return p_.load() == stoppedMarker(); }

// ---------------------------------------------------------------- session

void session::startThumbs(const base::Context& ctx, const app::EngineConfig& c, const std::string& rootID) {
  // A failure here or in the next call is only logged, and the rest of the start goes on.
  if (auto err = thumbs::Register(c.Thumbnails)) log("Миниатюры: " + err.Message());
  if (auto err = syncroot::SetThumbnailProvider(rootID, thumbs::ClassID)) log("Миниатюры: " + err.Message());

  auto report = [this](std::string_view key, std::string_view text) {
    // An empty answer from the limiter means that this key's line is held back for now.
    std::string line = limit->line("thumbs:" + std::string(key), std::string(text));
    if (!line.empty()) log(line);
  };
  base::Clock* clock = parts_.Clock ? parts_.Clock : &base::RealClock();

  wg.Go([this, ctx, clock, report] {
    for (size_t i = 0;; ++i) {
      // Each try gets its own 30 s limit, so one hanging request can't keep the later tries from
      // coming.
      auto [c30, done] = base::WithTimeout(ctx, 30s);
      auto conf = client->Config(c30);
      done();
      if (conf) {
        auto list = std::make_shared<const std::vector<std::string>>(thumbs::NodeExtensions(*conf));
        // The list is published whole through a shared pointer, so a request reading it meanwhile
        // sees either no list or a complete one.
        thumbExts.store(list);
        log(fmt::format("Миниатюры: узел делает их для {} расширений", list->size()));
        return;
      }
      // Checked before the report, so that a request cut short by the run's stop isn't logged as a
      // failure.
      if (ctx.Done()) return;
      // The index is capped at the last entry: i = 0 waits 2 s, i = 4 waits 60 s, and i = 9 still
      // waits 60 s.
      seconds d = kConfigDelays[std::min(i, std::size(kConfigDelays) - 1)];
      report("config", fmt::format("Миниатюры: список расширений узла не получен, повтор через {} с: {}", d.count(),
                                   conf.error().Message()));
      if (clock->Sleep(ctx, d)) return;
    }
  });

  auto cache = std::make_shared<thumbs::Cache>(thumbs::NewCache(app::dataDir(c)));
  // The first sweep runs at once, later ones a day apart; the task shares ownership of the cache
  // with the provider.
  wg.Go([ctx, clock, cache, report] {
    do {
      auto [n, err] = cache->Sweep(ctx);
      if (err && !ctx.Done()) report("sweep", "Миниатюры: уборка кэша: " + err.Message());
    } while (!clock->Sleep(ctx, kSweepEvery));
  });

  thumbProvider = thumbs::NewProvider(
      std::make_shared<thumbs::ClientSource>(client), cache,
      [this] {
        // Read anew at each call, so the provider picks up the node's list once it arrives; until
        // then it gets an empty one.
        auto list = thumbExts.load();
        return list ? *list : std::vector<std::string>{};
      },
      report);
  thumbResolve = thumbs::NewResolver(root, idx->Reader());

  // The provider and the resolver must be set before this call, which hands both to the server. A
  // failure leads to one retry only.
  if (auto err = serveThumbs()) {
    log(fmt::format("Миниатюры: обработчик не зарегистрирован, повтор через {} с: {}", kServeRetry.count(),
                    err.Message()));
    wg.Go([this, ctx, clock] {
      // A stop arriving after this check is still covered, because keep refuses the slot and
      // undoes the registration.
      if (clock->Sleep(ctx, kServeRetry) || thumbStop.stopped()) return;
      if (auto again = serveThumbs()) {
        log("Миниатюры: обработчик не зарегистрирован, работа идёт без миниатюр: " + again.Message());
      }
    });
  }
}

base::Error session::serveThumbs() {
  auto stop = thumbs::Serve(thumbResolve, thumbProvider, log);
  if (!stop) return stop.error();
  // Losing to a stop is no error: keep has already undone the server, so just the success line is
  // left out.
  if (thumbStop.keep(std::move(*stop))) log("Миниатюры: обработчик зарегистрирован");
  return {};
}

void session::stopThumbs() { thumbStop.stop(); }

}  // namespace velkor::run
