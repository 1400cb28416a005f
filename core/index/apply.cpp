// Applying a change-feed page and the trash listing: where trashed entries go,
// the removal of rows the server reports gone with everything below them (held
// rows that only lie inside locally are released to their server place), and
// the walk steps for folders whose contents a page does not carry.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "core/index/internal.h"

namespace velkor::index {

using base::Error;
using base::Fail;
using base::Result;

namespace {

using IDSet = std::set<std::string, std::less<>>;

// The ids below a start id: children by place, and trashed rows whose server
// parent is already in the set (they sit under "#trash", found by their entry).
constexpr std::string_view kSubtreeIDs =
    "WITH RECURSIVE sub(id) AS ("
    " SELECT ?"
    " UNION"
    " SELECT i.id FROM items i JOIN sub s ON i.parent = s.id"
    " UNION"
    " SELECT t.id FROM items t INDEXED BY items_trash_parent JOIN sub s"
    " ON t.parent = '#trash' AND json_extract(t.entry, '$.parentId') = s.id"
    ") SELECT id FROM sub";
// Rows trashed on their own whose server parent has followed them into the trash.
constexpr std::string_view kTrashedChildren =
    "SELECT entry FROM items WHERE parent = '#trash' AND json_extract(entry, '$.parentId') = ?";
constexpr std::string_view kHeldAmong =
    VELKOR_PLACED_SELECT
    "WHERE held = 1 AND id NOT LIKE '#new:%' AND id IN (SELECT value FROM json_each(?)) ORDER BY id";

constexpr std::string_view kAnyHeldAmong =
    "SELECT id FROM items WHERE held = 1 AND id NOT LIKE '#new:%' AND id IN (SELECT value FROM json_each(?)) LIMIT 1";

Error undecodable(std::string_view id, const Error& err) {
  return base::Errorf("запись {} в указателе не читается: {}", base::Quote(id), err);
}

// Folders that a page brings in without their contents: new ones always, known
// ones too while a walk is open or when the page removed something.
Error queueUnlisted(Batch& b, const ChangesResult& r, bool gone) {
  auto open = stateValue(b.q, "walkOpen");
  if (!open) return open.error();
  bool all = *open == "1" || gone;
  for (const auto& p : r.Updated) {
    if (!p.Entry.IsFolder() || p.Entry.DeletedAt) continue;
    if (!all && r.Before.contains(p.Entry.ID)) continue;
    if (Error err = queueListing(b.q, p.Entry.ID)) return err;
  }
  return {};
}

// The rows of the tags a page reports gone, with everything below them. Without
// a held row among them nothing is rescued, and one removal of all of them
// leaves what one removal after another would, in a few statements instead of
// several a row; a held row, which a removal may set free to a place that a
// later removal takes, has them removed one after another.
Error removeGone(Batch& b, ChangesResult& r, std::span<const std::string> gone) {
  if (gone.empty()) return {};
  IDSet roots;
  std::vector<std::string> ids;
  for (const auto& tag : gone) {
    auto id = firstText(b.q.Query("SELECT id FROM items WHERE tag = ?", {tag}));
    if (!id) return id.error();
    if (!*id || !roots.insert(**id).second) continue;
    auto below = subtreeIDs(b, **id);
    if (!below) return below.error();
    ids.insert(ids.end(), std::make_move_iterator(below->begin()), std::make_move_iterator(below->end()));
  }
  if (ids.empty()) return {};
  auto held = firstText(b.q.Query(kAnyHeldAmong, {jsonList(ids)}));
  if (!held) return held.error();
  if (!*held) return removeDoomed(b, roots, r, ids);
  for (const auto& tag : gone) {
    auto id = firstText(b.q.Query("SELECT id FROM items WHERE tag = ?", {tag}));
    if (!id) return id.error();
    if (!*id) continue;
    if (Error err = removeSubtree(b, r, **id)) return err;
  }
  return {};
}

Result<ChangesResult> applyOn(Batch& b, const api::ChangesPage& page) {
  ChangesResult r;
  if (Error err = removeGone(b, r, page.Gone)) return Fail(err);

  auto order = ordered(page.Changed);
  IDSet trashedFolders;
  for (const api::Entry* e : order) {
    if (e->DeletedAt && e->IsFolder()) trashedFolders.insert(e->ID);
  }
  for (const api::Entry* e : order) {
    std::string place;
    if (e->DeletedAt) {
      auto t = trashParent(b, *e, trashedFolders);
      if (!t) return Fail(t.error());
      place = std::move(*t);
    } else {
      place = liveParent(*e);
    }
    auto p = store(b, place, *e, &r.Before);
    if (!p) return Fail(p.error());
    putUpdated(r, std::move(*p));
  }

  for (const auto& folder : trashedFolders) {
    auto rows = texts(b.q.Query(kTrashedChildren, {folder}));
    if (!rows) return Fail(rows.error());
    for (const auto& json : *rows) {
      auto child = api::DecodeStoredEntry(json);
      if (!child) return Fail(undecodable(folder, child.error()));
      if (!child->DeletedAt) continue;
      auto p = store(b, folder, *child, &r.Before);
      if (!p) return Fail(p.error());
      putLast(r, std::move(*p));
    }
  }

  if (!r.Deleted.empty()) {
    IDSet updated;
    for (const auto& p : r.Updated) updated.insert(p.Entry.ID);
    std::erase_if(r.Deleted, [&](const std::string& id) { return updated.contains(id); });
  }
  if (Error err = queueUnlisted(b, r, !page.Gone.empty())) return Fail(err);
  return r;
}

Result<ChangesResult> acceptTrashOn(Batch& b, std::span<const api::Entry> entries) {
  ChangesResult r;
  auto order = ordered(entries);
  IDSet folders;
  for (const api::Entry* e : order) {
    if (e->IsFolder()) folders.insert(e->ID);
  }
  for (const api::Entry* e : order) {
    auto place = trashParent(b, *e, folders);
    if (!place) return Fail(place.error());
    auto p = store(b, *place, *e, &r.Before);
    if (!p) return Fail(p.error());
    r.Updated.push_back(std::move(*p));
  }
  return r;
}

}  // namespace

Result<std::optional<std::string>> firstText(Result<sqlite::Rows> rows) {
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  if (!*more) return std::optional<std::string>();
  return std::optional<std::string>(rows->Text(0));
}

Result<std::vector<std::string>> texts(Result<sqlite::Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) return out;
    out.push_back(rows->Text(0));
  }
}

std::string liveParent(const api::Entry& e) {
  if (e.AccessRoot && *e.AccessRoot == e.ID) return "";
  return e.ParentID.value_or("");
}

Result<std::string> trashParent(Batch& b, const api::Entry& e, const IDSet& folders) {
  if (!e.ParentID) return std::string(kTrash);
  const std::string& parent = *e.ParentID;
  if (folders.contains(parent)) return parent;
  auto json = firstText(b.q.Query("SELECT entry FROM items WHERE id = ?", {parent}));
  if (!json) return Fail(json.error());
  if (*json) {
    auto stored = api::DecodeStoredEntry(**json);
    if (!stored) return Fail(undecodable(parent, stored.error()));
    if (stored->IsFolder() && stored->DeletedAt) return parent;
  }
  return std::string(kTrash);
}

Result<std::string> serverPlace(Batch& b, const api::Entry& e) {
  if (e.DeletedAt) return trashParent(b, e, {});
  return liveParent(e);
}

Result<bool> placeExists(Batch& b, std::string_view place) {
  if (place.empty() || place == kTrash) return true;
  auto found = firstText(b.q.Query("SELECT 1 FROM items WHERE id = ?", {place}));
  if (!found) return Fail(found.error());
  return found->has_value();
}

Result<std::vector<std::string>> subtreeIDs(Batch& b, std::string_view id) {
  return texts(b.q.Query(kSubtreeIDs, {id}));
}

Error removeIDs(Batch& b, ChangesResult& r, std::span<const std::string> ids) {
  if (ids.empty()) return {};
  std::vector<std::string> unrecorded;
  for (const auto& id : ids) {
    if (!r.Before.contains(id)) unrecorded.push_back(id);
  }
  auto rows = placedManyOn(b.q, unrecorded);
  if (!rows) return rows.error();
  for (auto& [id, p] : *rows) r.Before.emplace(id, std::move(p));
  std::string list = jsonList(ids);
  for (std::string_view sql : {"DELETE FROM items WHERE id IN (SELECT value FROM json_each(?))",
                               "DELETE FROM partials WHERE id IN (SELECT value FROM json_each(?))"}) {
    if (auto res = b.q.Exec(sql, {list}); !res) return res.error();
  }
  return {};
}

Error removeDoomed(Batch& b, const IDSet& roots, ChangesResult& r, std::span<const std::string> ids) {
  IDSet doomed(ids.begin(), ids.end());
  std::vector<Placed> held;
  {
    std::vector<std::string> all(doomed.begin(), doomed.end());
    auto rows = allPlaced(b.q.Query(kHeldAmong, {jsonList(all)}));
    if (!rows) return rows.error();
    held = std::move(*rows);
  }

  // A rescue can free the place of a held row looked at earlier in the same
  // pass, so passes repeat until one rescues nothing.
  struct Rescue {
    const Placed* row;
    std::string place;
  };
  std::vector<Rescue> rescues;
  for (bool again = !held.empty(); again;) {
    again = false;
    for (const auto& h : held) {
      const std::string& id = h.Entry.ID;
      if (!doomed.contains(id) || roots.contains(id)) continue;
      auto place = serverPlace(b, h.Entry);
      if (!place) return place.error();
      if (doomed.contains(*place)) continue;
      auto exists = placeExists(b, *place);
      if (!exists) return exists.error();
      if (!*exists) continue;
      auto below = subtreeIDs(b, id);
      if (!below) return below.error();
      for (const auto& x : *below) doomed.erase(x);
      rescues.push_back({&h, std::move(*place)});
      again = true;
    }
  }

  std::vector<std::string> gone;
  IDSet listed;
  for (const auto& id : ids) {
    if (doomed.contains(id) && listed.insert(id).second) gone.push_back(id);
  }
  if (Error err = removeIDs(b, r, gone)) return err;
  if (!gone.empty() && !r.Updated.empty()) {
    std::erase_if(r.Updated, [&](const Placed& p) { return listed.contains(p.Entry.ID); });
  }
  r.Deleted.insert(r.Deleted.end(), gone.begin(), gone.end());

  for (const auto& rescue : rescues) {
    const Placed& row = *rescue.row;
    if (auto res = b.q.Exec("UPDATE items SET held = 0 WHERE id = ?", {row.Entry.ID}); !res) {
      return res.error();
    }
    r.Before.try_emplace(row.Entry.ID, row);
    auto p = store(b, rescue.place, row.Entry, &r.Before);
    if (!p) return p.error();
    putUpdated(r, std::move(*p));
  }
  return {};
}

Error removeSubtree(Batch& b, ChangesResult& r, std::string_view id) {
  auto ids = subtreeIDs(b, id);
  if (!ids) return ids.error();
  return removeDoomed(b, IDSet{std::string(id)}, r, *ids);
}

void putUpdated(ChangesResult& r, Placed p) {
  auto same = std::find_if(r.Updated.begin(), r.Updated.end(),
                           [&](const Placed& u) { return u.Entry.ID == p.Entry.ID; });
  if (same != r.Updated.end()) {
    *same = std::move(p);
  } else {
    r.Updated.push_back(std::move(p));
  }
}

void putLast(ChangesResult& r, Placed p) {
  std::erase_if(r.Updated, [&](const Placed& u) { return u.Entry.ID == p.Entry.ID; });
  r.Updated.push_back(std::move(p));
}

Result<ChangesResult> Index::Apply(const api::ChangesPage& page) {
  return changes([&](sqlite::Conn& q) {
    Batch b(q, *rule_);
    return applyOn(b, page);
  });
}

Result<ChangesResult> Index::AcceptTrashChanges(std::span<const api::Entry> entries) {
  return changes([&](sqlite::Conn& q) {
    Batch b(q, *rule_);
    return acceptTrashOn(b, entries);
  });
}

}  // namespace velkor::index
