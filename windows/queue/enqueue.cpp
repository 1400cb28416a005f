// Enqueueing: creates, edits, place changes, trash and restore, each merged
// with the work already queued for its entry, and the index rows held, hidden
// and released to match.
#include <fmt/format.h>

#include "base/text.h"
#include "core/names/names.h"
#include "windows/queue/internal.h"
#include "windows/queue/side.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Bounds the parent lookups in underHidden, so rows whose parents form a cycle end the climb
// instead of looping forever.
constexpr int kMaxClimb = 100000;

// The new path is bound twice: an empty one keeps the stored rel, another replaces it. base_sha is
// not in the list, so a merged edit keeps the base of the first one.
constexpr std::string_view kMergeContent =
    "UPDATE windows_ops SET size = ?, write_time = ?, usn = ?, rel = CASE WHEN ? = '' THEN rel ELSE ? END "
    "WHERE seq = ?";
constexpr std::string_view kRetarget = "UPDATE windows_ops SET parent = ?, name = ?, rel = ? WHERE seq = ?";
// from_parent and from_name stay as they are, because the next place change has to be compared
// with the place the first one started from, not with a step in between.
constexpr std::string_view kRetargetKind =
    "UPDATE windows_ops SET kind = ?, parent = ?, name = ?, rel = ? WHERE seq = ?";
constexpr std::string_view kFollowPlace =
    "UPDATE windows_ops SET parent = ?, name = ?, rel = ? WHERE entry = ? AND kind = 'Edit'";
// MAX keeps a row already marked 2 from falling back to 1. The from columns, empty in a create
// until now, take the place the entry had when it was deleted.
constexpr std::string_view kCancelInFlight =
    "UPDATE windows_ops SET cancelled = MAX(cancelled, 1), from_parent = ?, from_name = ? WHERE seq = ?";
constexpr std::string_view kTrashPart =
    "INSERT OR REPLACE INTO windows_trash_parts (op, id, folder, base) VALUES (?, ?, ?, ?)";

// The text is known only at run time, so it goes through vformat; it has one {} for the id.
Error withID(std::string_view format, std::string_view id) {
  return Error::New(fmt::vformat(format, fmt::make_format_args(id)));
}

// A creation's id and its new index row's entry.
api::Entry createEntry(Op& op) {
  // A server id on a creation names the source of a copy: "f1" moves to CopyOf, unless the caller
  // named another source there, and the entry gets a fresh local id below. A local id from the
  // caller is kept.
  if (!op.ID.empty() && !index::IsLocal(op.ID)) {
    if (op.CopyOf.empty()) op.CopyOf = op.ID;
    op.ID.clear();
  }
  if (op.ID.empty()) op.ID = index::NewLocalID();
  bool folder = op.Kind == KindCreateFolder;
  api::Entry e;
  e.ID = op.ID;
  e.Type = folder ? "folder" : "file";
  e.Name = names::ForServer(op.Name);
  e.Size = folder ? 0 : op.Size;
  if (!op.Parent.empty()) e.ParentID = op.Parent;
  return e;
}

// What a creation stores of its own besides its row.
void asCreate(Op& op) {
  op.FromParent.clear();
  op.FromName.clear();
  op.BaseSHA.clear();
}

// createEntry rewrites op.ID, so it runs before anything is stored. The index row comes next: a
// refusal there, such as a taken name, returns before a queue row exists.
Result<Op> enqueueCreate(index::Tx& tx, Op op) {
  api::Entry e = createEntry(op);
  if (Error err = tx.AddLocal(op.Parent, op.Name, e)) return Fail(err);
  asCreate(op);
  return insert(tx, std::move(op));
}

// enqueueCreate of each: their index rows first, then their queue rows, both
// in their order.
Enqueued enqueueCreates(index::Tx& tx, std::span<Op> ops) {
  // rows points into entries, so entries is filled completely before the first address is taken;
  // growing it later would leave those pointers dangling.
  std::vector<api::Entry> entries;
  std::vector<index::NewLocal> rows;
  entries.reserve(ops.size());
  rows.reserve(ops.size());
  for (Op& op : ops) entries.push_back(createEntry(op));
  for (size_t i = 0; i < ops.size(); ++i) rows.push_back({ops[i].Parent, ops[i].Name, &entries[i]});
  index::Stored added = tx.AddLocals(rows);
  // AddLocals can stop early. Only the operations whose index rows went in get queue rows: with
  // the one at index 30 refused, the first 30 are queued and Count is 30.
  auto done = ops.first(added.Count);
  for (Op& op : done) asCreate(op);
  // A failure here reports none as enqueued although their index rows are already in the
  // transaction, so the caller has to roll back.
  if (Error err = insertAll(tx, done)) return {0, err};
  return {added.Count, added.Err};
}

Result<Op> enqueueEdit(index::Tx& tx, const Op& op) {
  auto row = mustPlaced(tx, op.ID);
  if (!row) return Fail(row.error());
  if (row->Entry.IsFolder()) return Fail(withID("запись {} — папка: у неё нет содержимого", op.ID));
  if (row->Parent == index::kHidden) return Fail(withID("запись {} уже удалена: её нельзя изменить", op.ID));
  auto ops = Of(tx, op.ID);
  if (!ops) return Fail(ops.error());
  // The first live row that carries content takes the edit, whether the sender has it or not; for
  // a new file that is its create. A rename carries no content, so an edit behind one gets a row
  // of its own.
  for (const Op& o : *ops) {
    if (o.Cancelled || !CarriesContent(o.Kind)) continue;
    auto r = write(tx, kMergeContent, {op.Size, op.WriteTime, op.USN, op.Rel, op.Rel, o.Seq});
    if (!r) return Fail(r.error());
    return Get(tx, o.Seq);
  }
  // Without a live create there is nothing to merge into, and an Edit row would name an id the
  // server does not know.
  if (index::IsLocal(op.ID)) return Fail(withID("у новой записи {} нет строки создания", op.ID));
  if (auto h = tx.Hold(op.ID, row->Parent, row->LocalName); !h) return Fail(h.error());
  std::string base = op.BaseSHA;
  // A base from the caller wins. Otherwise EditBase picks the version last seen, then the one on
  // disk, then NoVersion.
  if (base.empty()) {
    auto disk = DiskVersion(tx, op.ID);
    if (!disk) return Fail(disk.error());
    base = EditBase(row->SeenSHA, disk->value_or(""));
  }
  // Parent and Name come from the index and not from op, so an edit queued after a rename to z.txt
  // already names z.txt.
  return insert(tx, {.Kind = KindEdit, .ID = op.ID, .Parent = row->Parent, .Name = row->LocalName, .Rel = op.Rel,
                     .BaseSHA = base, .Size = op.Size, .WriteTime = op.WriteTime, .USN = op.USN});
}

Result<Op> enqueuePlace(index::Tx& tx, const Op& op) {
  auto row = mustPlaced(tx, op.ID);
  if (!row) return Fail(row.error());
  if (row->Parent == index::kHidden) return Fail(withID("запись {} уже удалена: её нельзя переименовать", op.ID));
  // Hold moves the index row first, so a taken name or a move into itself is refused before the
  // queue changes. row was read earlier and still has the old place, which is used as the origin
  // below.
  if (auto h = tx.Hold(op.ID, op.Parent, op.Name); !h) return Fail(h.error());
  auto ops = Of(tx, op.ID);
  if (!ops) return Fail(ops.error());
  // A new entry has no place on the server to move from, so its create is pointed at the new place
  // instead of a place row being added.
  if (index::IsLocal(op.ID)) {
    for (const Op& o : *ops) {
      if (o.Cancelled || !IsCreate(o.Kind)) continue;
      if (auto r = write(tx, kRetarget, {op.Parent, op.Name, op.Rel, o.Seq}); !r) return Fail(r.error());
      return Get(tx, o.Seq);
    }
    return Fail(withID("у новой записи {} нет строки создания", op.ID));
  }
  for (const Op& o : *ops) {
    if (o.Cancelled || !IsPlace(o.Kind)) continue;
    std::string kind = placeKind(o.FromParent, o.FromName, op.Parent, op.Name);
    if (kind.empty() && !o.Taken) {
      // Back where the server has it: nothing is left to send.
      if (Error err = deleteRow(tx, o.Seq)) return Fail(err);
      // Comes after deleteRow, since releaseIfIdle counts the queued rows and would otherwise
      // still find this one. An edit still queued keeps the entry held.
      if (Error err = releaseIfIdle(tx, op.ID)) return Fail(err);
      return Op{};
    }
    // A taken row that is back at its origin stays, because the sender is working on it. It has no
    // kind of its own for that, so it keeps the old one.
    if (kind.empty()) kind = o.Kind;
    if (auto r = write(tx, kRetargetKind, {kind, op.Parent, op.Name, op.Rel, o.Seq}); !r) return Fail(r.error());
    return Get(tx, o.Seq);
  }
  std::string kind = placeKind(row->Parent, row->LocalName, op.Parent, op.Name);
  // The entry already stood there. Hold above has marked it held, so the mark is taken back unless
  // other work needs it, and a default Op says that nothing was queued.
  if (kind.empty()) {
    if (Error err = releaseIfIdle(tx, op.ID)) return Fail(err);
    return Op{};
  }
  return insert(tx, {.Kind = kind, .ID = op.ID, .Parent = op.Parent, .Name = op.Name, .Rel = op.Rel,
                     .FromParent = row->Parent, .FromName = row->LocalName});
}

Result<Op> enqueueRestore(index::Tx& tx, const Op& op) {
  if (index::IsLocal(op.ID)) return Fail(withID("запись {} не была на сервере", op.ID));
  auto row = tx.Placed(op.ID);
  if (!row) return Fail(row.error());
  // An entry the index does not have can still be restored: it gets a queue row alone. Restores
  // are not merged with earlier rows.
  if (*row) {
    if (auto h = tx.Hold(op.ID, op.Parent, op.Name); !h) return Fail(h.error());
  }
  return insert(tx, {.Kind = KindRestore, .ID = op.ID, .Parent = op.Parent, .Name = op.Name, .Rel = op.Rel,
                     .BaseSHA = op.BaseSHA, .Size = op.Size, .WriteTime = op.WriteTime, .USN = op.USN});
}

// The version a trash of the file is based on: what was last written to disk,
// else the server's.
Result<std::string> knownVersion(index::Tx& tx, const index::Placed& row) {
  auto disk = DiskVersion(tx, row.Entry.ID);
  if (!disk) return Fail(disk.error());
  if (*disk) return std::move(**disk);
  return api::ContentVersion(row.Entry);
}

// Declared ahead because trashLocal and enqueueTrash call each other. The recursion stays shallow:
// trashLocal passes on server ids only, and those do not lead back to it.
Result<Op> enqueueTrash(index::Tx& tx, const Op& op);

// The deletion of an entry that is not yet on the server.
Error trashLocal(index::Tx& tx, std::string_view id) {
  // Server entries inside it go to the trash on their own first; each trash
  // hides its member, which leaves the subtree.
  for (;;) {
    // Read again on each pass, since the trash of a server folder takes its whole subtree out at
    // once and an older list would be stale.
    auto sub = tx.Subtree(id);
    if (!sub) return sub.error();
    auto server = std::find_if(sub->begin(), sub->end(),
                               [](const index::Placed& p) { return !index::IsLocal(p.Entry.ID); });
    if (server == sub->end()) break;
    if (auto t = enqueueTrash(tx, {.Kind = KindTrash, .ID = server->Entry.ID}); !t) return t.error();
  }
  auto ops = Of(tx, id);
  if (!ops) return ops.error();
  auto inFlight = std::find_if(ops->begin(), ops->end(), [](const Op& o) { return IsCreate(o.Kind) && o.Taken; });
  if (inFlight != ops->end()) {
    // The sender is creating it right now: completion trashes it on the server
    // from the place it had when it was deleted.
    auto row = mustPlaced(tx, id);
    if (!row) return row.error();
    // Only local entries are left inside by now. They are forgotten child by child, because the
    // folder's own row must stay for its create to complete.
    auto kids = tx.Children(id);
    if (!kids) return kids.error();
    for (const auto& kid : *kids) {
      auto gone = tx.Forget(kid.Entry.ID);
      if (!gone) return gone.error();
      if (Error err = dropIDs(tx, *gone)) return err;
    }
    // Uses the place read before Hide; afterwards the parent would be #hidden.
    if (auto r = write(tx, kCancelInFlight, {row->Parent, row->LocalName, inFlight->Seq}); !r) return r.error();
    return tx.Hide(id);
  }
  // No create is in flight, so the entry and all inside it vanish with their queue rows and no
  // Trash is sent.
  auto gone = tx.Forget(id);
  if (!gone) return gone.error();
  return dropIDs(tx, *gone);
}

Result<Op> enqueueTrash(index::Tx& tx, const Op& op) {
  auto row = mustPlaced(tx, op.ID);
  if (!row) return Fail(row.error());
  // Deleting twice adds nothing: the answer is the Trash already queued, or the cancelled create
  // that stands in for it.
  if (row->Parent == index::kHidden) {
    auto ops = Of(tx, op.ID);
    if (!ops) return Fail(ops.error());
    for (const Op& o : *ops) {
      if (o.Kind == KindTrash || (o.Cancelled && IsCreate(o.Kind))) return o;
    }
    return Fail(withID("запись {} скрыта без операции удаления", op.ID));
  }
  if (index::IsLocal(op.ID)) {
    if (Error err = trashLocal(tx, op.ID)) return Fail(err);
    return Op{};
  }
  auto sub = tx.Subtree(op.ID);
  if (!sub) return Fail(sub.error());
  std::vector<std::string> ids;
  for (const auto& m : *sub) ids.push_back(m.Entry.ID);
  bool folder = row->Entry.IsFolder();
  std::string base = op.BaseSHA;
  if (base.empty() && !folder) {
    auto v = knownVersion(tx, *row);
    if (!v) return Fail(v.error());
    base = std::move(*v);
  }
  std::vector<TrashPart> parts;
  if (folder) {
    // Subtree puts the entry itself first, so its parts start at 1. Versions are collected here,
    // before the steps below cancel, forget and hide.
    for (size_t i = 1; i < sub->size(); ++i) {
      const auto& m = (*sub)[i];
      TrashPart part{m.Entry.ID, m.Entry.IsFolder(), ""};
      if (!part.Folder) {
        auto v = knownVersion(tx, m);
        if (!v) return Fail(v.error());
        part.Base = std::move(*v);
      }
      parts.push_back(std::move(part));
    }
  }
  // The order matters. cancelRows deletes untaken rows, so it must run before the Trash row is
  // inserted or it would delete that too, and before forgetIdleLocals, which spares entries that
  // still have rows.
  if (Error err = cancelRows(tx, ids)) return Fail(err);
  if (Error err = forgetIdleLocals(tx, *sub)) return Fail(err);
  if (Error err = tx.Hide(op.ID)) return Fail(err);
  auto trash = insert(tx, {.Kind = KindTrash, .ID = op.ID, .Parent = row->Parent, .Name = row->LocalName,
                           .Rel = op.Rel, .FromParent = row->Parent, .FromName = row->LocalName, .BaseSHA = base});
  if (!trash) return trash;
  for (const auto& part : parts) {
    // New entries forgotten above were collected as parts too; they have no index row any more and
    // are left out.
    auto still = tx.Placed(part.ID);
    if (!still) return Fail(still.error());
    if (!*still) continue;
    if (auto r = write(tx, kTrashPart, {trash->Seq, part.ID, part.Folder ? 1 : 0, part.Base}); !r) {
      return Fail(r.error());
    }
  }
  return trash;
}

}  // namespace

std::string EditBase(std::string_view seen, std::string_view disk) {
  if (!seen.empty()) return std::string(seen);
  if (!disk.empty()) return std::string(disk);
  return NoVersion;
}

// Names are compared byte for byte, so a.txt to A.TXT in one folder is a Rename. An empty result
// means the place did not change.
std::string placeKind(std::string_view fromParent, std::string_view fromName, std::string_view parent,
                      std::string_view name) {
  if (fromParent == parent) return fromName == name ? std::string() : KindRename;
  return fromName == name ? KindMove : KindRelocate;
}

Result<Op> Enqueue(index::Tx& tx, Op op) {
  if (IsCreate(op.Kind)) return enqueueCreate(tx, std::move(op));
  if (op.Kind == KindEdit) return enqueueEdit(tx, op);
  if (IsPlace(op.Kind)) return enqueuePlace(tx, op);
  if (op.Kind == KindTrash) return enqueueTrash(tx, op);
  if (op.Kind == KindRestore) return enqueueRestore(tx, op);
  return Fail(Error::New(fmt::format("неизвестный вид операции {}", base::Quote(op.Kind))));
}

// Runs of creations are stored together, the rest one at a time: 10 creates, an edit and 70
// creates make three steps. Results replace the operations in ops, and after a refusal Count is
// the index of the refused one.
Enqueued EnqueueAll(index::Tx& tx, std::span<Op> ops) {
  Enqueued out;
  while (out.Count < ops.size()) {
    size_t creates = 0;
    while (out.Count + creates < ops.size() && IsCreate(ops[out.Count + creates].Kind)) ++creates;
    if (creates == 0) {
      auto r = Enqueue(tx, std::move(ops[out.Count]));
      if (!r) {
        out.Err = r.error();
        return out;
      }
      ops[out.Count++] = std::move(*r);
      continue;
    }
    Enqueued run = enqueueCreates(tx, ops.subspan(out.Count, creates));
    // Added before the error is looked at, so creations stored ahead of a refusal are counted.
    out.Count += run.Count;
    if (run.Err) {
      out.Err = run.Err;
      return out;
    }
  }
  return out;
}

// A new entry stays held, having no server place to go back to. Taken and cancelled rows count as
// work too.
Error releaseIfIdle(index::Tx& tx, std::string_view id) {
  if (index::IsLocal(id)) return {};
  auto n = tx.QueryRow("SELECT COUNT(*) FROM windows_ops WHERE entry = ?", {id});
  if (!n) return n.error();
  if (n->Int(0) > 0) return {};
  return base::ErrorOf(tx.ReleaseAsNamed(id));
}

Result<index::Placed> settle(index::Tx& tx, std::string_view id) {
  auto row = mustPlaced(tx, id);
  if (!row) return row;
  auto released = tx.Release(id, names::ForServer(row->LocalName));
  // With no work left the released row is the answer. Otherwise the entry is held again where the
  // release put it, except in the trash, and its edits are pointed there.
  if (!released || !hasRows(tx, id)) return released;
  index::Placed now = std::move(*released);
  if (now.Parent != index::kTrash) {
    auto held = tx.Hold(id, now.Parent, now.LocalName);
    if (!held) return held;
    now = std::move(*held);
  }
  auto path = LocalPath(tx, id);
  if (!path) return Fail(path.error());
  if (auto r = write(tx, kFollowPlace, {now.Parent, now.LocalName, path->value_or(""), id}); !r) {
    return Fail(r.error());
  }
  return now;
}

// The climb starts at the id itself. The top, the trash or a row missing on the way means not
// hidden.
Result<bool> underHidden(index::Tx& tx, std::string_view id) {
  std::string cur(id);
  for (int lookups = 0; lookups < kMaxClimb; ++lookups) {
    if (cur.empty() || cur == index::kTrash) return false;
    if (cur == index::kHidden) return true;
    auto p = tx.Placed(cur);
    if (!p) return Fail(p.error());
    if (!*p) return false;
    cur = (*p)->Parent;
  }
  return false;
}

// A new folder goes only when its whole subtree is local and without queue rows. One kept for a
// busy member does not keep its idle children, which come up as members themselves.
Error forgetIdleLocals(index::Tx& tx, const std::vector<index::Placed>& members) {
  for (const auto& m : members) {
    if (!index::IsLocal(m.Entry.ID)) continue;
    auto sub = tx.Subtree(m.Entry.ID);
    if (!sub) return sub.error();
    if (sub->empty()) continue;  // forgotten with an earlier member
    bool idle = std::all_of(sub->begin(), sub->end(), [&](const index::Placed& p) {
      return index::IsLocal(p.Entry.ID) && !hasRows(tx, p.Entry.ID);
    });
    if (!idle) continue;
    if (auto gone = tx.Forget(m.Entry.ID); !gone) return gone.error();
  }
  return {};
}

// Taken rows are only marked, since the sender still has to finish them; the others are deleted.
// Uploads go before operations, because their statement finds them through the windows_ops rows.
Error cancelRows(index::Tx& tx, std::span<const std::string> ids) {
  if (ids.empty()) return {};
  std::string list = jsonIDs(ids);
  for (std::string_view sql :
       {"UPDATE windows_ops SET cancelled = MAX(cancelled, 1) WHERE taken = 1 AND entry IN "
        "(SELECT value FROM json_each(?))",
        "DELETE FROM windows_uploads WHERE op IN (SELECT seq FROM windows_ops WHERE taken = 0 AND entry IN "
        "(SELECT value FROM json_each(?)))",
        "DELETE FROM windows_ops WHERE taken = 0 AND entry IN (SELECT value FROM json_each(?))",
        "DELETE FROM windows_stamps WHERE id IN (SELECT value FROM json_each(?))"}) {
    if (auto r = write(tx, sql, {list}); !r) return r.error();
  }
  return {};
}

}  // namespace velkor::queue
