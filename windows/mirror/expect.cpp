#include "windows/mirror/expect.h"

#include <algorithm>

#include "core/names/names.h"

namespace velkor::mirror {

struct Expectations::Item {
  std::string key;
  // The kinds as one bit each: a look-up tests one word, and an item needs
  // no list of its own.
  uint32_t kinds = 0;
  base::SteadyTime expires;
  bool sticky = false;
  bool gone = false;
  // Registrations it stands for: one at a key that already holds one of the
  // same kind and kinds joins it (a folder's many moves, or a path moved away
  // and back while its events wait, would otherwise pile up one per move,
  // each scanned at every look-up); each Forget, and each event a one-shot
  // one takes, takes one back.
  int refs = 1;
};

namespace {

// The watcher's kinds all fit a word; OVERFLOW and STOPPED, which are never
// expected, have no bit.
uint32_t bitOf(watch::Action a) { return a < 32 ? uint32_t{1} << a : 0; }

}  // namespace

Expectations::Expectations(watch::Handler foreign, base::Clock& clock) : foreign_(std::move(foreign)), clock_(clock) {}

std::string Expectations::pathKey(std::string_view rel) {
  // The mirror's own paths are already in the one spelling: folded as they are.
  if (!rel.empty() && rel.front() != '\\' && rel.back() != '\\' && rel.find('/') == std::string_view::npos) {
    return names::FoldKey(rel);
  }
  std::string p(rel);
  std::replace(p.begin(), p.end(), '/', '\\');
  size_t b = p.find_first_not_of('\\');
  if (b == std::string::npos) return names::FoldKey("");
  size_t e = p.find_last_not_of('\\');
  return names::FoldKey(std::string_view(p).substr(b, e - b + 1));
}

void Expectations::prune(List& list, base::SteadyTime now) {
  // Lives only grow, so nothing has expired before the soonest: the table of
  // a long run of moves whose events never come is not read item by item at
  // every step.
  if (now < list.soonest) return;
  list.soonest = base::SteadyTime::max();
  std::erase_if(list, [&](const std::shared_ptr<Item>& x) {
    if (now < x->expires) {
      list.soonest = std::min(list.soonest, x->expires);
      return false;
    }
    x->gone = true;
    count_ -= x->refs;
    return true;
  });
}

Expectations::List* Expectations::pruned(const std::string& key, base::SteadyTime now) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return nullptr;
  prune(it->second, now);
  if (it->second.empty()) {
    byKey_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Expectations::sweep(base::SteadyTime now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + kSweepInterval;
  std::vector<std::string> keys;
  for (auto& [k, _] : byKey_) keys.push_back(k);
  for (auto& k : keys) pruned(k, now);
}

void Expectations::add(const std::string& key, List& list, uint32_t kinds, bool sticky, base::SteadyTime expires,
                       Token& t) {
  ++count_;
  // Sticky items stand before the one-shot ones (a MODIFIED event matches
  // only the former, any other only the latter, so the order between them
  // changes no match). A registration joins a live item of its kind with the
  // same kinds, which then lives as long as the later would: one that joins a
  // one-shot item stands behind the earlier registrations, as an item of its
  // own at the end of the list would, and the first matching event takes one
  // of them either way.
  size_t firstShot = 0;
  for (; firstShot < list.size() && list[firstShot]->sticky; ++firstShot) {
    auto& x = list[firstShot];
    if (!sticky || x->kinds != kinds) continue;
    x->expires = std::max(x->expires, expires);
    ++x->refs;
    t.items.push_back(x);
    return;
  }
  if (!sticky) {
    for (size_t i = firstShot; i < list.size(); ++i) {
      auto& x = list[i];
      if (x->kinds != kinds) continue;
      x->expires = std::max(x->expires, expires);
      ++x->refs;
      t.items.push_back(x);
      return;
    }
  }
  auto it = std::make_shared<Item>(Item{key, kinds, expires, sticky, false});
  list.soonest = std::min(list.soonest, expires);
  if (sticky) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(firstShot), it);
  } else {
    list.push_back(it);
  }
  t.items.push_back(std::move(it));
}

void Expectations::expectLocked(std::string_view rel, std::span<const watch::Action> kinds, base::SteadyTime now,
                                Token& t) {
  if (kinds.empty()) return;
  // One look at the key finds its list or makes it, for the sticky and the
  // one-shot part alike; a folder's many moves mostly find a sticky one to
  // join, which costs no new item.
  auto [at, fresh] = byKey_.try_emplace(pathKey(rel));
  const std::string& key = at->first;
  List& list = at->second;
  if (!fresh) prune(list, now);
  bool more = false;
  uint32_t others = 0;
  for (watch::Action k : kinds) {
    if (k == watch::Modified) {
      add(key, list, bitOf(watch::Modified), true, now + kModifiedLife, t);
    } else {
      others |= bitOf(k);
      more = true;
    }
  }
  if (more) add(key, list, others, false, now + kOneShotLife, t);
}

void Expectations::remove(const std::string& key, List& list, size_t i) {
  list[i]->gone = true;
  count_ -= list[i]->refs;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  if (list.empty()) byKey_.erase(key);
}

Expectations::Token Expectations::Expect(std::string_view rel, std::span<const watch::Action> kinds) {
  std::lock_guard lk(mu_);
  base::SteadyTime now = clock_.Monotonic();
  sweep(now);
  Token t;
  expectLocked(rel, kinds, now, t);
  return t;
}

Expectations::Token Expectations::Expect(std::span<const Want> wants) {
  std::lock_guard lk(mu_);
  base::SteadyTime now = clock_.Monotonic();
  sweep(now);
  Token t;
  t.items.reserve(2 * wants.size());
  for (auto& w : wants) expectLocked(w.rel, w.kinds, now, t);
  return t;
}

void Expectations::Forget(std::span<const Token> tokens) {
  std::lock_guard lk(mu_);
  for (auto& t : tokens) {
    for (auto& x : t.items) {
      if (x->gone) continue;
      auto it = byKey_.find(x->key);
      if (it == byKey_.end()) continue;
      auto& list = it->second;
      auto at = std::find(list.begin(), list.end(), x);  // that very expectation
      if (at == list.end()) continue;
      if (x->refs > 1) {
        --x->refs;
        --count_;
        continue;
      }
      remove(x->key, list, static_cast<size_t>(at - list.begin()));
    }
  }
}

void Expectations::ForgetAt(std::span<const std::string> rels) {
  std::vector<std::string> keys;
  keys.reserve(rels.size());
  for (auto& r : rels) keys.push_back(pathKey(r));
  std::lock_guard lk(mu_);
  for (auto& k : keys) {
    auto it = byKey_.find(k);
    if (it == byKey_.end()) continue;
    for (auto& x : it->second) {
      x->gone = true;
      count_ -= x->refs;
    }
    byKey_.erase(it);
  }
}

bool Expectations::Match(const watch::Event& e) {
  if (e.Action == watch::Overflow || e.Action == watch::Stopped) return false;
  std::lock_guard lk(mu_);
  base::SteadyTime now = clock_.Monotonic();
  sweep(now);
  std::string key = pathKey(e.RelPath);
  List* list = pruned(key, now);
  if (!list) return false;
  for (size_t i = 0; i < list->size(); ++i) {
    auto& x = (*list)[i];
    if (!(x->kinds & bitOf(e.Action))) continue;
    if (x->sticky) {
      x->expires = std::max(x->expires, now + kModifiedExtension);
    } else if (x->refs > 1) {
      --x->refs;
      --count_;
    } else {
      remove(key, *list, i);
    }
    return true;
  }
  return false;
}

void Expectations::Handle(const watch::Event& e) {
  if (!Match(e) && foreign_) foreign_(e);
}

bool Expectations::Expecting(std::string_view rel) {
  std::lock_guard lk(mu_);
  // A scan asks of every path it reads, mostly while nothing is expected: no
  // key is folded then.
  if (byKey_.empty()) return false;
  return pruned(pathKey(rel), clock_.Monotonic()) != nullptr;
}

int Expectations::Pending() {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace velkor::mirror
