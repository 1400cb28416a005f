// What the mirror keeps in the queue's tables: the versions it placed on disk
// (or, for entries without one, that it placed them),
// the seen version of a file before a new one replaces it, and what the queue
// knows for one pass. Each write is an index transaction of its own, opened
// while mu_ is held (the index's lock comes after mu_).
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "windows/mirror/mirror.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

base::Error Mirror::commitRecord(size_t records, const std::function<base::Error(index::Tx&)>& fn) {
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    if (deferred) tx.Unsynced();
    return fn(tx);
  });
  if (err || !deferred) return err;
  *deferred += static_cast<int>(records);
  if (*deferred >= kDeferredSyncs) syncDeferred();
  return {};
}

void Mirror::deferSyncs(bool batched) {
  if (!deferred) deferred = 0;
  batching = batched;
}

void Mirror::commitWaiting() {
  if (waitingCount() == 0) return;
  auto versions = std::exchange(waitingVersions, {});
  auto gone = std::exchange(waitingGone, {});
  base::Error err = commitRecord(versions.size() + gone.size(), [&](index::Tx& tx) -> base::Error {
    if (base::Error e = queue::SetLaid(tx, versions)) return e;
    for (auto& id : gone) {
      auto row = tx.Placed(id);
      if (!row) return row.error();
      if (*row) continue;
      if (base::Error e = queue::ClearStamp(tx, id)) return e;
    }
    return {};
  });
  if (!err) return;
  if (!versions.empty()) {
    log_("Версии на диске не записаны: " + err.Message());
    ++undone;
  }
  for (auto& id : gone) log_(fmt::format("Запись о файле {} не убрана: {}", id, err.Message()));
}

void Mirror::commitWaitingOf(const std::string& id) {
  if (waitingVersions.count(id) || std::find(waitingGone.begin(), waitingGone.end(), id) != waitingGone.end()) {
    commitWaiting();
  }
}

void Mirror::syncDeferred() {
  commitWaiting();
  if (!deferred) return;
  int n = std::exchange(*deferred, 0);
  if (n == 0) return;
  // An empty durable commit syncs the log, and with it every commit before it.
  base::Error err = idx_->Update([](index::Tx& tx) -> base::Error {
    tx.Durable();
    return {};
  });
  if (err) log_("Записи о заглушках не сброшены на диск: " + err.Message());
}

void Mirror::recordVersions(std::map<std::string, std::string> versions) {
  if (batching) {
    // A folder's creations join the waiting ones as they are, not copied;
    // what is left had an older record waiting, which the new one replaces.
    waitingVersions.merge(versions);
    for (auto& [id, sha] : versions) waitingVersions[id] = std::move(sha);
    if (waitingCount() >= static_cast<size_t>(kDeferredSyncs)) commitWaiting();
    return;
  }
  // Without a version the row is still the evidence, read at the next start,
  // that the placeholder was laid: its absence then is the user's.
  base::Error err = commitRecord(versions.size(), [&](index::Tx& tx) { return queue::SetLaid(tx, versions); });
  if (!err) return;
  log_("Версии на диске не записаны: " + err.Message());
  ++undone;
}

void Mirror::followed(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // Inside a page it rides with the page's synced commit, which comes before
  // the page's cursor is stored: lost with a power failure before that, it is
  // what a failure just before it leaves, and the page is read again.
  base::Error err = commitRecord(ids.size(), [&](index::Tx& tx) { return queue::ClearDiskPlaces(tx, ids); });
  // Kept, a place only stands an entry there while its placeholder is there.
  if (err) log_("Места на диске до переноса сервером не сняты: " + err.Message());
}

bool Mirror::keepSeen(const std::string& id, std::string_view rel) {
  commitWaitingOf(id);
  base::Error err = idx_->Update([&](index::Tx& tx) { return queue::KeepSeen(tx, id); });
  if (!err) {
    // Its synced commit took every deferred one before it to the disk.
    if (deferred) *deferred = 0;
    return true;
  }
  log_(fmt::format("«{}»: прочитанная версия не записана — новая версия не положена (повтор позже): {}", rel,
                   err.Message()));
  ++undone;
  return false;
}

std::pair<std::string, bool> Mirror::diskVersion(const std::string& id) {
  commitWaitingOf(id);
  std::optional<std::string> v;
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::DiskVersion(tx, id);
    if (!r) return r.error();
    v = *r;
    return {};
  });
  if (err || !v) return {"", false};
  return {*v, true};
}

void Mirror::readKnown() {
  commitWaiting();
  std::map<std::string, queue::Known> all;
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    auto r = knownFor ? queue::KnownOfIDs(tx, knownWanted) : queue::KnownAll(tx);
    if (!r) return r.error();
    all = std::move(*r);
    return {};
  });
  if (err) {
    known.reset();
    knownFor.reset();
    log_("Записи очереди не прочитаны для сверки: " + err.Message());
  } else {
    known = std::move(all);
  }
  knownWanted.clear();
}

std::function<void()> Mirror::loadKnown(std::optional<std::vector<std::string>> only) {
  known.reset();
  knownFor.reset();
  knownWanted.clear();
  knownLazy = only.has_value();
  if (only) {
    knownFor.emplace(only->begin(), only->end());
    knownWanted = std::move(*only);
  } else {
    readKnown();
  }
  asked = std::set<std::string>{};
  return [this] {
    known.reset();
    knownFor.reset();
    knownWanted.clear();
    knownLazy = false;
    asked.reset();
  };
}

}  // namespace velkor::mirror
