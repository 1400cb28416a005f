// The full scan: the whole sync root against the whole index, folder by folder,
// committed in batches of about 2,000 children through the pass machinery. It
// catches what no watcher event told: changes made while the program was not
// running and those lost when the watcher's queue overflowed.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/names/names.h"
#include "platform/winapi/kernel.h"
#include "windows/detect/detect.h"
#include "windows/detect/internal.h"

namespace velkor::detect {

// A placeholder's reading as a scan keeps it, with the stamp it stands under.
struct Detect::Reading {
  std::string id;
  ListStamp stamp;
  int64_t onDisk = 0, usn = 0;
  bool inSync = false;
  std::string forget;  // on writing: the entry whose reading of this file goes first
  bool operator==(const Reading&) const = default;
};

// Each path's key is kept beside it, made once from its folder's key and its
// own name: a batch looks every item up by key several times over, and folding
// whole paths again was a good part of a scan's work.
struct Detect::ScanTree {
  struct Keyed {
    std::string key;
    Item item;
  };
  struct Expected {
    std::string id, rel, key;
  };
  // A deque: byID points into it, and a folder met twice under one key adds to its list.
  std::map<std::string, std::deque<Keyed>> disk;  // folder key → what List found, links left out
  std::map<std::string, std::string> folders;      // key → path: every folder on disk or in the index
  // entry id (viewed in the item, which stays put) → its first placeholder
  // anywhere on disk, and in more the others in the order found: nearly every
  // id has one, and a list of its own for each of a tree's files cost an
  // allocation apiece.
  std::unordered_map<std::string_view, const Keyed*> byID;
  std::unordered_map<std::string_view, std::vector<const Keyed*>> more;
  std::set<std::string> skipped;                   // folders whose listing failed
  // folder key → what the index places there; a deque, as at views into it
  std::map<std::string, std::deque<Expected>> index;
  std::unordered_map<std::string_view, std::string_view> at;  // path key → the id the index placed there
  // folder key → its rows as the walk read them, until its batch has read them;
  // good while the index stays at mark.
  std::map<std::string, std::vector<index::Placed>> rows;
  Mark mark;
  std::vector<std::vector<index::Placed>*> batchRows;  // the current batch's, by its folders' order
  size_t kept = 0;                                           // rows in rows, about Config::scanKeptRows at most
  base::Time began{};                             // when the walk started
  int batches = 0, again = 0;                     // batches, and their readings begun anew after a race
  // The readings earlier scans kept, by the file id their listing gave, and
  // the batches' new ones, written once the batches are done: a commit
  // between batches would move the index past the mark the walk's rows are
  // good at, and every later batch would read its rows again.
  std::unordered_map<int64_t, Reading> readings;
  std::vector<Reading> fresh;
};

namespace {

size_t depth(const std::string& key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '\\')); }

// The key of a child named name in the folder whose key is folder: the fold
// goes character by character, so the folder's fold stands for its part. A
// name that is not one clean element takes the whole path's key.
std::string childKey(const std::string& folder, std::string_view name, const std::string& rel) {
  if (name.empty() || name.find_first_of("\\/") != std::string_view::npos) return PathKey(rel);
  std::string k = names::FoldKey(name);
  return folder.empty() ? k : folder + "\\" + k;
}

// parentRel(rel) == folder, with no copy made of a path already clean (as a
// listing's are): a scan asks it of every item on disk.
bool parentIs(const std::string& rel, const std::string& folder) {
  bool clean = !rel.empty() && rel.front() != '\\' && rel.back() != '\\' && rel.find('/') == std::string::npos;
  if (!clean) return parentRel(rel) == folder;
  size_t i = rel.rfind('\\');
  return (i == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, i)) == folder;
}

std::string_view nameOf(const std::string& rel) {
  size_t i = rel.rfind('\\');
  return i == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(i + 1);
}

std::string_view parentOfKey(const std::string& key) {
  size_t i = key.rfind('\\');
  return i == std::string::npos ? std::string_view() : std::string_view(key).substr(0, i);
}

}  // namespace

base::Error Detect::Scan(const base::Context& ctx) {
  base::Error err;
  {
    std::lock_guard w(work_);
    err = scanLocked(ctx);
  }
  // The scan left pending records (re-looks, left items, failed batches) that
  // the loop, asleep without a due time, has not seen yet.
  poke();
  return err;
}

base::Error Detect::scanLocked(const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto linked = ctx_.OnDone([cancel] { cancel(); });
  struct End {
    base::CancelFunc c;
    ~End() { c(); }
  } end{cancel};

  ScanTree t;
  t.began = c_.clock->Now();
  t.folders[""] = "";
  // A placeholder whose listing stamps it as it did when a scan last read it
  // is not opened again: its state lives in the file itself, so what changes
  // it moves its change time, and a file made in its place has another id.
  t.readings = loadReadings();
  // Kept however the scan ends: each reading holds of its file whatever the
  // batches made of it.
  struct Keep {
    Detect* d;
    ScanTree& t;
    ~Keep() { d->keepReadings(t.fresh); }
  } keep{this, t};
  Disk::Recall recall = [&t](const ListStamp& st) -> std::optional<Item> {
    auto r = t.readings.find(st.FileID);
    if (r == t.readings.end() || r->second.stamp != st) return std::nullopt;
    Item it;
    it.Exists = true;
    it.Folder = st.Attributes & winapi::FILE_ATTRIBUTE_DIRECTORY;
    it.Size = it.Folder ? 0 : st.Size;
    it.WriteTime = st.WriteTime;
    it.Placeholder = true;
    it.ID = r->second.id;
    it.InSync = r->second.inSync;
    it.OnDisk = it.Folder ? 0 : r->second.onDisk;
    it.USN = r->second.usn;
    return it;
  };
  // Depth first, each folder's children before the next sibling.
  std::function<base::Error(const std::string&, const std::string&)> walkDisk =
      [&](const std::string& rel, const std::string& key) -> base::Error {
    if (ctx.Done()) return ctx.Err();
    auto list = c_.disk->ListRecalling(rel, recall);
    if (!list) {
      if (rel.empty()) return list.error();
      // Nothing under an unreadable folder counts as deleted: it is left out whole.
      base::Log(c_.log, fmt::format("«{}» не прочитана при сверке и пропущена: {}", rel, list.error().Message()));
      t.skipped.insert(key);
      return {};
    }
    auto& kids = t.disk[key];
    const std::string clean = CleanRel(rel);
    for (auto& ch : *list) {
      if (ch.Link) {
        link(ch.Rel);
        continue;
      }
      std::string k = parentIs(ch.Rel, clean) ? childKey(key, nameOf(ch.Rel), ch.Rel) : ch.key();
      const ScanTree::Keyed& kid = kids.emplace_back(ScanTree::Keyed{std::move(k), std::move(ch)});
      if (kid.item.Placeholder && !kid.item.ID.empty() && !t.byID.emplace(kid.item.ID, &kid).second) {
        t.more[kid.item.ID].push_back(&kid);
      }
      if (kid.item.Folder && !isServicePath(kid.item.Rel)) {
        t.folders[kid.key] = kid.item.Rel;
        if (auto err = walkDisk(kid.item.Rel, kid.key)) return err;
      }
    }
    return {};
  };
  if (auto err = walkDisk("", "")) return err;

  // The index's folders, put among the disk's once the walk of the index has
  // read them all.
  std::vector<std::pair<std::string, std::string>> indexed;
  auto expect = [&](const std::string& id, const std::string& name, bool folder, const std::string& rel,
                    const std::string& key, std::deque<ScanTree::Expected>& mine) -> const std::string* {
    std::string r = rel.empty() ? name : rel + "\\" + name;
    std::string kk = childKey(key, name, r);
    auto& x = mine.emplace_back(ScanTree::Expected{id, std::move(r), std::move(kk)});
    t.at.emplace(x.key, x.id);
    if (!folder) return nullptr;
    indexed.emplace_back(mine.back().key, mine.back().rel);
    return &mine.back().key;
  };
  // The rows whole, in one read view: the batches would read each folder's
  // rows again otherwise, and while the index stays as the view saw it, these
  // stand for them. Kept up to a bound (a row whole is a kilobyte or more, and
  // all wait for the batches to begin): past it, only the ids, names and kinds
  // are read, and a batch reads its folders' rows itself.
  std::function<base::Error(index::Tx&, const std::string&, const std::string&, const std::string&)> walkRows =
      [&](index::Tx& tx, const std::string& id, const std::string& rel, const std::string& key) -> base::Error {
    if (ctx.Done()) return ctx.Err();
    auto& mine = t.index[key];
    auto each = [&](const std::string& kid, const std::string& name, bool folder) -> base::Error {
      auto* sub = expect(kid, name, folder, rel, key, mine);
      if (!sub) return {};
      std::string r = mine.back().rel, kk = *sub;
      return walkRows(tx, kid, r, kk);
    };
    if (t.kept >= c_.scanKeptRows) {
      auto kids = tx.ChildNames(id);
      if (!kids) return kids.error();
      for (auto& k : *kids) {
        if (auto err = each(k.ID, k.LocalName, k.Folder)) return err;
      }
      return {};
    }
    auto kids = tx.Children(id);
    if (!kids) return kids.error();
    t.kept += kids->size();
    for (auto& k : *kids) {
      if (auto err = each(k.Entry.ID, k.LocalName, k.Entry.IsFolder())) return err;
    }
    t.rows[key] = std::move(*kids);
    return {};
  };
  bool whole = false;
  auto viewErr = c_.idx->View([&](index::Tx& tx) -> base::Error {
    if (auto err = walkRows(tx, "", "", "")) return err;
    t.mark = tx.Mark();
    whole = true;
    return {};
  });
  if (ctx.Done()) return ctx.Err();
  if (!whole) {
    // A row that cannot be read whole is left to the batch that reads it: the
    // walk takes only the ids, names and kinds, as it did before.
    (void)viewErr;
    t.at.clear();
    t.index.clear();
    t.rows.clear();
    t.kept = 0;
    t.mark.reset();
    indexed.clear();
    std::function<base::Error(const std::string&, const std::string&, const std::string&)> walkIndex =
        [&](const std::string& id, const std::string& rel, const std::string& key) -> base::Error {
      if (ctx.Done()) return ctx.Err();
      auto kids = c_.idx->ChildNames(id);
      if (!kids) return kids.error();
      auto& mine = t.index[key];
      for (auto& k : *kids) {
        auto* sub = expect(k.ID, k.LocalName, k.Folder, rel, key, mine);
        if (sub) {
          std::string r = mine.back().rel, kk = *sub;
          if (auto err = walkIndex(k.ID, r, kk)) return err;
        }
      }
      return {};
    };
    if (auto err = walkIndex("", "", "")) return err;
  }
  for (auto& [k, r] : indexed) t.folders.try_emplace(k, r);

  std::vector<std::string> order;
  for (auto& [k, rel] : t.folders) {
    bool skip = false;
    for (auto& s : t.skipped) skip = skip || k == s || under(k, s);
    if (!skip) order.push_back(k);
  }
  // Parents come in an earlier batch than their children, or in the same one.
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    if (a.empty() != b.empty()) return a.empty();
    if (depth(a) != depth(b)) return depth(a) < depth(b);
    return a < b;
  });
  std::vector<std::string> batch;
  size_t sum = 0;
  for (auto& k : order) {
    batch.push_back(k);
    auto d = t.disk.find(k);
    auto x = t.index.find(k);
    sum += (d == t.disk.end() ? 0 : d->second.size()) + (x == t.index.end() ? 0 : x->second.size());
    if (sum < kBatch) continue;
    if (auto err = scanBatch(ctx, batch, t)) return err;
    batch.clear();
    sum = 0;
  }
  if (!batch.empty()) {
    if (auto err = scanBatch(ctx, batch, t)) return err;
  }
  // A batch read again costs as much as the first reading: where the index or
  // the mirror moves under many of them, the log shows it.
  if (t.again > 0) {
    base::Log(c_.log, fmt::format("Сверка: частей {}, чтений заново {} — указатель или зеркало менялись во время чтения",
                                  t.batches, t.again));
  }
  return {};
}

base::Error Detect::scanBatch(const base::Context& ctx, const std::vector<std::string>& folders, ScanTree& t) {
  std::set<std::string, std::less<>> inBatch(folders.begin(), folders.end());
  // What the disk and the index show of the batch, gathered anew for each
  // reading: the reading takes the map over.
  auto gather = [&] {
    std::map<std::string, Item> items;
    for (auto& f : folders) {
      for (auto& ch : t.disk[f]) items.emplace(ch.key, ch.item);
    }
    for (auto& f : folders) {
      for (auto& x : t.index[f]) {
        // The index expects something here that the disk may not show.
        if (!items.count(x.key)) {
          Item missing;
          missing.Rel = x.rel;
          items.emplace(x.key, std::move(missing));
        }
        // The same entry's placeholder found in a folder of another batch: a
        // move. Mostly it stands in this very folder, which needs no look-up.
        auto b = t.byID.find(x.id);
        if (b == t.byID.end()) continue;
        auto elsewhere = [&](const ScanTree::Keyed* ph) {
          std::string_view parent = parentOfKey(ph->key);
          if (parent != f && !inBatch.count(parent)) items.emplace(ph->key, ph->item);
        };
        elsewhere(b->second);
        if (auto m = t.more.empty() ? t.more.end() : t.more.find(x.id); m != t.more.end()) {
          for (auto* ph : m->second) elsewhere(ph);
        }
      }
    }
    return items;
  };
  base::Error err;
  base::Time now;
  t.batches++;
  std::vector<std::string> rels;
  rels.reserve(folders.size());
  for (auto& f : folders) rels.push_back(t.folders[f]);
  t.batchRows.clear();
  for (auto& f : folders) {
    auto r = t.rows.find(f);
    t.batchRows.push_back(r == t.rows.end() ? nullptr : &r->second);
  }
  // Only the first reading takes them: the rest read the index afresh.
  struct Drop {
    ScanTree& t;
    const std::vector<std::string>& folders;
    ~Drop() {
      t.batchRows.clear();
      for (auto& f : folders) t.rows.erase(f);
    }
  } drop{t, folders};
  for (int attempt = 1; attempt <= 4; attempt++) {
    if (ctx.Done()) return ctx.Err();
    if (attempt > 1) t.again++;
    auto items = gather();
    now = c_.clock->Now();
    // Later attempts read the ids afresh: the index changed since the walk.
    auto p = scanRead(std::move(items), rels, now, t.began, attempt == 1 ? &t : nullptr);
    if (!p) {
      err = p.error();
      if (!base::Is(err, ErrDiskRaced)) return err;
      continue;
    }
    auto readings = readingsOf(*p, t);
    std::vector<local::Change> changes;
    err = commit(*p, now, changes);
    if (!err) {
      finish(*p, changes, nullptr, now);
      t.fresh.insert(t.fresh.end(), std::make_move_iterator(readings.begin()), std::make_move_iterator(readings.end()));
      return {};
    }
    if (!base::Is(err, ErrDiskRaced)) break;
  }
  if (ctx.Done()) return ctx.Err();
  base::Log(c_.log, "Сверка: часть папки не записана в очередь (" + err.Message() + ") — посмотрю её ещё раз");
  std::lock_guard lk(mu_);
  for (auto& [k, it] : gather()) touch(it.Rel, now);
  return {};
}

namespace {

constexpr std::string_view kReadings =
    "SELECT id, file_id, change_time, write_time, size, allocated, attributes, on_disk, usn, in_sync "
    "FROM windows_readings";
// A reading goes with its entry's row (a trigger drops it with the row): one
// whose row is gone already is not kept.
constexpr std::string_view kKeepReading =
    "INSERT OR REPLACE INTO windows_readings (id, file_id, change_time, write_time, size, allocated, attributes, "
    "on_disk, usn, in_sync) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 WHERE EXISTS (SELECT 1 FROM items WHERE id = ?1)";
constexpr std::string_view kForgetReading = "DELETE FROM windows_readings WHERE id = ?";

}  // namespace

std::unordered_map<int64_t, Detect::Reading> Detect::loadReadings() {
  std::unordered_map<int64_t, Reading> out;
  std::unordered_set<int64_t> twice;
  auto err = c_.idx->View([&](index::Tx& tx) -> base::Error {
    auto rows = tx.Query(kReadings);
    if (!rows) return rows.error();
    for (;;) {
      auto more = rows->Next();
      if (!more) return more.error();
      if (!*more) return {};
      Reading r;
      r.id = rows->Text(0);
      r.stamp.FileID = rows->Int(1);
      r.stamp.ChangeTime = rows->Int(2);
      r.stamp.WriteTime = rows->Int(3);
      r.stamp.Size = rows->Int(4);
      r.stamp.Allocated = rows->Int(5);
      r.stamp.Attributes = static_cast<uint32_t>(rows->Int(6));
      r.stamp.Told = true;
      r.onDisk = rows->Int(7);
      r.usn = rows->Int(8);
      r.inSync = rows->Int(9) != 0;
      // One file kept under two entries: which it holds now is read.
      if (!out.emplace(r.stamp.FileID, std::move(r)).second) twice.insert(rows->Int(1));
    }
  });
  if (err) {
    once("readings", "Сверка: прежние чтения заглушек не прочитаны (" + err.Message() + ") — читаю каждую");
    return {};
  }
  for (int64_t id : twice) out.erase(id);
  return out;
}

std::vector<Detect::Reading> Detect::readingsOf(const Pass& p, const ScanTree& t) {
  std::vector<Reading> out;
  for (auto& [k, it] : p.items) {
    if (it.Recalled || !it.Exists || !it.Listed.Told || it.Listed.FileID == 0) continue;
    bool keep = it.Lasting && it.Placeholder && !it.Link && !it.ID.empty() && !index::IsLocal(it.ID);
    Reading r;
    if (keep) r = Reading{it.ID, it.Listed, it.OnDisk, it.USN, it.InSync};
    auto old = t.readings.find(it.Listed.FileID);
    if (old != t.readings.end()) {
      if (keep && old->second == r) continue;
      // The file reads otherwise now: its earlier reading goes, whatever
      // stands in its place.
      if (old->second.id != r.id) r.forget = old->second.id;
    }
    if (keep || !r.forget.empty()) out.push_back(std::move(r));
  }
  return out;
}

void Detect::keepReadings(const std::vector<Reading>& readings) {
  if (readings.empty()) return;
  // Only a later scan's cost turns on these: the commit is not synced for them.
  auto err = c_.idx->Update([&](index::Tx& tx) -> base::Error {
    for (auto& r : readings) {
      if (!r.forget.empty()) {
        auto done = tx.Exec(kForgetReading, {r.forget});
        if (!done) return done.error();
      }
      if (r.id.empty()) continue;
      auto done = tx.Exec(kKeepReading, {r.id, r.stamp.FileID, r.stamp.ChangeTime, r.stamp.WriteTime, r.stamp.Size,
                                         r.stamp.Allocated, r.stamp.Attributes, r.onDisk, r.usn, r.inSync ? 1 : 0});
      if (!done) return done.error();
    }
    return {};
  });
  if (err) {
    once("keep-readings", "Сверка: чтения заглушек не сохранены (" + err.Message() + ") — следующая сверка прочтёт их снова");
  }
}

base::Result<Detect::Pass> Detect::scanRead(std::map<std::string, Item> items,
                                            const std::vector<std::string>& folders, base::Time now,
                                            base::Time began, const ScanTree* walked) {
  Pass p;
  p.whole = folders;
  if (walked && walked->mark && walked->batchRows.size() == folders.size()) {
    p.wholeRows = walked->batchRows;
    p.wholeAt = walked->mark;
  }
  std::vector<std::string> rels, ids, itemKeys;
  rels.reserve(items.size());
  ids.reserve(2 * items.size());
  itemKeys.reserve(items.size());
  // The walk makes each key from its folder's and the name, which is the key
  // of the path: checked here once for the batch, so that the mirror's states
  // and the commit's look-ups that follow need not make each path's key again.
  bool exact = true;
  for (auto& [k, it] : items) {
    rels.push_back(it.Rel);
    itemKeys.push_back(k);
    if (it.Placeholder && !it.ID.empty()) ids.push_back(it.ID);
    exact = exact && k == PathKey(it.Rel);
  }
  // The ids the index places at these paths, as the walk read it, save a
  // transaction that reads the batch's rows once more. Should the index have
  // placed another entry since, the check after the disk finds a candidate
  // the mirror was not asked of before, and the batch is read again.
  std::map<std::string, std::string> before;
  if (walked) {
    for (auto& [k, it] : items) {
      auto a = walked->at.find(k);
      // Mostly the placeholder's own id, already asked for above.
      if (a != walked->at.end() && !(it.Placeholder && !it.ID.empty() && it.ID == a->second)) ids.emplace_back(a->second);
    }
    before = mirrorState(ids, rels, nullptr, exact ? &itemKeys : nullptr);
  } else {
    before = mirrorBefore(rels, std::move(ids), nullptr, folders, nullptr, exact ? &itemKeys : nullptr);
  }
  p.keysExact = exact;
  // The batch's folders listed again, after the mirror's state above: a child
  // the listing stamps as the walk's listing did keeps the walk's reading, and
  // a place the walk found empty and finds empty again stays so. The rest (and
  // what lies in another batch's folders) is read again one by one.
  // By exact path: a child read by the walk is kept only under its own name,
  // so no fold key is made for it. The keys are made only should an item the
  // walk did not find on disk need them.
  std::unordered_map<std::string, ListStamp> again;  // path → stamp
  std::set<std::string, std::less<>> relisted;       // folder keys
  struct Listed {
    const std::string* rel;
    std::string key;
    std::vector<std::pair<std::string, ListStamp>> children;
  };
  std::vector<Listed> lists;
  lists.reserve(folders.size());
  for (auto& f : folders) {
    auto l = c_.disk->Stamps(f);
    if (!l || l->empty()) continue;
    again.reserve(again.size() + l->size());
    for (auto& [name, st] : *l) again.emplace(f.empty() ? name : f + "\\" + name, st);
    relisted.insert(PathKey(f));
    lists.push_back(Listed{&f, PathKey(f), std::move(*l)});
  }
  std::optional<std::unordered_set<std::string>> keys;  // the keys of what the listings found
  auto foundAt = [&](const std::string& k) {
    if (!keys) {
      keys.emplace();
      for (auto& l : lists) {
        for (auto& [name, st] : l.children) {
          keys->insert(childKey(l.key, name, l.rel->empty() ? name : *l.rel + "\\" + name));
        }
      }
    }
    return keys->count(k) > 0;
  };
  for (auto next = items.begin(); next != items.end();) {
    auto at = next++;
    const std::string& k = at->first;
    const Item& it = at->second;
    if (relisted.count(parentOfKey(k))) {
      bool same;
      if (it.Exists) {
        auto a = again.find(it.Rel);
        same = a != again.end() && it.Listed.Told && a->second == it.Listed;
      } else {
        same = !foundAt(k);
      }
      if (same) {
        // In key order, as items is: each goes in at the end, its node moved over.
        p.items.insert(p.items.end(), items.extract(at));
        continue;
      }
    }
    auto r = c_.disk->Stat(it.Rel);
    if (!r) {
      once("stat:" + k, fmt::format("«{}» не прочитан и пропущен: {}", it.Rel, r.error().Message()));
      continue;
    }
    if (r->Link) {
      link(r->Rel);
      continue;
    }
    bool gone = it.Exists && !r->Exists;
    if (r->Rel != it.Rel) p.keysExact = false;
    p.items.insert_or_assign(p.items.end(), k, std::move(*r));
    // Listed a moment ago and gone now: moved or deleted while the scan read
    // the tree, so the listing may have missed where it went, and a rename
    // would pass for a delete. The ordinary passes judge it after 2 s, with
    // both ends the watcher told of.
    if (gone) p.leave(k, Gone);
  }
  if (auto err = readIndex(p, now, before)) return base::Fail(err);
  if (walked) {
    for (auto& [id, c] : p.cands) {
      if (!before.count("i:" + id)) return base::Fail(ErrDiskRaced);
    }
  }
  leaveDoubts(p, now);
  leaveBusy(p, now);
  {
    // What the watcher told of since the walk began changed while the scan
    // read the tree: a listing taken in the middle of a rename may show
    // neither name. The ordinary passes see both ends, after the quiet time.
    std::lock_guard lk(mu_);
    for (auto& [k, it] : p.items) {
      auto pe = pend_.find(k);
      if (pe != pend_.end() && pe->second.last > began) p.leave(k, Quiet);
    }
  }
  return p;
}

}  // namespace velkor::detect
