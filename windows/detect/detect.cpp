// The detector's pending paths, its loop, the pass's reading and what it leaves
// out, and the commit of a pass into the queue.
#include "windows/detect/detect.h"
#include "windows/detect/internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/names/names.h"
#include "windows/local/rules.h"
#include "windows/mirror/mirror.h"

namespace velkor::detect {

using namespace std::chrono_literals;

std::string CleanRel(std::string_view rel) {
  // Trimmed before the copy: a pass cleans every path several times, and a
  // clean one is copied once.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  while (!rel.empty() && sep(rel.front())) rel.remove_prefix(1);
  while (!rel.empty() && sep(rel.back())) rel.remove_suffix(1);
  std::string s(rel);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

namespace {

// CleanRel would give rel back as it is.
bool isClean(std::string_view rel) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  return rel.empty() || (!sep(rel.front()) && !sep(rel.back()) && rel.find('/') == std::string_view::npos);
}

}  // namespace

std::string PathKey(std::string_view rel) {
  // A path already clean (most are: events and readings are cleaned when
  // they come in) is folded without a cleaned copy first.
  return isClean(rel) ? names::FoldKey(rel) : names::FoldKey(CleanRel(rel));
}

std::string parentRel(const std::string& rel) {
  auto c = CleanRel(rel);
  auto i = c.rfind('\\');
  return i == std::string::npos ? "" : c.substr(0, i);
}

bool isServicePath(const std::string& rel) {
  // The names of the cleaned path are those between separators of either
  // kind: they are looked at in place, with no cleaned copy of the path or of
  // each name (a pass asks this of every item).
  std::string_view c = rel;
  size_t i = 0;
  while (i <= c.size()) {
    size_t j = c.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = c.size();
    if (j > i && local::IsService(c.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

bool under(const std::string& key, const std::string& top) {
  return key.size() > top.size() && key.compare(0, top.size(), top) == 0 && key[top.size()] == '\\';
}

namespace {

class MirrorPlacement final : public Placement {
 public:
  explicit MirrorPlacement(mirror::Mirror* m) : m_(m) {}
  bool Expecting(std::string_view rel) override { return m_->Expectations().Expecting(rel); }
  std::pair<std::string, bool> PathOf(const std::string& id) override { return m_->PathOf(id); }
  std::pair<int64_t, bool> PlacedSize(const std::string& id) override { return m_->PlacedSize(id); }
  std::pair<std::string, bool> PlacedVersion(const std::string& id) override { return m_->PlacedVersion(id); }
  base::Error PutBack(const std::string& id, const std::string& rel) override { return m_->PutBack(id, rel); }

 private:
  mirror::Mirror* m_;
};

// The row at a path, walking from the top; tx is a write transaction or the
// index's reader.
template <class Rows>
base::Result<std::optional<index::Placed>> placedAt(Rows& tx, const std::string& rel) {
  std::string c = CleanRel(rel);
  if (c.empty()) return std::optional<index::Placed>{};
  std::string parent;
  std::optional<index::Placed> row;
  size_t i = 0;
  while (i <= c.size()) {
    size_t j = c.find('\\', i);
    if (j == std::string::npos) j = c.size();
    if (j == i) return std::optional<index::Placed>{};
    auto r = tx.Lookup(parent, c.substr(i, j - i));
    if (!r) return base::Fail(r.error());
    if (!*r || (*r)->Entry.ID.empty()) return std::optional<index::Placed>{};
    row = std::move(*r);
    parent = row->Entry.ID;
    i = j + 1;
  }
  return row;
}

std::string fingerprint(const Detect::Cand& c) {
  std::string s = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", c.p.Entry.ID, c.rel, c.p.Parent, c.p.LocalName, c.p.Held,
                              c.stamped, c.stamp.Size, c.stamp.WriteTime, c.stamp.USN, c.p.Entry.Type);
  if (c.content) s += fmt::format("|{}|{}|{}|{}", c.content->Seq, c.content->Size, c.content->WriteTime, c.content->USN);
  return s;
}

std::string fingerprints(const std::map<std::string, Detect::Cand>& t) {
  std::vector<std::string> all;
  for (auto& [id, c] : t) all.push_back(fingerprint(c));
  std::sort(all.begin(), all.end());
  std::string out;
  for (auto& f : all) out += (out.empty() ? "" : "\n") + f;
  return out;
}

// Hashed by text, found by a view of it: a batch asks thousands of ids and
// names, and names in one folder share long beginnings that ordered maps
// compare again at each step.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ByText = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The rows one transaction reads for a pass, each read once: the items of a pass
// share their folders, and a candidate's path walks up through the rows that
// placed it. Only for the life of one transaction, so nothing read goes stale.
class TxRows {
 public:
  explicit TxRows(index::Tx& tx) : tx_(tx) {}
  index::Tx& tx() { return tx_; }
  base::Result<std::optional<index::Placed>> Placed(std::string_view id) {
    auto r = Row(id);
    if (!r) return base::Fail(r.error());
    return *r ? std::optional<index::Placed>(**r) : std::nullopt;
  }
  // The row of id as kept for the life of the transaction; null when none.
  base::Result<const index::Placed*> Row(std::string_view id) {
    auto it = byID_.find(id);
    if (it != byID_.end()) return it->second ? &*it->second : nullptr;
    auto r = tx_.Placed(id);
    if (!r) return base::Fail(r.error());
    return keep(std::string(id), std::move(*r));
  }
  // A row already read under exactly this name in this place is the one the
  // index would find: its name key is the key of its local name, and a place
  // holds one row per key.
  // A name not found is not kept: a pass's new files are asked for once each.
  base::Result<std::optional<index::Placed>> Lookup(std::string_view parent, std::string_view name) {
    auto r = LookupRow(parent, name);
    if (!r) return base::Fail(r.error());
    return *r ? std::optional<index::Placed>(**r) : std::nullopt;
  }
  base::Result<const index::Placed*> LookupRow(std::string_view parent, std::string_view name) {
    if (auto in = byName_.find(parent); in != byName_.end()) {
      if (auto it = in->second.find(name); it != in->second.end()) return it->second;
    }
    if (empty_.count(parent)) return nullptr;
    auto r = tx_.Lookup(parent, name);
    if (!r) return base::Fail(r.error());
    if (!*r || (*r)->Entry.ID.empty()) {
      // A second name not found in one place asks whether the place holds any
      // row at all: a burst of new files into a folder the index has no rows
      // in is then answered without a look-up for each (a failure only costs
      // them).
      auto [m, fresh] = misses_.try_emplace(std::string(parent), 0);
      if (++m->second == 2) {
        auto any = tx_.HasChildren(parent);
        if (any && !*any) empty_.insert(m->first);
      }
      return nullptr;
    }
    std::string id = (*r)->Entry.ID;
    const index::Placed* row = keep(std::move(id), std::move(*r));
    if (row) byName_.try_emplace(std::string(parent)).first->second.try_emplace(std::string(name), row);
    return row;
  }
  // The row at a path, walking from the top as placedAt does, without a copy
  // of each row on the way.
  base::Result<const index::Placed*> At(std::string_view rel) {
    // A clean path (a pass's are) is walked in place, not copied for each look.
    std::string own;
    std::string_view c = rel;
    if (!isClean(c)) c = own = CleanRel(rel);
    if (c.empty()) return nullptr;
    const index::Placed* row = nullptr;
    std::string_view parent = "";  // never a null view: the statement would bind NULL, which no row's parent is
    size_t i = 0;
    while (i <= c.size()) {
      size_t j = c.find('\\', i);
      if (j == std::string::npos) j = c.size();
      if (j == i) return nullptr;
      auto r = LookupRow(parent, c.substr(i, j - i));
      if (!r) return r;
      if (!*r || (*r)->Entry.ID.empty()) return nullptr;
      row = *r;
      parent = row->Entry.ID;
      i = j + 1;
    }
    return row;
  }
  // The rows of the ids that exist; the ids not read yet in one query.
  base::Result<std::map<std::string, const index::Placed*>> PlacedMany(const std::vector<std::string>& ids) {
    std::vector<std::string> unread;
    for (auto& id : ids) {
      if (!byID_.count(id)) unread.push_back(id);
    }
    if (!unread.empty()) {
      auto rows = tx_.PlacedMany(unread);
      if (!rows) return base::Fail(rows.error());
      for (auto& id : unread) {
        auto f = rows->find(id);
        keep(id, f == rows->end() ? std::nullopt : std::optional<index::Placed>(std::move(f->second)));
        if (f != rows->end()) rows->erase(f);
      }
    }
    std::map<std::string, const index::Placed*> out;
    for (auto& id : ids) {
      auto& r = byID_.find(id)->second;
      if (r) out.emplace(id, &*r);
    }
    return out;
  }
  // The queued operations and the stamps of many ids, each in one query: a
  // scan's batch has thousands of candidates, most with neither.
  base::Error Queued(const std::vector<std::string>& ids) {
    std::vector<std::string> unread;
    for (auto& id : ids) {
      if (!ops_.count(id)) unread.push_back(id);
    }
    if (unread.empty()) return {};
    auto ops = queue::OfMany(tx_, unread);
    if (!ops) return ops.error();
    auto stamps = queue::StampsOf(tx_, unread);
    if (!stamps) return stamps.error();
    for (auto& id : unread) {
      auto o = ops->find(id);
      ops_.try_emplace(id, o == ops->end() ? std::vector<queue::Op>{} : std::move(o->second));
      auto st = stamps->find(id);
      stamps_.try_emplace(id, st == stamps->end() ? std::nullopt : std::optional<queue::Stamp>(std::move(st->second)));
    }
    return {};
  }
  base::Result<const std::vector<queue::Op>*> Ops(const std::string& id) {
    auto it = ops_.find(id);
    if (it == ops_.end()) {
      auto ops = queue::Of(tx_, id);
      if (!ops) return base::Fail(ops.error());
      it = ops_.emplace(id, std::move(*ops)).first;
    }
    return &it->second;
  }
  base::Result<std::optional<queue::Stamp>> Stamp(const std::string& id) {
    auto it = stamps_.find(id);
    if (it != stamps_.end()) return it->second;
    auto st = queue::StampOf(tx_, id);
    if (!st) return base::Fail(st.error());
    stamps_.emplace(id, *st);
    return *st;
  }
  // A batch's items share a few folders: each folder's path is walked up once,
  // and an item's is its folder's and its name.
  base::Result<std::optional<std::string>> LocalPath(std::string_view id) {
    if (id == index::kHidden || id == index::kTrash) return std::optional<std::string>();
    auto r = Row(id);
    if (!r) return base::Fail(r.error());
    if (!*r) return std::optional<std::string>();
    const std::string& parent = (*r)->Parent;
    if (parent.empty()) return std::optional<std::string>((*r)->LocalName);
    auto f = paths_.find(parent);
    if (f == paths_.end()) {
      auto up = queue::LocalPathBy([this](std::string_view x) { return Placed(x); }, parent);
      if (!up) return up;
      f = paths_.emplace(parent, std::move(*up)).first;
    }
    if (!f->second) return std::optional<std::string>();
    return std::optional<std::string>(*f->second + "\\" + (*r)->LocalName);
  }
  // A row kept here, moved out for good: for the last use of the rows.
  index::Placed Take(const index::Placed* row) { return std::move(*const_cast<index::Placed*>(row)); }
  // The rows of a folder as read a moment ago in a transaction that saw the
  // index as this one does: they stand for Whole's query.
  void Seed(std::vector<index::Placed>&& kids) {
    for (auto& k : kids) {
      if (k.Entry.ID.empty()) continue;
      std::string id = k.Entry.ID;
      keep(std::move(id), std::move(k));
    }
    kids.clear();
  }
  // Every row of the folder at rel, in one query: a scan's batch asks for
  // nearly all of them, one by one otherwise.
  base::Error Whole(const std::string& rel) {
    std::string id;
    if (!CleanRel(rel).empty()) {
      auto r = At(rel);
      if (!r) return r.error();
      if (!*r || !(*r)->Entry.IsFolder()) return {};
      id = (*r)->Entry.ID;
    }
    auto kids = tx_.Children(id);
    if (!kids) return kids.error();
    for (auto& k : *kids) {
      if (k.Entry.ID.empty()) continue;
      std::string kid = k.Entry.ID;
      keep(std::move(kid), std::move(k));
    }
    return {};
  }

 private:
  // The row kept for id (the one read first); null when the index has none.
  const index::Placed* keep(std::string id, std::optional<index::Placed> r) {
    auto [it, fresh] = byID_.try_emplace(std::move(id), std::nullopt);
    if (!it->second && r) {
      it->second = std::move(r);
      fresh = true;
    }
    if (!it->second) return nullptr;
    const index::Placed* row = &*it->second;
    if (fresh) byName_[row->Parent].try_emplace(row->LocalName, row);
    return row;
  }
  index::Tx& tx_;
  // Nodes of a hashed map stay put through its growth too: the pointers below
  // and those handed out hold for the life of the transaction.
  ByText<std::optional<index::Placed>> byID_;
  // place → local name → row
  ByText<ByText<const index::Placed*>> byName_;
  std::map<std::string, int, std::less<>> misses_;  // place → names not found there
  std::set<std::string, std::less<>> empty_;        // places that hold no row
  std::map<std::string, std::vector<queue::Op>> ops_;
  std::map<std::string, std::optional<queue::Stamp>> stamps_;
  std::map<std::string, std::optional<std::string>> paths_;  // folder id → its local path
};

// The candidate of row p, its row left out (taken is told where it goes): a
// later candidate's path may still walk up through this row.
base::Error addCand(TxRows& rows, std::map<std::string, Detect::Cand>& t, const index::Placed& p,
                    std::vector<std::pair<Detect::Cand*, const index::Placed*>>& taken) {
  const std::string& id = p.Entry.ID;
  auto [at, fresh] = t.try_emplace(id);
  if (!fresh) return {};
  auto rel = rows.LocalPath(id);
  if (!rel || !*rel) {
    t.erase(at);
    return rel ? base::Error{} : rel.error();
  }
  Detect::Cand& c = at->second;
  c.rel = std::move(**rel);
  c.local = index::IsLocal(id);
  auto ops = rows.Ops(id);
  if (!ops) return ops.error();
  for (auto& op : **ops) {
    if (!op.Cancelled && (op.Kind == queue::KindCreateFile || op.Kind == queue::KindEdit ||
                          op.Kind == queue::KindCreateFolder)) {
      c.content = op;
      break;
    }
  }
  auto st = rows.Stamp(id);
  if (!st) return st.error();
  if (*st) {
    c.stamp = **st;
    c.stamped = true;
  }
  taken.emplace_back(&c, &p);
  return {};
}

Detect::Mark markOf(index::Tx& tx) { return tx.Mark(); }

// vacant: paths at which no row stood when the index was at mark; while it
// still is, they are not looked up again.
base::Result<std::map<std::string, Detect::Cand>> candidates(index::Tx& tx, const std::map<std::string, Item>& items,
                                                             const std::vector<std::string>& ids,
                                                             const std::vector<std::string>& whole,
                                                             const Detect::Mark& mark = std::nullopt,
                                                             const std::unordered_set<std::string>* vacant = nullptr,
                                                             const Detect::Pass* seeds = nullptr) {
  if (vacant && (vacant->empty() || !mark || markOf(tx) != mark)) vacant = nullptr;
  if (seeds && (seeds->wholeRows.size() != whole.size() || !seeds->wholeAt || markOf(tx) != seeds->wholeAt)) {
    seeds = nullptr;
  }
  TxRows rows(tx);
  for (size_t i = 0; i < whole.size(); i++) {
    if (seeds && seeds->wholeRows[i]) {
      rows.Seed(std::move(*seeds->wholeRows[i]));
    } else if (auto err = rows.Whole(whole[i])) {
      return base::Fail(err);
    }
  }
  std::map<std::string, Detect::Cand> t;
  std::vector<std::string> list = ids;
  for (auto& [k, it] : items) {
    if (it.Exists && it.Placeholder && !it.ID.empty()) list.push_back(it.ID);
  }
  // Read first, in one query: most placeholders stand where their rows place
  // them, so the look-ups by path below find them without asking again.
  auto found = rows.PlacedMany(list);
  if (!found) return base::Fail(found.error());
  // The rows in the order they become candidates, then their queue rows read
  // together before any is made one.
  std::vector<const index::Placed*> placed;
  for (auto& [k, it] : items) {
    if (vacant && vacant->count(it.Rel)) continue;
    auto r = rows.At(it.Rel);
    if (!r) return base::Fail(r.error());
    if (*r) placed.push_back(*r);
  }
  for (auto& id : list) {
    auto it = found->find(id);
    if (it != found->end()) placed.push_back(it->second);
  }
  std::vector<std::string> queued;
  queued.reserve(placed.size());
  for (auto* r : placed) queued.push_back(r->Entry.ID);
  if (auto err = rows.Queued(queued)) return base::Fail(err);
  std::vector<std::pair<Detect::Cand*, const index::Placed*>> taken;
  taken.reserve(placed.size());
  for (auto* r : placed) {
    if (auto err = addCand(rows, t, *r, taken)) return base::Fail(err);
  }
  // The rows go to their candidates whole, moved, not copied: nothing reads
  // them from here on, and a batch is thousands of them.
  for (auto& [c, r] : taken) c->p = rows.Take(r);
  return t;
}

bool stampIs(const Detect::Cand& c, const std::map<std::string, Item>& items) {
  if (!c.stamped) return false;
  for (auto& [k, it] : items) {
    if (it.Exists && it.Placeholder && it.ID == c.p.Entry.ID) {
      return c.stamp.Size == it.Size && c.stamp.WriteTime == it.WriteTime && c.stamp.USN == it.USN &&
             (it.USN != 0 || it.InSync);
    }
  }
  return false;
}

const Item* itemAt(const std::map<std::string, Item>& items, const std::string& rel) {
  auto it = items.find(PathKey(rel));
  return it == items.end() ? nullptr : &it->second;
}

// The item at rel, found by its path as read where the pass keeps them so: an
// item read under exactly this path has the key of this path.
const Item* itemAt(const Detect::Pass& p, const std::string& rel) {
  if (p.byRel) {
    if (auto f = p.byRel->find(rel); f != p.byRel->end()) return f->second;
  }
  return itemAt(p.items, rel);
}

// The mirror never puts a placeholder over a file made here: a server entry
// (with no local work) whose place such a file holds is not shown there while
// the file stands. unshown: the mirror has no placeholder of it at all (neither
// a path nor a size) and none of its content was ever here, so the file cannot
// be the entry's (a file the sender has just uploaded is: its row holds the
// content as local until the mirror adopts it). elsewhere: the mirror shows it
// at another place and would not move it in.
enum class Blocked { No, Unshown, Elsewhere };
Blocked blockedBy(const index::Placed& row, const std::string& rel, const Detect::PlacedOf& o, const Item* it) {
  if (row.Held || index::IsLocal(row.Entry.ID) || !it || !it->Exists || it->Placeholder || it->Folder || it->Link) {
    return Blocked::No;
  }
  if (!o.known && !o.sizeKnown && row.Content == index::kContentCloud) return Blocked::Unshown;
  if (o.known && PathKey(o.path) != PathKey(rel)) return Blocked::Elsewhere;
  return Blocked::No;
}

}  // namespace

// Takes out of the rule book's inputs each placeholder that stands exactly
// where its entry is expected, as it is expected (the same id, path and kind,
// in sync with the size and write time known), with no other entry expected at
// its place: the rule book settles such a pair to nothing and nothing else
// turns on it, and a scan's batch is thousands of them, each costing the rule
// book's sorting its keys. A folder entry the batch did not find so may move
// all below it, so then nothing is taken out; nor where notices may.
void dropSettled(std::vector<local::Seen>& seen, std::vector<local::Known>& known) {
  // Each key made once and nothing kept in order: a batch is thousands of
  // entries, and the keys of whole paths are long alike.
  std::unordered_map<std::string, int> places;                // key → live entries expected there
  std::unordered_map<std::string_view, const local::Known*> byID;  // live entries
  std::vector<std::string> keys(known.size());
  places.reserve(known.size());
  byID.reserve(known.size());
  for (size_t i = 0; i < known.size(); i++) {
    auto& k = known[i];
    if (k.Trashed) continue;
    keys[i] = PathKey(k.Rel);
    places[keys[i]]++;
    byID.emplace(k.ID, &k);
  }
  std::unordered_map<std::string_view, int> seenIDs;
  seenIDs.reserve(seen.size());
  for (auto& sn : seen) {
    if (sn.Exists && sn.Placeholder && !sn.ID.empty()) seenIDs[sn.ID]++;
  }
  std::unordered_set<std::string> settled;
  for (auto& sn : seen) {
    if (!sn.Exists || !sn.Placeholder || sn.ID.empty() || seenIDs[sn.ID] != 1) continue;
    auto k = byID.find(sn.ID);
    if (k == byID.end()) continue;
    const local::Known& kn = *k->second;
    bool same = kn.Rel == sn.Rel && kn.Folder == sn.Folder && places[keys[&kn - known.data()]] == 1 &&
                (sn.Folder || (sn.InSync && kn.Size == sn.Size && (kn.WriteTime == 0 || kn.WriteTime == sn.WriteTime)));
    if (same) settled.insert(sn.ID);
  }
  for (auto& k : known) {
    if (!k.Trashed && k.Folder && seenIDs.count(k.ID) && !settled.count(k.ID)) return;
  }
  if (settled.empty()) return;
  std::erase_if(seen, [&](const local::Seen& sn) { return sn.Placeholder && settled.count(sn.ID); });
  std::erase_if(known, [&](const local::Known& k) { return !k.Trashed && settled.count(k.ID); });
}

namespace {

struct Skip {
  std::string why;
};

base::Error skipError(std::string why) { return base::Error::Typed(Skip{why}, why); }

// Folder paths (as spelled) and the ids placedAt found there, for a run of
// look-ups between which the index changes no folder's row.
using FolderIDs = std::unordered_map<std::string, std::string>;

// The folder's id and the name for a path. folders, when given, answers a
// folder found before and keeps what is found now.
base::Result<std::pair<std::string, std::string>> placeOf(index::Tx& tx, const std::string& rel,
                                                          FolderIDs* folders = nullptr) {
  std::string c = CleanRel(rel);
  auto i = c.rfind('\\');
  if (i == std::string::npos) return std::pair<std::string, std::string>{"", std::move(c)};
  std::string parent = c.substr(0, i);
  if (folders) {
    if (auto f = folders->find(parent); f != folders->end()) {
      return std::pair<std::string, std::string>{f->second, c.substr(i + 1)};
    }
  }
  auto r = placedAt(tx, parent);
  if (!r) return base::Fail(r.error());
  if (*r && (*r)->Entry.IsFolder()) {
    if (folders) folders->emplace(std::move(parent), (*r)->Entry.ID);
    return std::pair<std::string, std::string>{(*r)->Entry.ID, c.substr(i + 1)};
  }
  return base::Fail(skipError("папки «" + parent + "» ещё нет в указателе"));
}

// A new file that the client placed here before (its id is a server entry's
// the index no longer holds as a candidate) whose content may be the one the
// disk version records: apply1 confirms it rather than queue it.
bool formerFile(const Detect::Pass& p, const local::Change& c, const Item& it) {
  return c.Kind == local::kNewFile && !c.ID.empty() && !index::IsLocal(c.ID) && it.Placeholder && it.InSync &&
         !it.Folder && it.OnDisk > 0 && it.OnDisk >= it.Size && !p.cands.count(c.ID);
}

// The creation that apply1 queues for a new file or folder it does not confirm.
base::Result<queue::Op> createOf(index::Tx& tx, const local::Change& c, const Item& it, FolderIDs* folders = nullptr) {
  auto pl = placeOf(tx, it.Rel, folders);
  if (!pl) return base::Fail(pl.error());
  queue::Op op;
  op.Kind = c.Kind == local::kNewFolder ? queue::KindCreateFolder : queue::KindCreateFile;
  op.ID = c.ID;
  op.Parent = std::move(pl->first);
  op.Name = std::move(pl->second);
  op.Rel = it.Rel;
  if (c.Kind == local::kNewFile) {
    op.Size = it.Size;
    op.WriteTime = it.WriteTime;
    op.USN = it.USN;
  }
  return op;
}

// What the server deleted and the mirror is still taking off the disk: an
// in-sync file placeholder of a server id that the index no longer holds, whose
// laid version is still recorded, and a placeholder folder of such an id that
// holds nothing else on disk. They are no new items of the user's: the mirror
// removes them once the files' content is checked (the confirmation below is
// that check). A folder holding anything more (the user's work) is judged as
// before, so that the work keeps a folder to go to. budget bounds the folder
// walk; a folder too big for it counts as holding work.
base::Result<bool> leaving(index::Tx& tx, Disk& disk, const Item& it, int& budget) {
  if (!it.Exists || !it.Placeholder || it.ID.empty() || index::IsLocal(it.ID)) return false;
  if (!it.Folder && !it.InSync) return false;
  auto row = tx.Placed(it.ID);
  if (!row) return base::Fail(row.error());
  if (*row) return false;
  if (!it.Folder) {
    auto dv = queue::DiskVersion(tx, it.ID);
    if (!dv) return base::Fail(dv.error());
    return dv->has_value();
  }
  auto kids = disk.List(it.Rel);
  if (!kids) return false;
  for (auto& k : *kids) {
    if (--budget < 0 || k.Link) return false;
    auto gone = leaving(tx, disk, k, budget);
    if (!gone || !*gone) return gone;
  }
  return true;
}

}  // namespace

std::unique_ptr<Placement> PlacementOf(mirror::Mirror* m) { return std::make_unique<MirrorPlacement>(m); }

// ---- Construction, tasks and closing ----

Detect::Detect(Config c) : c_(std::move(c)), ctx_(base::Context::Background()) {
  if (!c_.clock) c_.clock = &base::RealClock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = [cancel] { cancel(); };
}

std::unique_ptr<Detect> Detect::Start(Config c) {
  std::unique_ptr<Detect> d(new Detect(std::move(c)));
  d->hash_ = std::thread([p = d.get()] { p->hashLoop(); });
  d->loop_ = std::thread([p = d.get()] { p->loop(); });
  return d;
}

std::unique_ptr<Detect> Detect::New(std::string_view root, index::Index* idx, mirror::Mirror* m,
                                    std::function<std::vector<local::Notice>(base::Time)> recent, base::LogFn log,
                                    base::Clock* clock) {
  auto disk = NewDisk(root, log);
  auto place = PlacementOf(m);
  Config c{idx, disk.get(), place.get(), std::move(recent), std::move(log), clock};
  std::unique_ptr<Detect> d(new Detect(std::move(c)));
  d->ownDisk_ = std::move(disk);
  d->ownPlace_ = std::move(place);
  d->hash_ = std::thread([p = d.get()] { p->hashLoop(); });
  d->loop_ = std::thread([p = d.get()] { p->loop(); });
  return d;
}

Detect::~Detect() { Close(); }

void Detect::Close() {
  std::call_once(once_, [this] {
    std::function<void()> un;
    {
      std::lock_guard lk(mu_);
      un = std::exchange(unsub_, nullptr);
    }
    if (un) un();
    stop_();
    {
      std::lock_guard lk(wmu_);
      quit_ = true;
    }
    wcv_.notify_all();
    hcv_.notify_all();
  });
  for (auto* t : {&loop_, &hash_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

std::function<void()> Detect::Attach(watch::Subscriber& w) {
  auto cancel = w.Subscribe([this](const watch::Event& e) { event(e); });
  std::function<void()> prev;
  int gen;
  {
    std::lock_guard lk(mu_);
    prev = std::exchange(unsub_, cancel);
    gen = ++attachGen_;
  }
  if (prev) prev();
  auto done = std::make_shared<std::once_flag>();
  return [this, cancel, gen, done] {
    std::call_once(*done, [&] {
      cancel();
      std::lock_guard lk(mu_);
      if (attachGen_ == gen) unsub_ = nullptr;
    });
  };
}

void Detect::SetNotify(std::function<void(const std::string&, const std::string&)> tell) {
  std::lock_guard lk(mu_);
  tell_ = std::move(tell);
}

void Detect::Kick() {
  {
    std::lock_guard lk(mu_);
    kickWanted_ = true;
  }
  poke();
}

int Detect::Passes() {
  std::lock_guard lk(mu_);
  return passes_;
}

void Detect::poke() {
  {
    std::lock_guard lk(wmu_);
    woken_ = true;
  }
  wcv_.notify_all();
}

void Detect::event(const watch::Event& e) {
  if (e.Action == watch::Overflow) {
    {
      std::lock_guard lk(mu_);
      scanWanted_ = true;
    }
    base::Log(c_.log, "Наблюдение за папкой пропустило изменения: папка будет сверена с указателем целиком");
    poke();
    return;
  }
  if (e.Action == watch::Stopped) return;
  std::string rel = CleanRel(e.RelPath);
  if (rel.empty()) return;
  bool wake;
  {
    std::lock_guard lk(mu_);
    auto now = c_.clock->Now();
    touch(rel, now);
    // The path turns ready kQuiet from now: a loop already due by then looks
    // at it anyway. A burst's every event would otherwise wake the loop to
    // walk all pending paths and find none ready, each walk longer than the
    // last.
    wake = wakeAt_ == base::Time{} || wakeAt_ > now + kQuiet;
  }
  if (wake) poke();
}

void Detect::loop() {
  for (;;) {
    base::Time due = step();
    std::unique_ptr<base::Timer> timer;
    if (due != base::Time{}) {
      auto d = std::max<std::chrono::nanoseconds>(due - c_.clock->Now(), kFloor);
      timer = c_.clock->AfterFunc(d, [this] { poke(); });
    }
    std::unique_lock lk(wmu_);
    wcv_.wait(lk, [&] { return woken_ || quit_; });
    if (quit_) return;
    woken_ = false;
  }
}

base::Time Detect::step() {
  std::lock_guard w(work_);
  bool kick, scan;
  {
    std::lock_guard lk(mu_);
    scan = std::exchange(scanWanted_, false);
    kick = std::exchange(kickWanted_, false);
  }
  if (scan) {
    auto err = scanLocked(ctx_);
    if (err && !ctx_.Done()) {
      base::Log(c_.log, "Сверка папки с указателем не завершилась: " + err.Message());
      std::lock_guard lk(mu_);
      scanWanted_ = true;
    }
  }
  if (kick) kickLocked();
  passLocked();
  std::lock_guard lk(mu_);
  base::Time due{};
  for (auto& [k, p] : pend_) {
    base::Time n = p.next();
    auto sr = statRetry_.find(k);
    if (sr != statRetry_.end()) n = std::max(n, sr->second);
    if (due == base::Time{} || n < due) due = n;
  }
  if (scanWanted_) {
    auto soon = c_.clock->Now() + kQuiet;
    if (due == base::Time{} || due > soon) due = soon;
  }
  // Set with the reading of the pending paths: an event after it knows when
  // the loop looks next.
  wakeAt_ = due;
  return due;
}

// ---- Pending paths ----

void Detect::touch1(const std::string& rel, base::Time now) {
  // The key moves into the map: each event of a burst makes one.
  auto [it, fresh] = pend_.try_emplace(PathKey(rel));
  if (fresh) it->second.first = now;
  it->second.rel = rel;
  it->second.last = now;
  it->second.retryAt = {};
  it->second.hashWait = it->second.linked = false;
  if (!statRetry_.empty()) statRetry_.erase(it->first);
}

void Detect::touch(const std::string& rel, base::Time now) {
  touch1(rel, now);
  // Folded once more only while a service path is tied to others.
  if (service_.empty()) return;
  auto s = service_.find(PathKey(rel));
  if (s == service_.end()) return;
  auto [a, b] = s->second;
  touch1(a, now);
  if (!b.empty()) touch1(b, now);
}

Detect::Pending& Detect::pendingAt(const std::string& rel, base::Time now) {
  auto [it, fresh] = pend_.try_emplace(PathKey(rel));
  if (fresh) {
    it->second.rel = rel;
    it->second.first = now;
    it->second.last = now - kQuiet;
  }
  return it->second;
}

void Detect::kickLocked() {
  std::vector<std::string> rels;
  auto err = c_.idx->Update([&](index::Tx& tx) -> base::Error {
    auto ops = queue::Ops(tx);
    if (!ops) return ops.error();
    for (auto& op : *ops) {
      if (op.Kind != queue::KindCreateFile && op.Kind != queue::KindEdit) continue;
      auto rel = queue::LocalPath(tx, op.ID);
      if (!rel) return rel.error();
      if (*rel) rels.push_back(**rel);
    }
    return {};
  });
  if (err) {
    base::Log(c_.log, "Повторный поиск изменений: " + err.Message());
    return;
  }
  std::lock_guard lk(mu_);
  auto now = c_.clock->Now();
  for (auto& r : rels) touch(r, now);
}

void Detect::retryAll(const Lasts& lasts, base::Time at, bool count) {
  for (auto& [k, last] : lasts) {
    auto it = pend_.find(std::string(k));
    if (it == pend_.end() || it->second.last != last) continue;
    it->second.retryAt = at;
    if (count) it->second.failures++;
  }
}

// ---- One pass ----

void Detect::passLocked() {
  auto now = c_.clock->Now();
  std::map<std::string, std::string> paths;
  Lasts lasts;
  base::Time earliest{};
  bool any = false;
  {
    std::lock_guard lk(mu_);
    // A wake with nothing ready (each event of a burst wakes the loop) costs
    // no copy of the pending paths.
    auto waits = [&](const std::string& k) {
      auto sr = statRetry_.find(k);
      // A path whose state could not be read waits for its own retry time.
      return sr != statRetry_.end() && now < sr->second;
    };
    size_t total = 0, ready = 0;
    base::Time oldest{};
    for (auto& [k, p] : pend_) {
      if (!statRetry_.empty() && waits(k)) continue;
      ++total;
      if (!p.ready(now)) continue;
      ++ready;
      if (oldest == base::Time{} || p.next() < oldest) oldest = p.next();
    }
    any = ready > 0;
    if (!any) return;
    // A pass reads every pending path. While a stream of changes keeps many
    // pending (the sender's conversions do, one file after another), a pass
    // for each path as it turns ready would read every path a hundred times
    // over: the pass gathers until an eighth are ready or the first has
    // waited kGather.
    if (total > kGatherFrom && ready * 8 < total && now - oldest < kGather) return;
    lasts.reserve(total);
    for (auto& [k, p] : pend_) {
      if (!statRetry_.empty() && waits(k)) continue;
      auto at = paths.emplace_hint(paths.end(), k, p.rel);
      lasts.emplace_back(at->first, p.last);
      if (earliest == base::Time{} || p.first < earliest) earliest = p.first;
    }
  }
  // Counted when the pass has ended, whichever way.
  struct Count {
    Detect* d;
    ~Count() {
      std::lock_guard lk(d->mu_);
      d->passes_++;
    }
  } count{this};
  std::vector<local::Notice> notices;
  if (c_.recent) notices = c_.recent(earliest - kQuiet);
  auto p = read(paths, notices, now);
  if (!p) {
    std::lock_guard lk(mu_);
    retryAll(lasts, now + kQuiet, false);
    return;
  }
  std::vector<local::Change> changes;
  base::Error err = commit(*p, now, changes);
  if (err) {
    if (ctx_.Done()) return;
    auto delay = std::chrono::seconds(2);
    std::lock_guard lk(mu_);
    if (!base::Is(err, ErrDiskRaced)) {
      int most = 0;
      for (auto& [k, it] : p->items) {
        if (p->exKeys.count(k)) continue;
        auto pe = pend_.find(k);
        if (pe != pend_.end()) most = std::max(most, pe->second.failures);
      }
      for (int i = 0; i < most && delay < 60s; i++) delay *= 2;
      delay = std::min<std::chrono::seconds>(delay, 60s);
      if (most == 0) base::Log(c_.log, "Изменения в папке не записаны в очередь: " + err.Message() + " — повторю");
      retryAll(lasts, now + delay, true);
    } else {
      retryAll(lasts, now + delay, false);
    }
    return;
  }
  finish(*p, changes, &lasts, now);
  tellConfirmed(p->confirmed);
}

std::optional<Detect::Pass> Detect::read(const std::map<std::string, std::string>& snapshot,
                                         const std::vector<local::Notice>& notices, base::Time now) {
  Pass p;
  // The pending paths are read as they are unless notices add paths: a
  // burst's thousands are not copied for none.
  std::map<std::string, std::string> more;
  const std::map<std::string, std::string>* reading = &snapshot;
  {
    std::lock_guard lk(mu_);
    // Both in key order: the pending paths are walked beside the snapshot
    // rather than searched for each of a burst's thousands.
    auto it = pend_.begin();
    for (auto& [k, rel] : snapshot) {
      while (it != pend_.end() && it->first < k) ++it;
      if (it == pend_.end()) break;
      if (it->first != k) continue;
      if (it->second.snap) p.snap[k] = *it->second.snap;
      if (it->second.confirm) p.confirm.insert(k);
    }
  }
  for (auto& n : notices) {
    bool toInside = !local::outside(n.To);
    bool touches = snapshot.count(PathKey(n.From)) || (toInside && snapshot.count(PathKey(n.To)));
    if (!touches) continue;
    if (reading != &more) {
      more = snapshot;
      reading = &more;
    }
    if (!CleanRel(n.From).empty()) more.emplace(PathKey(n.From), CleanRel(n.From));
    if (toInside) more.emplace(PathKey(n.To), CleanRel(n.To));
    if (!n.ID.empty()) p.ids.push_back(n.ID);
    p.notices.push_back(n);
  }
  Views allRels, allKeys;
  const auto& toRead = *reading;
  allRels.reserve(toRead.size());
  allKeys.reserve(toRead.size());
  for (auto& [k, rel] : toRead) {
    allKeys.push_back(k);
    allRels.push_back(rel);
  }
  std::set<std::string> placed;
  auto before = mirrorBefore(allRels, {}, &placed, {}, &p, &allKeys);
  // The keys of toRead are those of its paths; an item the disk spells
  // otherwise has its key made again where one is needed.
  p.keysExact = true;
  // Disk.
  std::vector<std::string> folders;
  // The mirror's answers by path come in key order, as toRead does.
  auto ex = before.lower_bound("p:");
  for (auto& [k, rel] : toRead) {
    // Where no entry is placed and the mirror expects nothing, the reading
    // also tells whether the file is open for writing.
    while (ex != before.end() && ex->first.starts_with("p:") && std::string_view(ex->first).substr(2) < k) ++ex;
    bool told = ex != before.end() && ex->first.starts_with("p:") && std::string_view(ex->first).substr(2) == k;
    bool fold = !placed.count(k) && told && ex->second == "false";
    std::optional<base::Result<bool>> busy;
    auto it = [&]() -> base::Result<Item> {
      if (!fold) return c_.disk->Stat(rel);
      auto l = c_.disk->StatBusy(rel);
      if (!l) return base::Fail(l.error());
      busy = std::move(l->busy);
      return std::move(l->item);
    }();
    if (!it) {
      once("stat:" + k, fmt::format("«{}» не прочитан и пропущен: {}", rel, it.error().Message()));
      // A failing read is looked at again after 2 s, doubling to 60 s, not at
      // the loop's floor: one unreadable file would otherwise cost a pass and
      // its index transactions every 10 ms.
      std::lock_guard lk(mu_);
      auto& d = statDelay_[k];
      d = d.count() ? std::min<std::chrono::seconds>(d * 2, 60s) : 2s;
      statRetry_[k] = now + d;
      continue;
    }
    {
      std::lock_guard lk(mu_);
      statDelay_.erase(k);
      statRetry_.erase(k);
    }
    if (it->Link) {
      link(it->Rel);
      continue;
    }
    if (it->Exists && it->Folder && !isServicePath(it->Rel)) folders.push_back(it->Rel);
    // In key order, as toRead gives them.
    if (busy) p.busy.insert_or_assign(p.busy.end(), k, std::move(*busy));
    if (it->Rel != rel) p.keysExact = false;
    p.items.insert_or_assign(p.items.end(), k, std::move(*it));
  }
  for (size_t i = 0; i < folders.size(); i++) {
    std::string folder = folders[i];
    const Item* fi = itemAt(p.items, folder);
    bool known = false;
    if (fi && fi->Placeholder && !fi->ID.empty()) {
      auto row = c_.idx->Placed(fi->ID);
      known = row && *row;
    } else {
      auto reader = c_.idx->Reader();
      auto r = placedAt(reader, folder);
      known = r && *r && !index::IsLocal((*r)->Entry.ID);
    }
    if (known) continue;
    auto list = c_.disk->List(folder);
    if (!list) {
      once("list:" + PathKey(folder), fmt::format("«{}» не прочитана, её содержимое пропущено: {}", folder,
                                                   list.error().Message()));
      continue;
    }
    for (auto& child : *list) {
      if (child.Link) {
        link(child.Rel);
        continue;
      }
      auto k = child.key();
      if (p.items.count(k)) continue;
      if (child.Folder && !isServicePath(child.Rel)) folders.push_back(child.Rel);
      p.items.emplace(k, std::move(child));
    }
  }
  if (auto err = readIndex(p, now, before)) {
    if (!base::Is(err, ErrDiskRaced)) base::Log(c_.log, "Указатель не прочитан при поиске изменений: " + err.Message());
    return std::nullopt;
  }
  {
    std::lock_guard lk(mu_);
    auto pe = pend_.begin();
    for (auto& [k, it] : p.items) {
      while (pe != pend_.end() && pe->first < k) ++pe;
      if (pe == pend_.end()) break;
      if (pe->first == k && !pe->second.ready(now)) p.leave(k, Quiet);
    }
  }
  leaveDoubts(p, now);
  leaveBusy(p, now);
  return p;
}

namespace {

std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

std::map<std::string, std::string> Detect::mirrorBefore(const std::vector<std::string>& rels,
                                                        std::vector<std::string> ids, std::set<std::string>* placed,
                                                        const std::vector<std::string>& whole, Pass* pass,
                                                        const std::vector<std::string>* keys) {
  Views keyViews = keys ? viewsOf(*keys) : Views{};
  return mirrorBefore(viewsOf(rels), std::move(ids), placed, whole, pass, keys ? &keyViews : nullptr);
}

std::map<std::string, std::string> Detect::mirrorBefore(const Views& rels, std::vector<std::string> ids,
                                                        std::set<std::string>* placed,
                                                        const std::vector<std::string>& whole, Pass* pass,
                                                        const Views* keys) {
  // The ids are found in a read view of their own, beside the writers (a
  // burst reads thousands, which would hold the index lock from the feed and
  // the sender), and the mirror is asked after it ends: the mirror opens index
  // transactions while holding its own lock.
  (void)c_.idx->View([&](index::Tx& tx) -> base::Error {
    TxRows rows(tx);
    // The given folders and ids first, each in one query (a failure only
    // costs the look-ups).
    for (auto& f : whole) (void)rows.Whole(f);
    (void)rows.PlacedMany(ids);
    for (size_t i = 0; i < rels.size(); i++) {
      std::string_view rel = rels[i];
      auto r = rows.At(rel);
      if (r && *r) ids.push_back((*r)->Entry.ID);
      // A failed look counts as placed: the item is then read as before.
      if (placed && (!r || *r)) placed->insert(keys ? std::string((*keys)[i]) : PathKey(rel));
      if (pass && r && !*r) pass->vacant.emplace(rel);
    }
    if (pass) pass->before = markOf(tx);
    return {};
  });
  return mirrorState(ids, rels, nullptr, keys);
}

base::Error Detect::readIndex(Pass& p, base::Time now, const std::map<std::string, std::string>& before) {
  // A read view: the commit's transaction checks the mark it leaves.
  auto err = c_.idx->View([&](index::Tx& tx) -> base::Error {
    // A new file's path was looked up before the disk was read: while the
    // index has not changed since, it is not looked up twice.
    auto cands = candidates(tx, p.items, p.ids, p.whole, p.before, &p.vacant, &p);
    if (!cands) return cands.error();
    p.cands = std::move(*cands);
    auto trashed = queue::TrashedList(tx, now);
    if (!trashed) return trashed.error();
    for (auto& t : *trashed) {
      if (p.items.count(PathKey(t.Rel))) p.trash.push_back(local::Known{t.ID, t.Rel, false, 0, 0, true});
    }
    p.after = markOf(tx);
    return {};
  });
  if (err) return err;
  std::vector<std::string> ids;
  Views rels, keys;
  for (auto& [id, c] : p.cands) ids.push_back(id);
  rels.reserve(p.items.size());
  if (p.keysExact) keys.reserve(p.items.size());
  for (auto& [k, it] : p.items) {
    if (it.Exists && it.Placeholder && !it.ID.empty()) ids.push_back(it.ID);
    rels.push_back(it.Rel);
    if (p.keysExact) keys.push_back(k);
  }
  p.mirror = mirrorState(ids, rels, &p.saw, p.keysExact ? &keys : nullptr);
  // Both in key order: walked side by side, not searched for each of a
  // burst's thousands (whose keys share long beginnings).
  auto a = p.mirror.begin();
  for (auto& [k, v] : before) {
    while (a != p.mirror.end() && a->first < k) ++a;
    if (a == p.mirror.end()) break;
    if (a->first == k && a->second != v) return ErrDiskRaced;
  }
  return {};
}

Detect::PlacedOf Detect::mirrorOf(const std::string& id) {
  PlacedOf o;
  std::tie(o.path, o.known) = c_.place->PathOf(id);
  std::tie(o.size, o.sizeKnown) = c_.place->PlacedSize(id);
  return o;
}

std::map<std::string, std::string> Detect::mirrorState(const std::vector<std::string>& ids,
                                                       const std::vector<std::string>& rels,
                                                       std::map<std::string, PlacedOf>* saw,
                                                       const std::vector<std::string>* keys) {
  Views keyViews = keys ? viewsOf(*keys) : Views{};
  return mirrorState(ids, viewsOf(rels), saw, keys ? &keyViews : nullptr);
}

std::map<std::string, std::string> Detect::mirrorState(const std::vector<std::string>& ids, const Views& rels,
                                                       std::map<std::string, PlacedOf>* saw, const Views* keys) {
  std::map<std::string, std::string> m;
  // An id or path named twice (a placeholder's id is also the id at its path)
  // is asked once.
  for (auto& id : ids) {
    auto [at, fresh] = m.try_emplace("i:" + id);
    if (!fresh) continue;
    auto o = mirrorOf(id);
    // The path as the mirror spells it: a change of case alone counts as a
    // move too, and no fold key is made for each of a batch's ids.
    // Spelt out by hand: fmt's parsing of the pattern cost more than the rest.
    std::string& v = at->second;
    v.reserve(o.path.size() + 32);
    v += o.known ? "true|" : "false|";
    v += o.path;
    v += o.sizeKnown ? "|true|" : "|false|";
    v += std::to_string(o.size);
    if (saw) saw->insert_or_assign(id, std::move(o));
  }
  // Given keys come in key order (the pass's maps give them so), after every
  // id's: each goes in at the end without a search.
  std::string pk;
  for (size_t i = 0; i < rels.size(); i++) {
    std::string_view r = rels[i];
    pk.assign("p:");
    pk += keys ? (*keys)[i] : PathKey(r);
    size_t had = m.size();
    auto at = m.emplace_hint(m.end(), pk, std::string());
    if (m.size() != had) at->second = c_.place->Expecting(r) ? "true" : "false";
  }
  return m;
}

bool Detect::doubtHolds(const std::string& key, base::Time now) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = doubt_.try_emplace(key, now);
  if (fresh || now - it->second < kDoubt) return true;
  if (onceLocked("lag:" + key)) {
    base::Log(c_.log, "Зеркало долго не приводит папку к указателю: «" + key.substr(2) + "» сверяю без него");
  }
  return false;
}

void Detect::leaveDoubts(Pass& p, base::Time now) {
  // The answers read after the disk serve: should the mirror have moved since,
  // the commit's own look at it finds that and gives up.
  auto ask = [&](const std::string& id) {
    auto s = p.saw.find(id);
    return s != p.saw.end() ? s->second : mirrorOf(id);
  };
  for (auto& [id, c] : p.cands) {
    if (c.local) continue;
    auto o = ask(id);
    p.place[id] = o;
    // Waiting for the mirror is in vain where it will not show the entry at all;
    // an entry it shows elsewhere may be in the middle of its move.
    if (!c.p.Held && (!o.known || (o.path != c.rel && PathKey(o.path) != PathKey(c.rel))) &&
        blockedBy(c.p, c.rel, o, itemAt(p.items, c.rel)) != Blocked::Unshown && doubtHolds("i:" + id, now)) {
      p.exIDs.insert(id);
    }
  }
  // One walk of the items for both looks: the doubts by id and by path are
  // kept apart, so neither look turns on the other.
  for (auto& [k, it] : p.items) {
    if (c_.place->Expecting(it.Rel) && doubtHolds("p:" + k, now)) p.leave(k, Doubt);
    if (!it.Exists || !it.Placeholder || it.ID.empty() || p.cands.count(it.ID)) continue;
    auto row = c_.idx->Placed(it.ID);
    if (row && *row) continue;
    auto o = ask(it.ID);
    p.place[it.ID] = o;
    if (o.known && doubtHolds("i:" + it.ID, now)) p.exIDs.insert(it.ID);
  }
  std::vector<queue::Unsent> marks;
  auto err = c_.idx->View([&](index::Tx& tx) -> base::Error {
    auto u = queue::Unsents(tx);
    if (!u) return u.error();
    marks = std::move(*u);
    return {};
  });
  if (err) once("unsent", "Записи «не отправлено» не прочитаны: " + err.Message());
  for (auto& u : marks) {
    p.leave(PathKey(u.Rel), Doubt);
    if (!u.ID.empty()) p.exIDs.insert(u.ID);
  }
  // The items by id, found once rather than for each id left out.
  std::multimap<std::string, std::string> keysOf;
  if (!p.exIDs.empty()) {
    for (auto& [k, it] : p.items) {
      if (it.Placeholder) keysOf.emplace(it.ID, k);
    }
  }
  for (auto& id : p.exIDs) {
    for (auto [a, b] = keysOf.equal_range(id); a != b; ++a) p.leave(a->second, Doubt);
    auto c = p.cands.find(id);
    if (c != p.cands.end()) p.leave(PathKey(c->second.rel), Doubt);
  }
}

void Detect::leaveBusy(Pass& p, base::Time now) {
  // The readings told, the items and the pending paths are all in key order:
  // the first two and the last are walked beside the items, not searched for
  // each of a burst's thousands. Pending paths are taken away only under the
  // work lock this pass holds, so the place kept in them stays good while
  // events add paths.
  auto told = p.busy.begin();
  auto waiting = [&] {
    std::lock_guard lk(mu_);
    return pend_.begin();
  }();
  for (auto& [k, it] : p.items) {
    // The path's names are looked at last: most placeholders hold no data.
    bool probed = it.Exists && !it.Folder && (!it.Placeholder || (it.OnDisk >= it.Size && it.OnDisk > 0)) &&
                  !isServicePath(it.Rel);
    if (!probed || p.exKeys.count(k)) continue;
    if (it.Placeholder && it.InSync && p.cands.count(it.ID)) {
      auto pl = p.place.find(it.ID);
      if (pl != p.place.end() && pl->second.sizeKnown && pl->second.size == it.Size) continue;
    }
    while (told != p.busy.end() && told->first < k) ++told;
    auto busy = told != p.busy.end() && told->first == k ? told->second : c_.disk->Busy(it.Rel);
    if (!busy) {
      once("busy:" + k, fmt::format("«{}»: не удалось узнать, открыт ли он на запись: {}", it.Rel,
                                    busy.error().Message()));
    }
    std::lock_guard lk(mu_);
    if (busy && *busy) {
      auto& pe = pendingAt(it.Rel, now);
      if (pe.busySince == base::Time{} || pe.busyKey.Size != it.Size || pe.busyKey.WriteTime != it.WriteTime ||
          pe.busyKey.USN != it.USN || pe.busyKey.OnDisk != it.OnDisk) {
        pe.busySince = now;
        pe.busyKey = it;
        p.leave(k, Busy);
      } else if (now - pe.busySince >= kBusy) {
        if (onceLocked("stable:" + k)) {
          base::Log(c_.log, fmt::format("«{}» открыт на запись, но не меняется 2m0s — отправляю", it.Rel));
        }
      } else {
        p.leave(k, Busy);
      }
    } else {
      while (waiting != pend_.end() && waiting->first < k) ++waiting;
      if (waiting != pend_.end() && waiting->first == k) waiting->second.busySince = {};
    }
  }
}

void Detect::Pass::close() {
  // Nothing left out ties nothing: a full scan's batches mostly are such.
  if (exKeys.empty() && exIDs.empty()) return;
  for (bool changed = true; changed;) {
    changed = false;
    // A key lies below exactly those of its own beginnings that a backslash
    // follows: they are looked up, where comparing the key with every key
    // left out cost a pass the product of the two counts.
    std::string top;
    auto leftOrUnder = [&](const std::string& key) {
      if (exKeys.count(key)) return true;
      for (size_t i = key.find('\\'); i != std::string::npos; i = key.find('\\', i + 1)) {
        top.assign(key, 0, i);
        if (exKeys.count(top)) return true;
      }
      return false;
    };
    auto tie = [&](const std::string& key) {
      if (exKeys.emplace(key, Tied).second) changed = true;
    };
    auto exclude = [&](const std::string& id) {
      if (!id.empty() && exIDs.insert(id).second) changed = true;
    };
    for (auto& [k, it] : items) {
      if (leftOrUnder(k)) {
        tie(k);
        if (it.Placeholder && !it.ID.empty()) exclude(it.ID);
      } else if (it.Placeholder && exIDs.count(it.ID)) {
        tie(k);
      }
    }
    for (auto& [id, c] : cands) {
      std::string k = PathKey(c.rel);
      if (exIDs.count(id)) tie(k);
      if (leftOrUnder(k)) exclude(id);
    }
    for (auto& n : notices) {
      bool toIn = !local::outside(n.To);
      if (exKeys.count(PathKey(n.From)) || (toIn && exKeys.count(PathKey(n.To))) || exIDs.count(n.ID)) {
        if (items.count(PathKey(n.From))) tie(PathKey(n.From));
        if (toIn && items.count(PathKey(n.To))) tie(PathKey(n.To));
        exclude(n.ID);
      }
    }
  }
}

// ---- The commit ----

base::Error Detect::commit(Pass& p, base::Time now, std::vector<local::Change>& changes) {
  for (int i = 0; i < 16; i++) {
    p.close();
    // The first item kept ends the look: a burst's thousands are not walked for it.
    bool any = false;
    for (auto& [k, it] : p.items) {
      if (!p.exKeys.count(k)) {
        any = true;
        break;
      }
    }
    if (!any) return {};
    std::vector<Item> toHash;
    base::Error err = write(p, now, changes, toHash);
    if (!err && !changes.empty()) {
      std::lock_guard lk(wroteMu_);
      if (onWrote_) onWrote_();
    }
    if (!base::Is(err, ErrHashFirst)) return err;
    for (auto& it : toHash) {
      wantHash(it);
      p.leave(it.key(), Hash);
    }
  }
  changes.clear();
  return ErrDiskRaced;
}


base::Error Detect::write(Pass& p, base::Time now, std::vector<local::Change>& changes, std::vector<Item>& toHash) {
  // With nothing left out, the pass's own maps are read in place: a scan's
  // batch is thousands of items and rows, most of them judged to nothing.
  // Otherwise the kept ones are copied in order: each goes in at the end.
  std::map<std::string, Item> keptItems;
  std::map<std::string, Cand> keptCands;
  if (!p.exKeys.empty()) {
    for (auto& [k, it] : p.items) {
      if (!p.exKeys.count(k)) keptItems.emplace_hint(keptItems.end(), k, it);
    }
  }
  if (!p.exIDs.empty()) {
    for (auto& [id, c] : p.cands) {
      if (!p.exIDs.count(id)) keptCands.emplace_hint(keptCands.end(), id, c);
    }
  }
  const std::map<std::string, Item>& items = p.exKeys.empty() ? p.items : keptItems;
  const std::map<std::string, Cand>& cands = p.exIDs.empty() ? p.cands : keptCands;
  std::vector<std::string> ids;
  for (auto& id : p.ids) {
    if (!p.exIDs.count(id)) ids.push_back(id);
  }
  std::vector<local::Seen> seen;
  for (auto& [k, it] : items) {
    if (it.Exists && it.Placeholder && it.InSync && !it.ID.empty() && !cands.count(it.ID)) {
      auto pl = p.place.find(it.ID);
      if (pl != p.place.end() && pl->second.known && (it.Folder || (pl->second.sizeKnown && pl->second.size == it.Size))) {
        continue;
      }
    }
    local::Seen s = it;
    auto sn = p.snap.find(k);
    if (sn != p.snap.end()) {
      auto& o = sn->second;
      s.Steady = o.Exists == it.Exists && o.Placeholder == it.Placeholder && o.InSync == it.InSync &&
                 o.Folder == it.Folder && o.ID == it.ID && o.Size == it.Size && o.WriteTime == it.WriteTime &&
                 o.Link == it.Link;
    }
    seen.push_back(std::move(s));
  }
  // The items come in key order, which is mostly their paths' order too: a
  // burst's thousands are then not sorted again.
  auto byRelOrder = [](auto& a, auto& b) { return a.Rel < b.Rel; };
  if (!std::is_sorted(seen.begin(), seen.end(), byRelOrder)) std::sort(seen.begin(), seen.end(), byRelOrder);
  std::vector<local::Notice> notes;
  for (auto& n : p.notices) {
    if (items.count(PathKey(n.From)) || (!local::outside(n.To) && items.count(PathKey(n.To)))) notes.push_back(n);
  }
  // Known: from the candidates as read, with the mirror's view of placed ids.
  std::map<std::string, std::string> byID;
  for (auto& [k, it] : items) {
    if (it.Exists && it.Placeholder && !it.ID.empty()) byID[it.ID] = k;
  }
  std::vector<local::Known> known;
  std::map<std::string, int64_t> sizes;
  for (auto& [id, c] : cands) {
    local::Known kn{id, c.rel, c.p.Entry.IsFolder(), 0, 0, false};
    auto pl = p.place.find(id);
    if (pl != p.place.end() && !c.local && !c.p.Held) {
      if (pl->second.known) {
        kn.Rel = pl->second.path;
      } else if (!byID.count(id)) {
        continue;
      }
    }
    if (!kn.Folder) {
      if (c.content && (c.local || c.content->Kind == queue::KindEdit)) {
        kn.Size = c.content->Size;
        kn.WriteTime = c.content->WriteTime;
      } else if (stampIs(c, items)) {
        kn.Size = c.stamp.Size;
        kn.WriteTime = c.stamp.WriteTime;
      } else {
        if (c.p.Held && c.stamped) {
          kn.Size = c.stamp.Size;
        } else if (pl != p.place.end() && pl->second.sizeKnown) {
          kn.Size = pl->second.size;
        } else if (c.stamped) {
          kn.Size = c.stamp.Size;
        } else {
          kn.Size = c.p.Entry.Size;
        }
        kn.WriteTime = c.stamped && c.stamp.Size == kn.Size ? c.stamp.WriteTime : 0;
      }
    }
    sizes[id] = kn.Size;
    known.push_back(std::move(kn));
  }
  std::sort(known.begin(), known.end(), [](auto& a, auto& b) { return a.ID < b.ID; });
  for (auto& t : p.trash) known.push_back(t);
  // What was read judged as it stands: where that queues nothing, the pass
  // ends as if it had been written at the moment of its reading, with no
  // transaction to check it again (a full scan of an unchanged tree is all
  // such batches). The index and the mirror agreed with the disk then; what
  // changes after has events and passes of its own. Items whose leaving only
  // the index can tell, and marks to confirm, take the transaction.
  // The judgement of such a pass is the transaction's too: it reads nothing
  // more for it.
  bool plain = true;
  for (auto& sn : seen) plain = plain && (sn.ID.empty() || cands.count(sn.ID));
  std::optional<std::vector<local::Change>> judgedBefore;
  if (plain) {
    // The transaction below takes this judgement, not the lists: they are
    // thinned in place. With nothing seen and nothing told, the rule book
    // leaves every entry alone (none of their places was read).
    if (notes.empty()) dropSettled(seen, known);
    // The readings are not read again on this way: they move into the judgement.
    judgedBefore =
        seen.empty() && notes.empty() ? std::vector<local::Change>{} : local::Settle(std::move(seen), known, notes);
    bool none = std::all_of(judgedBefore->begin(), judgedBefore->end(),
                            [](const local::Change& ch) { return ch.Kind == local::kHold || ch.Kind == local::kSkip; });
    if (none && p.confirm.empty()) {
      p.confirmed.clear();
      changes = std::move(*judgedBefore);
      return {};
    }
  }

  // Mirror check, before the transaction (the mirror's lock comes before it).
  if (!p.mirror.empty()) {
    std::vector<std::string> mids, rels;
    for (auto& [k, v] : p.mirror) {
      if (k.starts_with("i:")) mids.push_back(k.substr(2));
    }
    if (!p.keysExact) {
      for (auto& [k, it] : items) rels.push_back(it.Rel);
    }
    auto now2 = mirrorState(mids, rels);
    for (auto& [k, v] : now2) {
      auto a = p.mirror.find(k);
      if (a != p.mirror.end() && a->second != v) return ErrDiskRaced;
    }
    if (p.keysExact) {
      // Each item's key is the key its answer was kept under, and both come
      // in key order: the answers are walked beside the items, with no map of
      // the new answers made and searched for a burst's thousands.
      auto a = p.mirror.lower_bound("p:");
      for (auto& [k, it] : items) {
        while (a != p.mirror.end() && a->first.starts_with("p:") && std::string_view(a->first).substr(2) < k) ++a;
        if (a == p.mirror.end() || !a->first.starts_with("p:")) break;
        if (std::string_view(a->first).substr(2) != k) continue;
        if (a->second != (c_.place->Expecting(it.Rel) ? "true" : "false")) return ErrDiskRaced;
      }
    }
  }

  auto err = c_.idx->Update([&](index::Tx& tx) -> base::Error {
    p.confirmed.clear();
    // The candidates as read again stand for the ones judged: unless the index
    // is where readIndex left it, which leaves them as they were read.
    if (!p.after || markOf(tx) != p.after) {
      auto fresh = candidates(tx, items, ids, p.whole);
      if (!fresh) return fresh.error();
      if (fingerprints(*fresh) != fingerprints(cands)) return ErrDiskRaced;
    }
    if (judgedBefore) {
      // The body runs once for each write: the judgement is not needed again.
      changes = std::move(*judgedBefore);
    } else {
      std::vector<local::Seen> judged;
      judged.reserve(seen.size());
      for (auto& sn : seen) {
        // An id among the candidates has its row: only the others are looked up.
        const Item* it = sn.ID.empty() || cands.count(sn.ID) ? nullptr : itemAt(items, sn.Rel);
        int budget = 1000;
        auto gone = it ? leaving(tx, *c_.disk, *it, budget) : base::Result<bool>(false);
        if (!gone) return gone.error();
        if (!*gone) judged.push_back(sn);
      }
      changes = local::Settle(judged, known, notes);
    }
    // Built over items, whose nodes move into the view below unchanged (or
    // made again over its copy).
    std::unordered_map<std::string_view, const Item*> byRel;
    if (p.keysExact) {
      byRel.reserve(items.size());
      for (auto& [k, it] : items) byRel.emplace(it.Rel, &it);
    }
    auto at = [&](const std::string& rel) -> const Item* {
      if (p.keysExact) {
        auto f = byRel.find(rel);
        if (f != byRel.end()) return f->second;
      }
      return itemAt(items, rel);
    };
    std::map<std::string, std::string> hashes;
    for (auto& ch : changes) {
      const Item* it = at(ch.Rel);
      if (!it || !it->Exists || it->Folder) continue;
      bool need = false;
      auto c = cands.find(ch.ID);
      if (ch.Kind == local::kEdit) {
        if (c != cands.end() && stampIs(c->second, items)) {
          need = false;
        } else if (ch.TimeOnly) {
          need = !it->Placeholder || it->OnDisk >= it->Size;
        } else {
          auto sz = sizes.find(ch.ID);
          need = it->Placeholder && !it->InSync && sz != sizes.end() && sz->second == it->Size && it->OnDisk > 0 &&
                 it->OnDisk >= it->Size;
        }
      } else if (ch.Kind == local::kRestored) {
        need = true;
      } else if (ch.Kind == local::kNewFile) {
        need = !ch.ID.empty() && !index::IsLocal(ch.ID) && it->Placeholder && it->InSync && it->OnDisk > 0 &&
               it->OnDisk >= it->Size && !cands.count(ch.ID);
      }
      if (!need) continue;
      auto h = hashOf(*it);
      if (h) {
        hashes[it->key()] = *h;
      } else {
        toHash.push_back(*it);
      }
    }
    if (!toHash.empty()) return ErrHashFirst;
    std::set<std::string> held;
    for (auto& ch : changes) {
      if (ch.Kind == local::kHold && !ch.ID.empty()) held.insert(ch.ID);
    }
    // The pass as the kept items and candidates leave it, with what applying
    // and confirming read of the rest; they are not needed here any more, so
    // they move in where they were copies, and the pass's own full maps (the
    // mirror's answers and the readings, thousands in a burst) are not copied.
    // With nothing left out the pass itself is that view: a burst's thousands
    // of readings are then not copied for the writing. Applying adds only the
    // paths confirmed and the files renamed, which start empty either way.
    Pass view;
    const bool whole = &items == &p.items && &cands == &p.cands;
    Pass& into = whole ? p : view;
    if (whole) {
      p.numbered.clear();
    } else {
      if (&items == &keptItems) {
        view.items = std::move(keptItems);
      } else {
        view.items = items;
        // byRel points into the pass's own items, which the view does not
        // hold: it is made again over the view's copy.
        if (p.keysExact) {
          byRel.clear();
          for (auto& [k, it] : view.items) byRel.emplace(it.Rel, &it);
        }
      }
      if (&cands == &keptCands) {
        view.cands = std::move(keptCands);
      } else {
        view.cands = cands;
      }
      view.place = p.place;
      view.confirm = p.confirm;
    }
    // byRel lives in this body only; the paths confirmed and the files renamed
    // so far reach the pass however the body ends.
    struct Confirmed {
      Pass& from;
      Pass& to;
      const std::unordered_map<std::string_view, const Item*>* was;
      ~Confirmed() {
        from.byRel = was;
        if (&from == &to) return;
        to.confirmed = std::move(from.confirmed);
        to.numbered = std::move(from.numbered);
      }
    } keep{into, p, into.byRel};
    if (p.keysExact) into.byRel = &byRel;
    // A change that did not apply: a taken name may go to a numbered one, a
    // skip is looked at again later; anything else ends the transaction.
    auto failed = [&](const local::Change& ch, base::Error e) -> base::Error {
      if (base::Is(e, index::ErrNameTaken)) e = numberAside(tx, into, ch);
      if (!e) return {};
      if (auto s = base::As<Skip>(e)) {
        once("skip:" + PathKey(ch.Rel) + ":" + s->why, fmt::format("«{}»: {} — посмотрю ещё раз", ch.Rel, s->why));
      } else if (base::Is(e, index::ErrNameTaken)) {
        std::string at = ch.To.empty() ? ch.Rel : ch.To;
        once("taken:" + PathKey(at), fmt::format("«{}»: {} — посмотрю ещё раз", at, e.Message()));
      } else {
        return e;
      }
      later(ch.Rel, ch.To);
      return {};
    };
    // New plain files in a row (most of a burst) are queued together, their
    // rows written many to a statement, in the order of their changes as
    // apply1 would write them one by one: the run is written before any
    // other change applies. Between their look-ups nothing is written, so
    // each folder on their way is looked up once.
    std::vector<queue::Op> run;
    std::vector<const local::Change*> runOf;
    FolderIDs folders;
    auto flush = [&]() -> base::Error {
      for (size_t from = 0; from < run.size();) {
        queue::Enqueued r = queue::EnqueueAll(tx, std::span(run).subspan(from));
        from += r.Count;
        if (!r.Err) break;
        if (base::Error e = failed(*runOf[from], r.Err)) return e;
        ++from;
      }
      run.clear();
      runOf.clear();
      folders.clear();
      return {};
    };
    for (auto& ch : changes) {
      if (ch.Kind == local::kNewFile) {
        const Item* it = itemAt(into, ch.Rel);
        if (it && it->Exists && !formerFile(into, ch, *it)) {
          auto op = createOf(tx, ch, *it, &folders);
          if (op) {
            run.push_back(std::move(*op));
            runOf.push_back(&ch);
            continue;
          }
        }
      }
      if (base::Error e = flush()) return e;
      if (base::Error e = failed(ch, apply1(tx, into, ch, held, sizes, hashes, now))) return e;
    }
    if (base::Error e = flush()) return e;
    if (into.confirm.empty()) return {};
    std::map<std::string, int64_t> placedSizes;
    for (auto& [id, o] : p.place) {
      if (o.sizeKnown) placedSizes[id] = o.size;
    }
    if (auto e = confirm(tx, into, changes, sizes, placedSizes, now, toHash)) return e;
    return toHash.empty() ? base::Error{} : ErrHashFirst;
  });
  if (err) {
    for (auto& n : p.numbered) unnumber(n);
    p.numbered.clear();
  }
  return err;
}

base::Error Detect::numberAside(index::Tx& tx, Pass& p, const local::Change& c) {
  const Item* it = itemAt(p, c.Rel);
  if (c.Kind != local::kNewFile || !c.ID.empty() || !it || !it->Exists || it->Placeholder || it->Folder) {
    return index::ErrNameTaken;
  }
  auto pl = placeOf(tx, it->Rel);
  if (!pl) return pl.error();
  auto holder = tx.Lookup(pl->first, pl->second);
  if (!holder) return holder.error();
  if (!*holder) return index::ErrNameTaken;
  const std::string id = (*holder)->Entry.ID;
  auto o = p.place.find(id);
  // Other holders free the name themselves (local work) or may own the file
  // (their content is here): the name is looked at again.
  if (id.empty() || o == p.place.end() || blockedBy(**holder, it->Rel, o->second, it) == Blocked::No) {
    return index::ErrNameTaken;
  }
  std::string folder = parentRel(it->Rel);
  auto join = [&](std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "\\" + std::string(name);
  };
  // A name something on disk has (or that cannot be read) is passed over too.
  auto name = tx.NumberedName(pl->first, pl->second, false, [&](std::string_view n) {
    auto st = c_.disk->Stat(join(n));
    return !st || st->Exists;
  });
  if (!name) return name.error();
  Numbered n{it->Rel, join(*name), id, o->second.known ? o->second.path : ""};
  if (auto err = c_.disk->Rename(n.from, n.to)) {
    return skipError(fmt::format("имя занято записью {} с сервера, а переименовать файл в «{}» не вышло: {}", id, n.to,
                                 err.Message()));
  }
  auto st = c_.disk->Stat(n.to);
  if (!st || !st->Exists || st->Folder || st->Placeholder) {
    unnumber(n);
    return skipError(fmt::format("после переименования в «{}»: {}", n.to,
                                 st ? std::string("на этом месте не тот файл") : st.error().Message()));
  }
  queue::Op op;
  op.Kind = queue::KindCreateFile;
  op.Parent = pl->first;
  op.Name = *name;
  op.Rel = n.to;
  op.Size = st->Size;
  op.WriteTime = st->WriteTime;
  op.USN = st->USN;
  if (auto r = queue::Enqueue(tx, std::move(op)); !r) {
    unnumber(n);
    return r.error();
  }
  // Renamed back should the transaction not stand after all.
  p.numbered.push_back(n);
  return {};
}

void Detect::unnumber(const Numbered& n) {
  if (auto err = c_.disk->Rename(n.to, n.from)) {
    base::Log(c_.log, fmt::format("«{}» не возвращён к имени «{}»: {} — посмотрю ещё раз", n.to, n.from, err.Message()));
  }
  later(n.from, n.to);
}

base::Error Detect::apply1(index::Tx& tx, Pass& p, const local::Change& c, const std::set<std::string>& held,
                           const std::map<std::string, int64_t>& sizes,
                           const std::map<std::string, std::string>& hashes, base::Time now) {
  const Item* it = itemAt(p, c.Rel);
  Item none;
  if (!it) it = &none;
  auto enqueue = [&](queue::Op op) -> base::Error {
    auto r = queue::Enqueue(tx, std::move(op));
    return r ? base::Error{} : r.error();
  };
  auto hashAt = [&]() -> std::optional<std::string> {
    auto h = hashes.find(it->key());
    if (h == hashes.end()) return std::nullopt;
    return h->second;
  };
  const std::string& kind = c.Kind;
  if (kind == local::kHold || kind == local::kSkip) return {};
  if (kind == local::kRename || kind == local::kMove) {
    auto pl = placeOf(tx, c.To);
    if (!pl) return pl.error();
    queue::Op op;
    op.Kind = kind == local::kRename ? queue::KindRename : queue::KindRelocate;
    op.ID = c.ID;
    op.Parent = pl->first;
    op.Name = pl->second;
    op.Rel = CleanRel(c.To);
    return enqueue(std::move(op));
  }
  if (kind == local::kDelete) {
    auto row = tx.Placed(c.ID);
    if (!row) return row.error();
    if (!*row) return {};
    queue::Op op;
    op.Kind = queue::KindTrash;
    op.ID = c.ID;
    op.Rel = CleanRel(c.Rel);
    return enqueue(std::move(op));
  }
  if (kind == local::kEdit) {
    if (!it->Exists || it->Folder) return skipError("исчез, пока его читали");
    auto row = tx.Placed(c.ID);
    if (!row) return row.error();
    if (!*row || (*row)->Entry.IsFolder() || (*row)->Parent == "#hidden") return {};
    auto cd = p.cands.find(c.ID);
    if (cd != p.cands.end()) {
      auto& cc = cd->second;
      if (cc.content && cc.content->Kind != queue::KindCreateFolder && cc.content->Size == it->Size &&
          cc.content->WriteTime == it->WriteTime && cc.content->USN == it->USN) {
        return {};
      }
      if (stampIs(cc, p.items)) return {};
    }
    auto pl = p.place.find(c.ID);
    if (pl != p.place.end() && pl->second.sizeKnown && it->Placeholder && it->OnDisk < it->Size && !c.TimeOnly &&
        pl->second.size == it->Size) {
      return {};
    }
    auto dv = queue::DiskVersion(tx, c.ID);
    if (!dv) return dv.error();
    std::string version = dv->value_or("");
    if (version.empty() && it->Placeholder && it->InSync) {
      // A leaf read of the mirror (its size lock only), safe inside the index transaction.
      auto [v, ok] = c_.place->PlacedVersion(c.ID);
      auto sha = (*row)->Entry.SHA256;
      if (ok && sha && *sha == v) version = v;
    }
    std::string base = queue::EditBase((*row)->SeenSHA, version);
    queue::Stamp st;
    st.Size = it->Size;
    st.WriteTime = it->WriteTime;
    st.USN = it->USN;
    if (c.TimeOnly && it->Placeholder && it->OnDisk < it->Size) {
      return held.count(c.ID) ? base::Error{} : queue::SetStamp(tx, c.ID, st);
    }
    auto sz = sizes.find(c.ID);
    if (c.TimeOnly || (it->Placeholder && !it->InSync && sz != sizes.end() && sz->second == it->Size &&
                       it->OnDisk > 0 && it->OnDisk >= it->Size)) {
      auto h = hashAt();
      if (!h) return ErrDiskRaced;
      if (!version.empty() && version == *h) {
        if (held.count(c.ID)) return {};
        st.SHA = version;
        return queue::SetStamp(tx, c.ID, st);
      }
    }
    queue::Op op;
    op.Kind = queue::KindEdit;
    op.ID = c.ID;
    op.Rel = it->Rel;
    op.BaseSHA = base;
    op.Size = it->Size;
    op.WriteTime = it->WriteTime;
    op.USN = it->USN;
    return enqueue(std::move(op));
  }
  if (kind == local::kNewFile || kind == local::kNewFolder) {
    if (!it->Exists) return skipError("исчез, пока его читали");
    if (formerFile(p, c, *it)) {
      auto dv = queue::DiskVersion(tx, c.ID);
      if (!dv) return dv.error();
      auto h = hashAt();
      if (*dv && h && **dv == *h) {
        queue::Stamp st;
        st.Size = it->Size;
        st.WriteTime = it->WriteTime;
        st.USN = it->USN;
        st.SHA = *h;
        if (auto e = queue::SetStamp(tx, c.ID, st)) return e;
        p.confirmed.push_back(it->Rel);
        return {};
      }
    }
    auto op = createOf(tx, c, *it);
    if (!op) return op.error();
    return enqueue(std::move(*op));
  }
  if (kind == local::kRestored) {
    if (!it->Exists || it->Folder) return skipError("исчез, пока его читали");
    auto h = hashAt();
    if (!h) return ErrDiskRaced;
    auto pl = placeOf(tx, it->Rel);
    if (!pl) return pl.error();
    auto trashed = queue::TrashedAt(tx, it->Rel, *h, now);
    if (!trashed) return trashed.error();
    queue::Op op;
    op.Kind = *trashed ? queue::KindRestore : queue::KindCreateFile;
    op.ID = trashed->value_or("");
    op.Parent = pl->first;
    op.Name = pl->second;
    op.Rel = it->Rel;
    if (*trashed) op.BaseSHA = *h;
    op.Size = it->Size;
    op.WriteTime = it->WriteTime;
    op.USN = it->USN;
    return enqueue(std::move(op));
  }
  return base::Error::New(fmt::format("неизвестное изменение \"{}\"", kind));
}

void Detect::later(const std::string& a, const std::string& b) {
  std::lock_guard lk(mu_);
  for (auto* r : {&a, &b}) {
    std::string c = CleanRel(*r);
    if (!c.empty() && !local::outside(c)) laterRels_.push_back(c);
  }
}

void Detect::finish(Pass& p, const std::vector<local::Change>& changes, const Lasts* lasts, base::Time now) {
  std::vector<std::pair<std::string, std::string>> relooks;
  {
    std::lock_guard lk(mu_);
    // The items, the times read and the pending paths are all in key order:
    // the last two are walked beside the first rather than searched.
    auto l = lasts ? lasts->begin() : Lasts::const_iterator{};
    auto pe = pend_.begin();
    for (auto& [k, it] : p.items) {
      if (p.exKeys.count(k)) continue;
      // Mostly empty: a burst's every path would make a key to find nothing.
      if (!service_.empty()) service_.erase(k);
      if (!doubt_.empty()) doubt_.erase("p:" + k);
      if (lasts) {
        while (l != lasts->end() && l->first < k) ++l;
        while (pe != pend_.end() && pe->first < k) ++pe;
        if (l != lasts->end() && l->first == k && pe != pend_.end() && pe->first == k && pe->second.last == l->second) {
          pe = pend_.erase(pe);
        }
      }
    }
    for (auto& [id, c] : p.cands) {
      if (!doubt_.empty() && !p.exIDs.count(id)) doubt_.erase("i:" + id);
    }
    base::Time soonest = now + kQuiet;
    for (auto& [k, r] : p.exKeys) {
      if (r != Quiet) continue;
      auto pe = pend_.find(k);
      if (pe != pend_.end() && pe->second.next() > now && pe->second.next() < soonest) soonest = pe->second.next();
    }
    for (auto& [k, r] : p.exKeys) {
      auto it = p.items.find(k);
      if (it == p.items.end()) continue;
      auto& pe = pendingAt(it->second.Rel, now);
      switch (r) {
        case Quiet:
          break;
        case Hash:
          pe.retryAt = now + hashBackoff(k);
          pe.hashWait = true;
          break;
        case Tied:
          pe.retryAt = soonest;
          pe.linked = true;
          break;
        default:
          pe.retryAt = now + kQuiet;
      }
    }
    for (auto& ch : changes) {
      if (ch.Kind != local::kHold) continue;
      std::string rel = CleanRel(ch.Rel), to = CleanRel(ch.To);
      if (ch.Reason == local::kServiceName) {
        service_[PathKey(rel)] = {rel, to};
        if (!to.empty()) service_[PathKey(to)] = {rel, to};
      } else {
        relooks.emplace_back(rel, to);
      }
    }
    for (auto& r : std::exchange(laterRels_, {})) touch(r, now);
  }
  for (auto& n : p.numbered) {
    // rfind's npos + 1 is 0: a path at the top is its own name.
    std::string name = n.from.substr(n.from.rfind('\\') + 1), to = n.to.substr(n.to.rfind('\\') + 1);
    base::Log(c_.log, fmt::format("«{}»: это имя у записи {} с сервера — файл, созданный здесь, отправляется как «{}»",
                                  n.from, n.holder, to));
    std::function<void(const std::string&, const std::string&)> tell;
    {
      std::lock_guard lk(mu_);
      tell = tell_;
    }
    if (tell) tell("Имя уже занято", fmt::format("На сервере в этой папке уже есть «{}» — отправлено как «{}»", name, to));
    if (auto err = c_.place->PutBack(n.holder, n.shownAt)) {
      base::Log(c_.log, fmt::format("«{}»: {}", n.from, err.Message()));
    }
  }
  for (auto& [rel, to] : relooks) {
    std::vector<Item> readings;
    for (auto* r : {&rel, &to}) {
      if (r->empty()) continue;
      auto f = p.items.find(PathKey(*r));
      if (f != p.items.end()) {
        readings.push_back(f->second);
      } else if (auto s = c_.disk->Stat(*r)) {
        readings.push_back(*s);
      } else {
        continue;
      }
      if (auto l = c_.disk->List(parentRel(*r))) {
        for (auto& c : *l) {
          if (!c.Placeholder && !c.Folder) readings.push_back(c);
        }
      }
    }
    std::lock_guard lk(mu_);
    for (auto& it : readings) {
      if (it.Rel.empty()) continue;
      touch1(it.Rel, now);
      pend_[it.key()].snap = it;
    }
  }
}

void Detect::link(const std::string& rel) {
  std::string text = fmt::format("«{}» — ссылка или точка соединения: не синхронизируется", rel);
  std::function<void(const std::string&, const std::string&)> tell;
  {
    std::lock_guard lk(mu_);
    pend_.erase(PathKey(rel));
    if (!onceLocked("link:" + PathKey(rel))) return;
    tell = tell_;
  }
  base::Log(c_.log, text);
  if (tell) tell("Не синхронизируется", text);
}

bool Detect::onceLocked(const std::string& key) { return logged_.insert(key).second; }

void Detect::once(const std::string& key, const std::string& text) {
  bool fresh;
  {
    std::lock_guard lk(mu_);
    fresh = onceLocked(key);
  }
  if (fresh) base::Log(c_.log, text);
}

}  // namespace velkor::detect
