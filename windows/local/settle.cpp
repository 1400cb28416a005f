#include "windows/local/settle.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <tuple>
#include <type_traits>

#include "core/names/names.h"
#include "windows/local/rules.h"

namespace velkor::local {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);

std::string_view trim(std::string_view p) {
  while (!p.empty() && p.front() == '\\') p.remove_prefix(1);
  while (!p.empty() && p.back() == '\\') p.remove_suffix(1);
  return p;
}

std::string keyOf(std::string_view p) { return names::FoldKey(trim(p)); }

size_t depth(std::string_view p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '\\')); }

// key lies inside the folder of folderKey.
bool under(std::string_view key, std::string_view folderKey) {
  return key.size() > folderKey.size() && key.starts_with(folderKey) && key[folderKey.size()] == '\\';
}

bool underAny(std::string_view key, const std::vector<std::string>& folderKeys) {
  return std::ranges::any_of(folderKeys, [&](const std::string& f) { return under(key, f); });
}

// An item as one pass saw it, and whether a rule has accounted for it.
struct Slot {
  Seen s;
  std::string key;
  bool used = false;
};

// Prefers a over the kept b for the same key; t is the rename target a notice
// named for that key, if any.
bool better(std::string_view t, const Seen& a, const Seen& b) {
  if (a.Exists != b.Exists) return a.Exists;
  if (a.Placeholder != b.Placeholder) return !a.Placeholder;
  if (a.InSync != b.InSync) return !a.InSync;
  if (a.Rel != b.Rel && !t.empty() && (a.Rel == t) != (b.Rel == t)) return a.Rel == t;
  if (a.Rel != b.Rel) return a.Rel < b.Rel;
  if (a.ID != b.ID) return a.ID < b.ID;
  if (a.Size != b.Size) return a.Size < b.Size;
  if (a.WriteTime != b.WriteTime) return a.WriteTime < b.WriteTime;
  if (a.Steady != b.Steady) return !a.Steady;
  if (a.Folder != b.Folder) return a.Folder;
  return false;
}

struct State {
  std::vector<Slot> slots;  // in key order, one per key
  std::map<std::string, std::vector<size_t>, std::less<>> byID;  // existing placeholders carrying the id

  // The slots are in key order: a key is found by halving, with no map of
  // them to build for a burst's thousands.
  size_t at(std::string_view key) const {
    auto it = std::lower_bound(slots.begin(), slots.end(), key,
                               [](const Slot& sl, std::string_view k) { return sl.key < k; });
    return it == slots.end() || it->key != key ? npos : static_cast<size_t>(it - slots.begin());
  }
};

// Readings given as a vector that is not const are moved from (each is taken
// once at most).
template <class Readings>
State newState(Readings& seen, const std::vector<Notice>& notices) {
  std::map<std::string, std::string, std::less<>> renames;
  for (const auto& n : notices)
    if (n.Kind == kNoticeRename && !outside(n.To)) renames[keyOf(n.To)] = std::string(trim(n.To));
  // Each reading's key with its place in seen, in key order and, among equal
  // keys, in the order given: the one kept for a key is then chosen as the
  // readings come. The readings mostly come in key order already.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(seen.size());
  for (size_t i = 0; i < seen.size(); i++) {
    auto rel = trim(seen[i].Rel);
    if (!rel.empty()) keyed.emplace_back(names::FoldKey(rel), i);
  }
  auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(keyed.begin(), keyed.end(), byKey)) std::stable_sort(keyed.begin(), keyed.end(), byKey);
  State st;
  st.slots.reserve(keyed.size());
  for (size_t g = 0; g < keyed.size();) {
    size_t e = g + 1;
    while (e < keyed.size() && keyed[e].first == keyed[g].first) e++;
    size_t best = keyed[g].second;
    if (e - g > 1) {
      auto t = renames.find(keyed[g].first);
      std::string_view target = t == renames.end() ? std::string_view() : std::string_view(t->second);
      // Compared with their paths trimmed, as they are kept.
      Seen kept = seen[best];
      kept.Rel = std::string(trim(kept.Rel));
      for (size_t k = g + 1; k < e; k++) {
        Seen item = seen[keyed[k].second];
        item.Rel = std::string(trim(item.Rel));
        if (better(target, item, kept)) {
          kept = std::move(item);
          best = keyed[k].second;
        }
      }
    }
    Seen s = [&]() -> Seen {
      if constexpr (std::is_const_v<Readings>) {
        return seen[best];
      } else {
        return std::move(seen[best]);
      }
    }();
    if (auto rel = trim(s.Rel); rel.size() != s.Rel.size()) s.Rel = std::string(rel);
    st.slots.push_back({std::move(s), std::move(keyed[g].first), false});
    g = e;
  }
  for (size_t i = 0; i < st.slots.size(); i++) {
    const auto& s = st.slots[i].s;
    if (s.Exists && s.Placeholder && !s.ID.empty()) st.byID[s.ID].push_back(i);
  }
  return st;
}

// A folder whose entry this call moved.
struct Relocation {
  std::string from, to, fromKey;
};

// Where p is now, after the folder moves made so far: the deepest moved folder
// that holds p (the earliest made among equals) gives its new path.
std::string translate(std::string_view p, const std::vector<Relocation>& relocs) {
  auto key = keyOf(p);
  const Relocation* best = nullptr;
  for (const auto& r : relocs)
    if ((key == r.fromKey || under(key, r.fromKey)) && (!best || r.from.size() > best->from.size())) best = &r;
  if (!best) return std::string(p);
  std::string_view rest = trim(p);
  for (size_t n = depth(best->from) + 1; n > 0 && !rest.empty(); n--) {
    auto cut = rest.find('\\');
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return rest.empty() ? best->to : best->to + "\\" + std::string(rest);
}

// What the notices say became of an entry: the path it was renamed to, or gone.
std::pair<std::string, bool> fate(std::string_view id, const std::vector<Notice>& notices) {
  std::pair<std::string, bool> r{"", false};
  if (id.empty()) return r;
  for (const auto& n : notices) {
    if (n.ID != id) continue;
    if (n.Kind == kNoticeDelete) r = {"", true};
    else if (n.Kind == kNoticeRename) r = outside(n.To) ? std::pair<std::string, bool>{"", true}
                                                         : std::pair<std::string, bool>{std::string(trim(n.To)), false};
  }
  return r;
}

// A settled change and whether it concerns a folder. relKey: the key of c.Rel
// when the change was made from a slot, whose key is made already (a burst's
// thousands of new items would each be folded twice).
struct Item {
  Change c;
  bool folder = false;
  std::string relKey;
};

Change change(std::string_view kind, std::string id, std::string rel, std::string to = "",
              std::string_view reason = "") {
  return {std::string(kind), std::move(id), std::move(rel), std::move(to), false, std::string(reason)};
}

Item relocate(std::string id, std::string from, std::string to, bool folder) {
  auto kind = parentKey(from) == parentKey(to) ? kRename : kMove;
  return {change(kind, std::move(id), std::move(from), std::move(to)), folder, {}};
}

bool isFolderMaker(const Item& it) {
  return ((it.c.Kind == kRename || it.c.Kind == kMove) && it.folder) || it.c.Kind == kNewFolder;
}

int phase(const ChangeKind& k) {
  if (k == kRename || k == kMove || k == kNewFile || k == kRestored || k == kNewFolder) return 0;
  if (k == kEdit) return 1;
  if (k == kDelete) return 2;
  if (k == kSkip) return 3;
  return 4;
}

const std::string& place(const Change& c) { return c.Kind == kRename || c.Kind == kMove ? c.To : c.Rel; }

// The items in sort order, each emitted once nothing it waits for is left; in a
// cycle the first remaining item goes first.
std::vector<Change> order(std::vector<Item> items) {
  // The place's key is the key of the Rel or of the To for every kind (see
  // place): it is told which, rather than kept as a copy of one of them.
  struct Sorted {
    Item it;
    std::string relKey, toKey;
    bool placeIsTo = false;
    int phase = 0;
    size_t depth = 0;
    const std::string& placeKey() const { return placeIsTo ? toKey : relKey; }
  };
  std::vector<Sorted> unsorted;
  unsorted.reserve(items.size());
  for (auto& it : items) {
    // The place is the Rel for every kind but a rename or move: its key is
    // folded once.
    auto rk = it.relKey.empty() ? keyOf(it.c.Rel) : std::move(it.relKey);
    const std::string& pl = place(it.c);
    bool isTo = &pl == &it.c.To;
    auto tk = it.c.To.empty() ? std::string() : keyOf(it.c.To);
    int ph = phase(it.c.Kind);
    size_t d = depth(pl);
    unsorted.push_back({std::move(it), std::move(rk), std::move(tk), isTo, ph, d});
  }
  // Sorted by position, the ranks read in place: a burst's thousands of items
  // are moved once, not at every step of the sort.
  auto rank = [&](size_t i) {
    const Sorted& s = unsorted[i];
    return std::make_tuple(s.phase, s.depth, !s.it.folder, std::cref(s.placeKey()), std::cref(s.it.c.Kind),
                           std::cref(s.it.c.Rel), std::cref(s.it.c.ID));
  };
  std::vector<size_t> byRank(unsorted.size());
  for (size_t i = 0; i < byRank.size(); i++) byRank[i] = i;
  std::stable_sort(byRank.begin(), byRank.end(), [&](size_t a, size_t b) { return rank(a) < rank(b); });
  std::vector<Sorted> v;
  v.reserve(unsorted.size());
  for (size_t i : byRank) v.push_back(std::move(unsorted[i]));
  unsorted.clear();

  const size_t n = v.size();
  auto waits = [&](size_t a) { return v[a].it.c.Kind != kSkip && v[a].it.c.Kind != kHold; };
  auto vacates = [&](size_t b) {
    const auto& k = v[b].it.c.Kind;
    return k == kMove || k == kDelete || k == kRename;
  };
  auto moves = [&](size_t b) { return v[b].it.c.Kind == kRename || v[b].it.c.Kind == kMove; };
  // Items by the key of their Rel and of their To, for the lookups below: in
  // vectors sorted by key (among equal keys in item order), which the items'
  // own order mostly is already, rather than trees of a node per item.
  using Keyed = std::vector<std::pair<std::string_view, size_t>>;
  Keyed byRelKeys, byToKeys;
  byRelKeys.reserve(n);
  for (size_t i = 0; i < n; i++) {
    byRelKeys.emplace_back(v[i].relKey, i);
    if (!v[i].it.c.To.empty()) byToKeys.emplace_back(v[i].toKey, i);
  }
  auto keyLess = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (auto* k : {&byRelKeys, &byToKeys}) {
    if (!std::is_sorted(k->begin(), k->end(), keyLess)) std::stable_sort(k->begin(), k->end(), keyLess);
  }
  struct ByKey {
    const Keyed& v;
    Keyed::const_iterator lower_bound(std::string_view key) const {
      return std::lower_bound(v.begin(), v.end(), key, [](const auto& e, std::string_view k) { return e.first < k; });
    }
    std::pair<Keyed::const_iterator, Keyed::const_iterator> equal_range(std::string_view key) const {
      auto a = lower_bound(key);
      auto b = a;
      while (b != v.end() && b->first == key) ++b;
      return {a, b};
    }
    Keyed::const_iterator end() const { return v.end(); }
  };
  const ByKey byRel{byRelKeys}, byTo{byToKeys};
  auto inside = [](const ByKey& m, const std::string& folder, auto&& fn) {
    std::string prefix = folder + "\\";
    for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix); ++it) fn(it->second);
  };
  std::vector<std::pair<size_t, size_t>> edges;  // (a, b): a comes after b
  auto need = [&](size_t a, size_t b) {
    if (a != b && waits(a)) edges.emplace_back(a, b);
  };
  for (size_t b = 0; b < n; b++) {
    if (!isFolderMaker(v[b].it)) continue;
    const auto& f = v[b].placeKey();
    inside(byRel, f, [&](size_t a) { need(a, b); });
    for (auto [it, end] = byRel.equal_range(f); it != end; ++it)
      if (v[it->second].it.c.Kind == kEdit) need(it->second, b);
    inside(byTo, f, [&](size_t a) {
      const auto& k = v[a].it.c.Kind;
      if (k == kRename || k == kMove) need(a, b);  // only these of the waiting kinds carry a To
    });
  }
  for (size_t a = 0; a < n; a++) {
    const auto& k = v[a].it.c.Kind;
    if (k == kRename || k == kMove || k == kNewFile || k == kRestored || k == kNewFolder)
      for (auto [it, end] = byRel.equal_range(v[a].placeKey()); it != end; ++it)
        if (vacates(it->second)) need(a, it->second);
    if (k == kDelete && v[a].it.folder)
      inside(byRel, v[a].relKey, [&](size_t b) {
        if (moves(b)) need(a, b);
      });
  }
  std::ranges::sort(edges);
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::vector<size_t>> after(n);
  std::vector<size_t> waiting(n, 0);
  for (auto [a, b] : edges) {
    after[b].push_back(a);
    waiting[a]++;
  }

  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < n; i++) {
    if (waiting[i] == 0) ready.push(i);
  }
  std::vector<bool> done(n, false);
  std::vector<Change> out;
  out.reserve(n);
  // The first item not emitted yet, found by walking on past the emitted ones:
  // no set of the remaining items to keep for a burst's thousands.
  size_t first = 0;
  for (size_t left = n; left > 0;) {
    size_t x;
    if (!ready.empty()) {
      x = ready.top();
      ready.pop();
      if (done[x]) continue;
    } else {
      while (done[first]) first++;
      x = first;
    }
    done[x] = true;
    left--;
    out.push_back(std::move(v[x].it.c));
    for (size_t a : after[x])
      if (!done[a] && --waiting[a] == 0) ready.push(a);
  }
  return out;
}

}  // namespace

bool outside(std::string_view p) {
  return p.empty() || p.front() == '\\' || p.front() == '/' || p.find(':') != std::string_view::npos ||
         p == ".." || p.starts_with("..\\");
}

std::string parentKey(std::string_view p) {
  auto cut = p.rfind('\\');
  return cut == std::string_view::npos ? std::string() : keyOf(p.substr(0, cut));
}

bool lessPath(std::string_view a, std::string_view aID, std::string_view b, std::string_view bID) {
  auto da = depth(a), db = depth(b);
  if (da != db) return da < db;
  auto ka = keyOf(a), kb = keyOf(b);
  if (ka != kb) return ka < kb;
  if (a != b) return a < b;
  return aID < bID;
}

namespace {

template <class Readings>
std::vector<Change> settle(Readings& seen, const std::vector<Known>& known, const std::vector<Notice>& notices) {
  State st = newState(seen, notices);
  auto& slots = st.slots;

  std::vector<Known> live, trashed;
  for (const auto& k : known) {
    Known e = k;
    e.Rel = std::string(trim(k.Rel));
    (k.Trashed ? trashed : live).push_back(std::move(e));
  }
  // Equal places and ids are told apart by the rest, so that the input's order
  // never shows through.
  std::ranges::sort(live, [](const Known& a, const Known& b) {
    if (lessPath(a.Rel, a.ID, b.Rel, b.ID)) return true;
    if (lessPath(b.Rel, b.ID, a.Rel, a.ID)) return false;
    return std::tie(a.Folder, a.Size, a.WriteTime) < std::tie(b.Folder, b.Size, b.WriteTime);
  });
  std::set<std::string, std::less<>> liveKeys;
  for (const auto& k : live) liveKeys.insert(keyOf(k.Rel));

  std::set<std::string, std::less<>> edited;
  std::vector<Relocation> relocs;
  std::vector<std::string> deletedFolders;
  std::vector<Item> items;

  auto emit = [&](Change c, bool folder = false) { items.push_back({std::move(c), folder, {}}); };
  auto addReloc = [&](const std::string& from, const std::string& to) {
    relocs.push_back({from, to, keyOf(from)});
  };
  // The entry's content is now in slot s.
  auto editRule = [&](const Known& k, const Slot& s) {
    if (k.Folder || s.s.Folder) return;
    Change c = change(kEdit, k.ID, s.s.Rel);
    if (s.s.InSync && k.Size == s.s.Size) {
      if (k.WriteTime == 0 || k.WriteTime == s.s.WriteTime) return;
      c.TimeOnly = true;
    }
    emit(std::move(c));
    edited.insert(k.ID);
  };
  // New plain files in a folder that nothing has claimed.
  auto unclaimedPlainIn = [&](const std::string& pk) {
    std::vector<size_t> r;
    for (size_t i = 0; i < slots.size(); i++) {
      const auto& sl = slots[i];
      if (sl.used || !sl.s.Exists || sl.s.Placeholder || sl.s.Folder) continue;
      if (parentKey(sl.s.Rel) != pk || liveKeys.contains(sl.key) || isServicePath(sl.s.Rel)) continue;
      r.push_back(i);
    }
    return r;
  };

  for (const auto& k : live) {
    std::string cur = translate(k.Rel, relocs);
    std::string key = keyOf(k.Rel), curKey = keyOf(cur);
    size_t atPath = st.at(curKey);

    size_t same = npos, elsewhere = npos;
    std::vector<size_t> svc;
    if (!k.ID.empty()) {
      if (auto it = st.byID.find(k.ID); it != st.byID.end()) {
        for (size_t i : it->second) {
          if (slots[i].used) continue;
          if (slots[i].key == curKey) same = i;
          else if (isServicePath(slots[i].s.Rel)) svc.push_back(i);
          else if (elsewhere == npos) elsewhere = i;
        }
      }
    }
    auto [to, gone] = fate(k.ID, notices);

    bool keepAbsent = true;
    if (!k.Folder && same == npos && atPath != npos && slots[atPath].s.Exists && !slots[atPath].used &&
        !slots[atPath].s.Placeholder && !slots[atPath].s.Folder) {
      // A plain file sits where the entry's placeholder was.
      slots[atPath].used = true;
      if (elsewhere != npos) {
        auto& e = slots[elsewhere];
        e.used = true;
        if ((!gone && !to.empty() && keyOf(to) == e.key) || e.s.Steady) {
          items.push_back(relocate(k.ID, cur, e.s.Rel, false));
          editRule(k, e);
          slots[atPath].used = false;  // the plain file becomes a new file
        } else {
          emit(change(kHold, k.ID, cur, e.s.Rel, kRenameBesideNew));
        }
      } else {
        emit(change(kEdit, k.ID, cur));
        edited.insert(k.ID);
      }
    } else if (same != npos) {
      auto& s = slots[same];
      s.used = true;
      if (s.s.Rel != cur) {
        emit(change(kRename, k.ID, cur, s.s.Rel), k.Folder);
        if (k.Folder) addReloc(k.Rel, s.s.Rel);
      }
      editRule(k, s);
    } else if (elsewhere != npos) {
      auto& e = slots[elsewhere];
      e.used = true;
      bool vacant = atPath == npos || !slots[atPath].s.Exists;
      std::vector<size_t> plain;
      if (!k.Folder && vacant && !e.s.Steady && parentKey(e.s.Rel) == parentKey(cur))
        plain = unclaimedPlainIn(parentKey(cur));
      if (!plain.empty()) {
        for (size_t i : plain) slots[i].used = true;
        emit(change(kHold, k.ID, cur, e.s.Rel, kRenameWithNewFile));
      } else {
        items.push_back(relocate(k.ID, cur, e.s.Rel, k.Folder));
        if (k.Folder) addReloc(k.Rel, e.s.Rel);
        editRule(k, e);
      }
    } else if (!svc.empty()) {
      for (size_t i : svc) slots[i].used = true;
      emit(change(kHold, k.ID, cur, slots[svc.front()].s.Rel, kServiceName));
    } else if (k.Folder && atPath != npos && slots[atPath].s.Exists && !slots[atPath].used &&
               slots[atPath].s.Folder && !slots[atPath].s.Placeholder) {
      // The folder's placeholder became a plain folder: nothing to send for it.
      slots[atPath].used = true;
      keepAbsent = false;
    } else if (!gone && !to.empty() && st.at(keyOf(to)) == npos) {
      // Renamed in Explorer to where the pass saw nothing (yet).
      if (isServicePath(to)) {
        emit(change(kHold, k.ID, cur, to, kServiceName));
      } else {
        items.push_back(relocate(k.ID, cur, to, k.Folder));
        if (k.Folder) addReloc(k.Rel, to);
      }
    } else if (!gone && to.empty() && atPath == npos) {
      // The pass did not read this path: leave the entry alone.
    } else if (!underAny(key, deletedFolders)) {
      emit(change(kDelete, k.ID, cur), k.Folder);
      if (k.Folder) deletedFolders.push_back(key);
    }
    if (keepAbsent)
      for (const auto& kk : {key, curKey})
        if (size_t i = st.at(kk); i != npos && !slots[i].s.Exists) slots[i].used = true;
  }

  std::map<std::string, std::string, std::less<>> trashedAt;  // key → smallest id
  for (const auto& t : trashed) {
    auto k = keyOf(t.Rel);
    auto it = trashedAt.find(k);
    if (it == trashedAt.end()) trashedAt.emplace(std::move(k), t.ID);
    else if (t.ID < it->second) it->second = t.ID;
  }

  // The slots are not read again: each one's reading and key move into its change.
  for (auto& sl : slots) {
    if (sl.used) continue;
    auto& s = sl.s;
    auto newKind = s.Folder ? kNewFolder : kNewFile;
    auto emitKeyed = [&](Change c, bool folder = false) {
      items.push_back({std::move(c), folder, std::move(sl.key)});
    };
    if (isServicePath(s.Rel)) {
      emitKeyed(change(kSkip, s.ID, std::move(s.Rel)));
    } else if (!s.Exists) {
      emitKeyed(change(kSkip, "", std::move(s.Rel)));
    } else if (s.Placeholder && !s.ID.empty() && edited.contains(s.ID)) {
      emitKeyed(change(kHold, s.ID, std::move(s.Rel), "", kCopyOfEdited));
    } else if (s.Placeholder) {
      emitKeyed(change(newKind, s.ID, std::move(s.Rel)), s.Folder);
    } else if (auto t = trashedAt.find(sl.key); !s.Folder && t != trashedAt.end()) {
      emitKeyed(change(kRestored, t->second, std::move(s.Rel)));
    } else {
      emitKeyed(change(newKind, "", std::move(s.Rel)), s.Folder);
    }
  }
  return order(std::move(items));
}

}  // namespace

std::vector<Change> Settle(const std::vector<Seen>& seen, const std::vector<Known>& known,
                           const std::vector<Notice>& notices) {
  return settle(seen, known, notices);
}

std::vector<Change> Settle(std::vector<Seen>&& seen, const std::vector<Known>& known,
                           const std::vector<Notice>& notices) {
  return settle(seen, known, notices);
}

}  // namespace velkor::local
