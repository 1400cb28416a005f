// The planner: one task examining waiting paths one at a time, folder walks,
// freeing with its once-per-path failure lines and minute retries, and the
// download line of two tasks with its pause after a transient failure.
#include <fmt/format.h>

#include "core/names/names.h"
#include "windows/paths/paths.h"
#include "windows/pins/internal.h"

namespace velkor::pins {

namespace {

// Windows attribute bits as a folder listing reports them. worthLooking tests them so that a walk
// can pass over an entry without asking the disk for its full state.
constexpr uint32_t kAttrFolder = 0x10;
constexpr uint32_t kAttrOffline = 0x1000;
constexpr uint32_t kAttrRecallOnOpen = 0x40000;
constexpr uint32_t kAttrPinned = 0x80000;
constexpr uint32_t kAttrUnpinned = 0x100000;
constexpr uint32_t kAttrRecallOnData = 0x400000;

// These two errors mean that the state read earlier is out of date or the file is gone, so callers
// print no line for them.
bool quiet(const base::Error& err) { return base::Is(err, errStateChanged) || base::Is(err, errNotOnDisk); }

// Any backslash-separated component is a set-aside name.
bool skipped(std::string_view rel) {
  while (!rel.empty()) {
    size_t i = rel.find('\\');
    // When no backslash is left, substr takes the whole rest, so the last component is tested too
    // before the loop ends.
    if (paths::IsAside(rel.substr(0, i))) return true;
    if (i == std::string_view::npos) break;
    rel.remove_prefix(i + 1);
  }
  return false;
}

// An unpin mark counts even on a file with no content, since the mark itself has to be cleared. A
// pin counts only on a folder or where content may be absent: 0x80000 alone is passed over,
// 0x80000 with 0x400000 is looked at.
bool worthLooking(uint32_t a) {
  if (a & kAttrUnpinned) return true;
  return (a & kAttrPinned) && (a & (kAttrFolder | kAttrRecallOnData | kAttrRecallOnOpen | kAttrOffline));
}

// A top-level name gives an empty path, which stands for the root; "a\b\c" gives "a\b".
std::string_view parentOf(std::string_view rel) {
  size_t i = rel.rfind('\\');
  return i == std::string_view::npos ? std::string_view() : rel.substr(0, i);
}

std::string_view nameOf(std::string_view rel) {
  size_t i = rel.rfind('\\');
  return i == std::string_view::npos ? rel : rel.substr(i + 1);
}

}  // namespace

// The key form shared by the waiting list, the retries, the failure records and the download
// queue. Disk calls and printed lines use the path as given instead.
std::string keyOf(std::string_view rel) { return names::FoldKey(rel); }

// Pin 1 asks to keep content here, pin 2 to free it. A pinned file of 5 bytes with 4 on disk is
// downloaded, and with 5 needs nothing; an unpinned one with 0 on disk only has its mark cleared.
// Folders are decided before the sizes are compared, so theirs play no part.
Decision Decide(const State& s) {
  if (!s.Placeholder) return DecideNothing;
  if (s.Folder) return s.Pin == 1 || s.Pin == 2 ? DecideFolder : DecideNothing;
  if (s.Pin == 1) return s.OnDisk < s.Size ? DecideDownload : DecideNothing;
  if (s.Pin == 2) return s.OnDisk > 0 ? DecideFree : DecideClearMark;
  return DecideNothing;
}

// Both units are truncated: 1500 ms prints as 1 second and 179 s as 2 minutes.
std::string minutes(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{} с", s);
  return fmt::format("{} мин", s / 60);
}

// ---- Lifecycle ----

void Pins::Core::start() {
  planner = std::thread([this] { plan(); });
}

bool Pins::Core::isClosed() {
  std::lock_guard lk(mu);
  return closed;
}

// Timer callbacks take mu, so a Stop that waited for a running callback would deadlock if called
// under it. Code holding mu therefore only moves timers into stopped, and they are stopped and
// destroyed here after the lock is released. Never call this with mu held.
void Pins::Core::bury() {
  std::vector<std::unique_ptr<base::Timer>> ts;
  {
    std::lock_guard lk(mu);
    ts.swap(stopped);
  }
  for (auto& t : ts) t->Stop();
}

void Pins::Core::close(const std::function<void()>& stopFetches) {
  {
    std::lock_guard lk(attachMu);
    if (attached) std::exchange(attached, nullptr)();
  }
  {
    std::lock_guard lk(mu);
    // A repeated close skips the tables but still goes through the join and the wait below.
    if (!closed) {
      closed = true;
      for (auto& [_, r] : retry) stopped.push_back(std::move(r.t));
      retry.clear();
      for (auto& [_, t] : again) stopped.push_back(std::move(t));
      again.clear();
      if (pauseTmr.t) stopped.push_back(std::move(pauseTmr.t));
      // Waiters on paths not yet examined are released here; those of a batch already taken are
      // released by plan() when it finishes that batch.
      for (auto& [_, it] : work) {
        for (auto& d : it.done) d->Close();
      }
      work.clear();
      order.clear();
      queue.clear();
      // Wakes a planner sleeping on an empty list, without which the join below would not return.
      cond.notify_all();
    }
  }
  bury();
  if (planner.joinable()) planner.join();
  // A download finishes its fetch and ends without touching the state; the
  // manager still waits for it, since the task runs on this manager's disk.
  // The fetch blocks until its provider answers, so a slow link would hold the
  // close: the caller's stopFetches ends those answers first (the engine
  // closes its hydrator there), now that no new download starts.
  if (stopFetches) stopFetches();
  downloads.Wait();
}

// ---- Events and the waiting list ----

void Pins::Core::event(const watch::Event& ev) {
  // Only Added lets a path take over its folder's pin. Modified is not forced, so a change to a
  // folder already known as pinned does not walk it again. After an overflow the lost events are
  // made up for by an item with the empty path, which walks the whole root.
  switch (ev.Action) {
    case watch::Added: enqueue(ev.RelPath, true, true, std::nullopt, {}); break;
    case watch::Modified: enqueue(ev.RelPath, false, false, std::nullopt, {}); break;
    case watch::RenamedNew: enqueue(ev.RelPath, false, true, std::nullopt, {}); break;
    case watch::Removed:
    case watch::RenamedOld: forget(ev.RelPath); break;
    case watch::Overflow: enqueue("", false, true, std::nullopt, {}); break;
    case watch::Stopped: {
      std::string line = "Наблюдение за папкой остановлено, закрепление не отслеживается";
      if (ev.Err) line += ": " + ev.Err.Message();
      say(line);
      break;
    }
    default: break;
  }
}

void Pins::Core::enqueue(const std::string& rel, bool added, bool force, std::optional<base::Context> ctx,
                         std::vector<Done> done) {
  if (!rel.empty() && skipped(rel)) return;
  std::string key = keyOf(rel);
  std::lock_guard lk(mu);
  // The channels are closed even when the item is refused, so that a caller waiting on them does
  // not hang.
  if (closed) {
    for (auto& d : done) d->Close();
    return;
  }
  addLocked(std::move(key), rel, added, force, std::move(ctx), std::move(done));
  cond.notify_all();
}

// The keys are folded before the lock is taken: a created list may be long.
void Pins::Core::enqueueAdded(const std::vector<std::string>& rels) {
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(rels.size());
  for (auto& r : rels) {
    if (!r.empty() && skipped(r)) continue;
    keyed.emplace_back(keyOf(r), &r);
  }
  // One lock for the whole list keeps the planner from taking an item halfway through, so
  // neighbours from one folder are all in place when it gathers a batch.
  std::lock_guard lk(mu);
  if (closed) return;
  for (auto& [key, rel] : keyed) addLocked(std::move(key), *rel, true, true, std::nullopt, {});
  cond.notify_all();
}

// Under mu.
void Pins::Core::addLocked(std::string key, const std::string& rel, bool added, bool force,
                           std::optional<base::Context> ctx, std::vector<Done> done) {
  // work and order hold the same keys, one entry per path. A repeated request keeps its place in
  // line and its flags add up: Modified followed by Added leaves one item with added and force
  // both set. A newer context replaces the older one, while all waiters are kept.
  if (auto it = work.find(key); it != work.end()) {
    it->second.added = it->second.added || added;
    it->second.force = it->second.force || force;
    if (ctx) it->second.ctx = std::move(ctx);
    for (auto& d : done) it->second.done.push_back(std::move(d));
    return;
  }
  work.emplace(key, item{rel, added, force, std::move(ctx), std::move(done)});
  order.push_back(std::move(key));
}

void Pins::Core::forget(const std::string& rel) {
  std::string key = keyOf(rel);
  // Matches the path and what lies under it: for "a\b" that is "a\b" and "a\b\c", but not "a\bc".
  auto below = [&](const std::string& k) {
    return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '\\');
  };
  {
    std::lock_guard lk(mu);
    // Waiting items and queued downloads are left alone: if the path is still gone when their turn
    // comes, the look reports errNotOnDisk and they end quietly.
    std::erase_if(folderPin, [&](auto& p) { return below(p.first); });
    for (auto it = retry.begin(); it != retry.end();) {
      if (below(it->first)) {
        stopped.push_back(std::move(it->second.t));
        it = retry.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(freeFail, [&](auto& k) { return below(k); });
    std::erase_if(broken, [&](auto& p) { return below(p.first); });
  }
  bury();
}

// Under mu.
void Pins::Core::settled(const std::string& key) {
  if (auto it = retry.find(key); it != retry.end()) {
    stopped.push_back(std::move(it->second.t));
    retry.erase(it);
  }
  freeFail.erase(key);
  broken.erase(key);
}

// ---- The planner task ----

void Pins::Core::plan() {
  for (;;) {
    std::vector<std::pair<std::string, item>> batch;
    {
      std::unique_lock lk(mu);
      cond.wait(lk, [&] { return !order.empty() || closed; });
      if (closed) break;
      // Relies on each key in order being present in work; extracting the node lets the key be
      // moved out rather than copied.
      auto take = [&] {
        auto node = work.extract(order.front());
        order.pop_front();
        batch.emplace_back(std::move(node.key()), std::move(node.mapped()));
      };
      take();
      // New placeholders of one folder wait side by side (the created list
      // comes folder by folder) and are examined together.
      if (batch.front().second.added && !batch.front().second.rel.empty()) {
        // Has to be a copy: batch grows below, and reallocating it can move the characters of a
        // short path, leaving a view dangling.
        const std::string folder(parentOf(batch.front().second.rel));
        while (!order.empty()) {
          const item& next = work.find(order.front())->second;
          // Only an unbroken run is gathered: with a\1, a\2, b\1, a\3 waiting, the batch is a\1
          // and a\2, and a\3 waits for its own turn.
          if (!next.added || next.rel.empty() || parentOf(next.rel) != folder) break;
          take();
        }
      }
    }
    bury();
    if (batch.size() > 1) {
      examineTogether(batch);
    } else {
      item& it = batch.front().second;
      base::Context ctx = it.ctx ? *it.ctx : base::Context::Background();
      if (!it.rel.empty()) {
        examine(ctx, it.rel, it.added, it.force);
      } else {
        walk(ctx, "", false);
      }
    }
    bury();
    // Closed only after the examination, so Scan returns once its walk is over; downloads the walk
    // queued may still be running.
    for (auto& [_, it] : batch) {
      for (auto& d : it.done) d->Close();
    }
  }
}

// Added paths of one folder: the folder is looked at once for a pin to pass
// on. Unless it is pinned, its listing decides as a walk does: a child showing
// no mark worth a look is a file that needs nothing, with no look of its own.
void Pins::Core::examineTogether(std::vector<std::pair<std::string, item>>& batch) {
  const std::string folder(parentOf(batch.front().second.rel));
  const auto parent = dsk->look(folder);
  // The keys are views into the names held by listed, which must outlive this map.
  std::map<std::string_view, uint32_t> shown;
  // Starts as a failure so that under a pinned folder shown stays empty and each child goes
  // through examine, where it takes over the pin.
  base::Result<std::vector<entry>> listed = base::Fail(errNotOnDisk);
  if (!parent || parent->Pin != 1) listed = dsk->list(folder);
  if (listed) {
    for (auto& e : *listed) shown.emplace(e.name, e.attrs);
  }
  for (auto& [key, it] : batch) {
    if (isClosed()) return;
    auto a = shown.find(nameOf(it.rel));
    // A name missing from the listing, or spelled differently there, falls through to a full
    // examination.
    if (a != shown.end() && !(a->second & kAttrFolder) && !worthLooking(a->second)) {
      std::lock_guard lk(mu);
      settled(key);
      continue;
    }
    examine(it.ctx ? *it.ctx : base::Context::Background(), it.rel, it.added, it.force, &parent);
  }
}

void Pins::Core::examine(const base::Context& ctx, const std::string& rel, bool added, bool force,
                         const base::Result<State>* parentSt) {
  auto st = dsk->look(rel);
  if (!st) return lookFailed(rel, st.error());
  if (added && st->Placeholder) {
    auto parent = parentSt ? *parentSt : dsk->look(std::string(parentOf(rel)));
    // Only pins 0 and 4 give way to the folder's pin; any other value on the new placeholder is
    // kept.
    if (parent && parent->Pin == 1 && (st->Pin == 0 || st->Pin == 4)) {
      base::Error err = dsk->setPin(rel, 1, st->Folder, st->Pin);
      if (!err) {
        // The copy is updated so that act decides on the new pin without a second look: an empty
        // placeholder of 5000 bytes goes straight to the download queue.
        st->Pin = 1;
      } else if (!quiet(err)) {
        say(fmt::format("«{}»: не закреплён вслед за папкой: {}", rel, err));
      }
    }
  }
  act(ctx, rel, force, false, *st);
}

void Pins::Core::lookFailed(const std::string& rel, const base::Error& err) {
  std::string key = keyOf(rel);
  if (base::Is(err, errNotOnDisk)) {
    std::lock_guard lk(mu);
    settled(key);
    return;
  }
  bool logged;
  {
    std::lock_guard lk(mu);
    // A path whose failed free was already printed is retried silently; for any other path the
    // read failure is printed and no retry is armed.
    logged = freeFail.count(key) > 0;
  }
  if (logged) return armRetry(rel);
  say(fmt::format("«{}»: не прочитано состояние закрепления: {}", rel, err));
}

void Pins::Core::act(const base::Context& ctx, const std::string& rel, bool force, bool freeing, const State& st) {
  Decision d = Decide(st);
  // A decision other than freeing makes earlier free failures irrelevant. For DecideFree they are
  // kept, otherwise each minute's retry would print its line again.
  if (d != DecideFree) {
    std::lock_guard lk(mu);
    settled(keyOf(rel));
  }
  switch (d) {
    case DecideFree: freeFile(rel); break;
    case DecideClearMark:
      if (auto err = dsk->setPin(rel, 0, false, 2); err && !quiet(err)) {
        say(fmt::format("«{}»: отметка «Освободить место» не снята: {}", rel, err));
      }
      break;
    case DecideFolder:
      if (st.Pin == 1) {
        pinnedFolder(ctx, rel, force);
      } else {
        // During a freeing walk the mark was already spread from the folder where it began, so
        // nested folders are only walked and cleared.
        freeFolder(ctx, rel, !freeing);
      }
      break;
    case DecideDownload: download(rel); break;
    case DecideNothing:
      // Remembering the neutral pin lets pinnedFolder later recognise a switch to 1 as a change.
      if (st.Folder) setFolderPin(rel, st.Pin);
      break;
  }
}

// Returns the pin remembered before and whether there was one; a folder seen for the first time
// gives {0, false}.
std::pair<uint32_t, bool> Pins::Core::setFolderPin(const std::string& rel, uint32_t pin) {
  std::lock_guard lk(mu);
  auto [it, inserted] = folderPin.try_emplace(keyOf(rel), pin);
  if (inserted) return {0, false};
  return {std::exchange(it->second, pin), true};
}

// A folder first seen with pin 1 is walked without spreading the mark. A change from 2 to 1
// spreads it first, so the walk finds the children already pinned. Pin 1 seen again without force
// does nothing.
void Pins::Core::pinnedFolder(const base::Context& ctx, const std::string& rel, bool force) {
  auto [prev, had] = setFolderPin(rel, 1);
  if (!force && had && prev == 1) return;
  if (had && prev != 1) {
    if (auto err = dsk->setPin(rel, 1, true, 1); err && !quiet(err)) {
      say(fmt::format("«{}»: отметка «Всегда сохранять» не разнесена по папке: {}", rel, err));
    }
  }
  walk(ctx, rel, false);
}

void Pins::Core::freeFolder(const base::Context& ctx, const std::string& rel, bool propagate) {
  setFolderPin(rel, 2);
  if (propagate) {
    if (auto err = dsk->setPin(rel, 2, true, 2); err && !quiet(err)) {
      say(fmt::format("«{}»: отметка «Освободить место» не разнесена по папке: {}", rel, err));
    }
  }
  walk(ctx, rel, true);
  // The folder's own mark is cleared last. A cancelled walk leaves it in place, so a later walk
  // finds the folder and resumes the work.
  if (ctx.Done()) return;
  base::Error err = dsk->setPin(rel, 0, false, 2);
  if (!err) {
    setFolderPin(rel, 0);
  } else if (base::Is(err, errStateChanged)) {
    // The mark changed while the folder was being walked, so it is examined anew, forced because
    // the remembered pin may match.
    enqueue(rel, false, true, std::nullopt, {});
  } else if (!base::Is(err, errNotOnDisk)) {
    say(fmt::format("«{}»: отметка «Освободить место» у папки не снята: {}", rel, err));
  }
}

void Pins::Core::walk(const base::Context& ctx, const std::string& rel, bool freeing) {
  auto list = dsk->list(rel);
  if (!list) {
    if (!base::Is(list.error(), errNotOnDisk)) say(fmt::format("«{}»: папка не прочитана: {}", rel, list.error()));
    return;
  }
  for (auto& e : *list) {
    if (ctx.Done() || isClosed()) return;
    if (paths::IsAside(e.name)) continue;
    std::string child = rel.empty() ? e.name : rel + "\\" + e.name;
    if (worthLooking(e.attrs)) {
      auto st = dsk->look(child);
      if (!st) {
        lookFailed(child, st.error());
        continue;
      }
      act(ctx, child, true, freeing, *st);
      // act has already walked a folder decided as DecideFolder. Other marked folders, such as one
      // that is not a placeholder, are entered here, since children can carry marks of their own.
      if (st->Folder && Decide(*st) != DecideFolder) walk(ctx, child, freeing);
    } else if (e.folder()) {
      walk(ctx, child, freeing);
    }
  }
}

// ---- Freeing ----

void Pins::Core::freeFile(const std::string& rel) {
  base::Error err = dsk->free(rel);
  std::string key = keyOf(rel);
  if (!err) {
    {
      std::lock_guard lk(mu);
      settled(key);
    }
    say(fmt::format("«{}»: место освобождено", rel));
    return;
  }
  if (quiet(err)) {
    std::lock_guard lk(mu);
    settled(key);
    return;
  }
  if (base::Is(err, errInUse)) {
    return freeFailed(rel, fmt::format("«{}»: место не освобождено — файл сейчас открыт; повтор через минуту", rel));
  }
  if (base::Is(err, errReopened)) {
    bool giveUp = false;
    {
      std::lock_guard lk(mu);
      // Counts attempts in a row broken by another open. With a limit of 3, two failures lead to
      // short waits and the third to the minute's retry; erasing the entry makes that retry count
      // from 1 again.
      int n = ++broken[key];
      if (n >= kReopenedLimit) {
        broken.erase(key);
        giveUp = true;
      }
    }
    if (!giveUp) return enqueueLater(rel);
    return freeFailed(rel,
                      fmt::format("«{}»: место не освобождено — файл всё время открывают; повтор через минуту", rel));
  }
  if (base::Is(err, errEditUnsent) || base::Is(err, errChangedHere) || base::Is(err, errHoldsWork)) {
    return freeFailed(
        rel, fmt::format("«{}»: место не освобождено — здесь правка, которая ещё не отправлена; повтор через минуту", rel));
  }
  // The check is merely not finished, so the retry is armed without a line and without marking the
  // path as failed.
  if (base::Is(err, errUnchecked) || base::Is(err, errHashing)) return armRetry(rel);
  if (base::Is(err, errKnownUnread)) {
    return freeFailed(rel, fmt::format("«{}»: место не освобождено — {}; повтор через минуту", rel, err));
  }
  if (base::Is(err, errSeenUnwritten)) {
    // The wrapper's message already says that the version was not recorded, so only its cause goes
    // into the line.
    auto* ns = base::As<noSeen>(err);
    return freeFailed(rel, fmt::format("«{}»: место не освобождено — прочитанная версия не записана ({}); повтор "
                                       "через минуту",
                                       rel, ns ? ns->cause : err));
  }
  freeFailed(rel, fmt::format("«{}»: место не освобождено: {}; повтор через минуту", rel, err));
}

// insert reports true only for the first failure since the path was last settled or forgotten,
// which limits the line to one; the retry is requested each time.
void Pins::Core::freeFailed(const std::string& rel, const std::string& text) {
  bool now = false;
  {
    std::lock_guard lk(mu);
    if (!closed) now = freeFail.insert(keyOf(rel)).second;
  }
  if (now) say(text);
  armRetry(rel);
}

void Pins::Core::armRetry(const std::string& rel) {
  std::string key = keyOf(rel);
  std::lock_guard lk(mu);
  // One timer per path: a further failure does not push back a retry already due.
  if (closed || retry.count(key)) return;
  // The number lets the callback recognise its own entry and leave a later timer for the same path
  // alone. mu is held until the entry is stored, so a callback that fires at once cannot look for
  // it too early.
  uint64_t g = ++gen;
  auto t = clock->AfterFunc(retryEvery, [this, key, rel, g] {
    {
      std::lock_guard lk(mu);
      auto it = retry.find(key);
      if (it != retry.end() && it->second.gen == g) {
        // The callback hands its own timer over instead of destroying it while running inside it.
        // The lock ends before enqueue, which takes mu itself.
        stopped.push_back(std::move(it->second.t));
        retry.erase(it);
      }
    }
    enqueue(rel, false, false, std::nullopt, {});
  });
  retry[key] = timed{g, std::move(t)};
}

// The re-examination of a file opened while it was being freed. The manager
// owns these timers: Close stops them, so none runs into a closed manager.
void Pins::Core::enqueueLater(const std::string& rel) {
  std::lock_guard lk(mu);
  if (closed) return;
  uint64_t g = ++gen;
  // Keyed by number, not by path, so one path may have several of these timers; enqueue merges
  // them into one item.
  again[g] = clock->AfterFunc(kAgainAfter, [this, rel, g] {
    {
      std::lock_guard lk(mu);
      if (auto it = again.find(g); it != again.end()) {
        stopped.push_back(std::move(it->second));
        again.erase(it);
      }
    }
    enqueue(rel, false, false, std::nullopt, {});
  });
}

// ---- Downloads ----

void Pins::Core::download(const std::string& rel) {
  std::string key = keyOf(rel);
  std::lock_guard lk(mu);
  // A key stays in queued while its download waits, runs or is put back for another attempt, so
  // asking again adds nothing.
  if (closed || queued.count(key)) return;
  queued.insert(key);
  queue.push_back(job{key, rel});
  pumpLocked();
}

// Called with mu held whenever a slot frees up, work arrives or a pause ends. During a pause it
// starts nothing, and the call that ends the pause resumes the queue.
void Pins::Core::pumpLocked() {
  while (!closed && running < kDownloads && !queue.empty()) {
    if (clock->Now() < paused) return;
    job j = std::move(queue.front());
    queue.pop_front();
    running++;
    downloads.Go([this, j] { run(j.key, j.rel); });
  }
}

void Pins::Core::run(const std::string& key, const std::string& rel) {
  // Runs without mu, as a fetch can take long and the planner needs the lock meanwhile.
  base::Error err = fetchIfAsked(rel);
  std::unique_lock lk(mu);
  if (closed) return;
  running--;
  if (err && IsTransient(err)) {
    // The key stays in queued and the attempt is not counted in fails, so a lost connection never
    // uses up a file's attempts.
    queue.push_back(job{key, rel});
    // paused stays set until the timer or resume clears it, so a second task failing in the same
    // pause extends it silently: with five minutes, failures at 0:00 and 0:30 give one line and an
    // end at 5:30.
    if (paused == base::Time{}) {
      say(fmt::format("Скачивание закреплённых файлов приостановлено на {}: «{}»: {}", minutes(pauseFor), rel, err));
    }
    paused = clock->Now() + std::chrono::duration_cast<base::Time::duration>(pauseFor);
    if (pauseTmr.t) stopped.push_back(std::move(pauseTmr.t));
    uint64_t g = ++gen;
    pauseTmr = timed{g, clock->AfterFunc(pauseFor, [this, g] {
                       std::lock_guard lk(mu);
                       // A replaced or withdrawn timer may still fire; it must not end a newer
                       // pause.
                       if (pauseTmr.gen != g || !pauseTmr.t) return;
                       stopped.push_back(std::move(pauseTmr.t));
                       paused = base::Time{};
                       pumpLocked();
                     })};
    // bury() takes mu, so the lock has to be released first. No pump is needed, since the pause
    // has just begun.
    lk.unlock();
    bury();
    return;
  }
  if (err) {
    // The file goes behind the others for its next attempt. On the last one both records are
    // erased, so a later request starts with a clean count.
    int n = ++fails[key];
    if (n >= kAttempts) {
      queued.erase(key);
      fails.erase(key);
      say(fmt::format("«{}»: закреплённый файл не скачан после {} попыток: {}", rel, kAttempts, err));
    } else {
      queue.push_back(job{key, rel});
    }
  } else {
    queued.erase(key);
    fails.erase(key);
  }
  pumpLocked();
}

// The pin may have changed while the job waited, so it is read again before fetching. A file that
// is gone or no longer asked for counts as success, which makes run drop its records.
base::Error Pins::Core::fetchIfAsked(const std::string& rel) {
  auto st = dsk->look(rel);
  if (!st) return base::Is(st.error(), errNotOnDisk) ? base::Error{} : st.error();
  if (Decide(*st) != DecideDownload) return {};
  if (base::Error err = dsk->fetch(rel)) {
    auto again = dsk->look(rel);
    if (!again && base::Is(again.error(), errNotOnDisk)) return {};
    return err;
  }
  auto after = dsk->look(rel);
  // A fetch that reports success but leaves, say, 4 of 5 bytes on disk becomes an ordinary error
  // and counts as an attempt.
  if (after && Decide(*after) == DecideDownload) {
    return base::Error::New(fmt::format("после скачивания на диске {} байт из {}", after->OnDisk, after->Size));
  }
  return {};
}

void Pins::Core::resume() {
  {
    std::lock_guard lk(mu);
    // Must be cleared before pumping, because pumpLocked starts nothing while the time is ahead of
    // the clock.
    paused = base::Time{};
    if (pauseTmr.t) stopped.push_back(std::move(pauseTmr.t));
    pumpLocked();
  }
  bury();
}

// ---- Pins ----

std::unique_ptr<Pins> Pins::New(std::string_view root, base::LogFn log, Options opts) {
  auto c = std::make_shared<Core>();
  c->log = std::move(log);
  c->clock = opts.Clock ? opts.Clock : &base::RealClock();
  c->retryEvery = opts.RetryEvery;
  c->pauseFor = opts.PauseFor;
  c->vetoLimit = opts.VetoLimit;
  // Only the manager's own subscription hands events to the table; the mirror,
  // sharing it, only announces and withdraws.
  c->creations = std::make_shared<mirror::Expectations>([core = c.get()](const watch::Event& ev) { core->event(ev); },
                                                        *c->clock);
  if (opts.Disk) {
    c->dsk = std::move(opts.Disk);
  } else {
    // A path with the extended prefix skips Clean and only loses trailing backslashes, so joining
    // it with a relative path does not double them.
    std::string r = root.starts_with("\\\\?\\") ? std::string(root) : paths::Clean(root);
    while (r.size() > 1 && r.back() == '\\') r.pop_back();
    auto d = std::make_shared<winDisk>(std::move(r));
    d->attach(c.get());
    c->dsk = std::move(d);
  }
  // Started last: the planner thread uses the disk and the clock as soon as it has an item.
  c->start();
  return std::unique_ptr<Pins>(new Pins(std::move(c)));
}

Pins::~Pins() { Close(); }

// Stores a fresh constant copy behind a shared pointer, so a reader holding the previous check can
// finish with it.
void Pins::SetLocalCheck(LocalCheck lc) { c_->local.store(std::make_shared<const LocalCheck>(std::move(lc))); }

void Pins::Check(const std::vector<std::string>& rels) {
  c_->creations->ForgetAt(rels);
  c_->enqueueAdded(rels);
}

std::shared_ptr<mirror::Expectations> Pins::Creations() { return c_->creations; }

// Neither added nor forced: the path does not take over its folder's pin, and a folder known as
// pinned is not walked again.
void Pins::Recheck(std::string_view rel) { c_->enqueue(std::string(rel), false, false, std::nullopt, {}); }

watch::Cancel Pins::Attach(watch::Subscriber& sub) {
  std::lock_guard lk(c_->attachMu);
  if (c_->isClosed()) return [] {};  // a closed manager takes no events
  // At most one subscription is kept; attaching again cancels the earlier one.
  if (c_->attached) std::exchange(c_->attached, nullptr)();
  auto cancel = sub.Subscribe([c = c_](const watch::Event& ev) { c->creations->Handle(ev); });
  // The flag is shared by the stored and the returned copy of the cancel function, so the
  // subscription is cancelled once whichever is called first.
  auto once = std::make_shared<std::once_flag>();
  c_->attached = [cancel = std::move(cancel), once] { std::call_once(*once, cancel); };
  return c_->attached;
}

base::Error Pins::Scan(const base::Context& ctx) {
  // Nothing is sent on this channel; closing it is the signal. Shared ownership keeps it valid for
  // the planner when Scan returns early on its context.
  auto ch = std::make_shared<base::Chan<bool>>(1);
  c_->enqueue("", false, true, ctx, {ch});
  auto r = ch->Recv(ctx);
  // The channel is closed both after a finished walk and by close(), so isClosed tells the two
  // apart.
  if (!r && base::Is(r.error(), base::ErrClosed)) {
    if (c_->isClosed()) return errPinsClosed;
  }
  return ctx.Err();
}

void Pins::Resume() { c_->resume(); }

}  // namespace velkor::pins
