// Readiness, taking and completion: which operations may be carried out now and
// in which order, the snapshot taken with them, the operation that frees a
// name, and the recording of the service's answer with whatever changed while
// the operation was in flight.
#include <fmt/format.h>

#include <set>

#include "core/names/names.h"
#include "windows/queue/internal.h"
#include "windows/queue/side.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kMarkTaken =
    "UPDATE windows_ops SET taken = 1, sent_parent = parent, sent_name = name, sent_size = size, "
    "sent_write_time = write_time, sent_usn = usn WHERE seq = ?";
// With it, whether another operation names the entry by the operation's id
// (?2) or by the answer's (?3): the completion asks both, and a statement of
// its own costs more than the two index probes.
constexpr std::string_view kSnapshot =
    "SELECT taken, sent_parent, sent_name, sent_size, sent_write_time, sent_usn, cancelled, "
    "EXISTS (SELECT 1 FROM windows_ops WHERE entry = ?2 AND seq <> ?1), "
    "EXISTS (SELECT 1 FROM windows_ops WHERE entry = ?3 AND seq <> ?1) "
    "FROM windows_ops WHERE seq = ?1";
constexpr std::string_view kRequeueEdit =
    "UPDATE windows_ops SET kind = 'Edit', entry = ?, base_sha = ?, taken = 0, attempts = 0, next_at = 0, "
    "state = 'ready', words = '' WHERE seq = ?";
constexpr std::string_view kBecomePlace =
    "UPDATE windows_ops SET kind = ?, entry = ?, parent = ?, name = ?, from_parent = ?, from_name = ?, taken = 0, "
    "attempts = 0, next_at = 0, state = 'ready', words = '' WHERE seq = ?";
constexpr std::string_view kBecomeTrash =
    "UPDATE windows_ops SET kind = 'Trash', entry = ?, parent = from_parent, name = from_name, base_sha = ?, "
    "taken = 0, cancelled = 0, attempts = 0, next_at = 0, state = 'ready', words = '' WHERE seq = ?";

struct Snapshot {
  std::string parent, name;
  int64_t size = 0, writeTime = 0, usn = 0;
  int64_t cancelled = 0;
};

// Walks the operations in seq order and tells visit whether each is ready now,
// until visit answers true. Whether an operation is ready depends only on the
// operations before it, so a walk may stop at the one it looks for.
Error walkReady(index::Tx& tx, base::Time now, const std::function<bool(const Op&, bool ready)>& visit) {
  auto rows = tx.Query(selectOpsSQL("ORDER BY seq"));
  if (!rows) return rows.error();
  std::set<std::string, std::less<>> waiting, blocked;
  std::optional<std::map<std::string, std::vector<index::Placed>>> trashed;
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return {};
    Op op = scanOp(*rows);
    bool ready = op.NextAt <= now && !(index::IsLocal(op.ID) && !IsCreate(op.Kind)) &&
                 !(index::IsLocal(op.Parent) && op.Kind != KindTrash && !op.Cancelled) && !waiting.contains(op.ID);
    if (ready && op.Kind == KindTrash && !blocked.empty()) {
      // A trash waits while an earlier operation that is not ready still
      // concerns its subtree (moves something out of it, for one).
      if (!trashed) {
        auto ids = tx.Query("SELECT DISTINCT entry FROM windows_ops WHERE kind = 'Trash'");
        if (!ids) return ids.error();
        std::vector<std::string> list;
        for (;;) {
          auto m = ids->Next();
          if (!m) return m.error();
          if (!*m) break;
          list.push_back(ids->Text(0));
        }
        auto many = tx.SubtreeMany(list);
        if (!many) return many.error();
        trashed = std::move(*many);
      }
      if (blocked.contains(op.ID)) ready = false;
      if (auto it = trashed->find(op.ID); ready && it != trashed->end()) {
        for (const auto& m : it->second) {
          if (blocked.contains(m.Entry.ID)) {
            ready = false;
            break;
          }
        }
      }
    }
    if (!ready) {
      waiting.insert(op.ID);
      blocked.insert(op.ID);
      blocked.insert(op.Parent);
      blocked.insert(op.FromParent);
    }
    if (visit(op, ready)) return {};
  }
}

// A take is synced like the rest of the queue: the sender decides by it (Again)
// whether an earlier attempt may have reached the service, so a take lost to a
// power failure after a creation was sent would make the service create it twice.
// Later leaves the sync to the caller's next durable commit.
Result<Op> markTaken(index::Tx& tx, Op op, Sync sync = Sync::Now) {
  auto r = sync == Sync::Now ? write(tx, kMarkTaken, {op.Seq}) : tx.Exec(kMarkTaken, {op.Seq});
  if (!r) return Fail(r.error());
  op.Again = op.Taken;
  op.Taken = true;
  return op;
}

std::string liveParent(const api::Entry& e) {
  if (e.AccessRoot && *e.AccessRoot == e.ID) return "";
  return e.ParentID.value_or("");
}

Error answeredOther(const Op& op, const api::Entry& e) {
  return Error::New(fmt::format("операция {} над {}: сервер ответил записью {}", op.Seq, op.ID, e.ID));
}

// Each place the id may stand in is indexed: one statement finds the rows by
// all of them. The old id is local, and the place indexes hold only local
// places: each term names the index's own condition, so the planner may use it.
// The completed row itself is left out: every ending of it either deletes it
// or writes its entry anew, and rewriting a row moves it in its indexes,
// several times the cost of the statement without it.
constexpr std::string_view kRewriteID =
    "UPDATE windows_ops SET entry = CASE entry WHEN ?2 THEN ?1 ELSE entry END, "
    "parent = CASE parent WHEN ?2 THEN ?1 ELSE parent END, "
    "from_parent = CASE from_parent WHEN ?2 THEN ?1 ELSE from_parent END, "
    "sent_parent = CASE sent_parent WHEN ?2 THEN ?1 ELSE sent_parent END "
    "WHERE (entry = ?2 OR (parent = ?2 AND substr(parent, 1, 1) = '#') "
    "OR (from_parent = ?2 AND substr(from_parent, 1, 1) = '#') "
    "OR (sent_parent = ?2 AND substr(sent_parent, 1, 1) = '#')) AND seq <> ?3";

// The rows other than seq's take newID for oldID; entryOnly when oldID can
// stand only as an entry (a file is no row's place) and named is whether
// another row has it so.
Error rewriteID(index::Tx& tx, int64_t seq, std::string_view oldID, std::string_view newID, bool entryOnly = false,
                bool named = true) {
  if (!entryOnly || named) {
    if (auto r = write(tx, kRewriteID, {newID, oldID, seq}); !r) return r.error();
  }
  if (auto r = write(tx, "UPDATE OR REPLACE windows_trash_parts SET id = ? WHERE id = ?", {newID, oldID}); !r) {
    return r.error();
  }
  if (auto r = write(tx, "DELETE FROM windows_stamps WHERE id = ?", {newID}); !r) return r.error();
  return base::ErrorOf(write(tx, "UPDATE windows_stamps SET id = ? WHERE id = ?", {newID, oldID}));
}

// The created entry takes the server's id everywhere, and the answer is
// stored (the rekey stores it). The operation's own row keeps the local id:
// the caller deletes it or rewrites its entry.
// With release, the row is also released as releaseIfIdle would; named is
// whether another operation has the local id as its entry.
// With localVersion, a released row may take it as its version on disk in the
// same write; *local (when given) tells whether it did.
Error created(index::Tx& tx, const Op& op, const api::Entry& e, bool release = false, bool named = true,
              std::string_view localVersion = {}, bool* local = nullptr) {
  auto r = release ? tx.RekeyReleased(op.ID, e, localVersion, local) : tx.Rekey(op.ID, e);
  if (!r) return r.error();
  return rewriteID(tx, op.Seq, op.ID, e.ID, op.Kind == KindCreateFile, named);
}

// Queues the move that still separates the server's place from the local one;
// false when they are the same.
Result<bool> keepPlace(index::Tx& tx, int64_t seq, bool requeued, std::string_view id, const api::Entry& e) {
  auto row = mustPlaced(tx, id);
  if (!row) return Fail(row.error());
  std::string serverParent = liveParent(e);
  std::string kind = placeKind(serverParent, e.Name, row->Parent, names::ForServer(row->LocalName));
  if (kind.empty()) return false;
  std::string fromName = names::WindowsName(e.Name);
  if (requeued) {
    auto op = insert(tx, {.Kind = kind, .ID = std::string(id), .Parent = row->Parent, .Name = row->LocalName,
                          .FromParent = serverParent, .FromName = fromName});
    if (!op) return Fail(op.error());
    return true;
  }
  auto r = write(tx, kBecomePlace, {kind, id, row->Parent, row->LocalName, serverParent, fromName, seq});
  if (!r) return Fail(r.error());
  return true;
}

Error doneCancelled(index::Tx& tx, const Op& op, const api::Entry& e, int64_t cancelled) {
  if (Error err = ClearUpload(tx, op.Seq)) return err;
  if (cancelled == 2) return Drop(tx, op.Seq);
  if (IsCreate(op.Kind)) {
    // The entry did reach the server.
    if (Error err = created(tx, op, e)) return err;
    std::string sha = api::ContentVersion(e);
    if (auto r = write(tx, "UPDATE windows_trash_parts SET base = ? WHERE id = ?", {sha, e.ID}); !r) {
      return r.error();
    }
    auto row = mustPlaced(tx, e.ID);
    if (!row) return row.error();
    if (row->Parent == index::kHidden) {
      // Deleted here while it was being created: trash it from where it was.
      return base::ErrorOf(write(tx, kBecomeTrash, {e.ID, e.IsFolder() ? "" : sha, op.Seq}));
    }
    return deleteRow(tx, op.Seq);
  }
  if (e.ID != op.ID) return answeredOther(op, e);
  auto row = tx.Placed(op.ID);
  if (!row) return row.error();
  if (!*row) return deleteRow(tx, op.Seq);
  if (auto r = tx.Accept(std::span(&e, 1)); !r) return r.error();
  if (op.Kind == KindEdit && !e.IsFolder()) {
    if (Error err = SetTrashBase(tx, op.ID, api::ContentVersion(e))) return err;
  }
  if (Error err = deleteRow(tx, op.Seq)) return err;
  auto hidden = underHidden(tx, op.ID);
  if (!hidden) return hidden.error();
  if (*hidden) return {};
  row = tx.Placed(op.ID);
  if (!row) return row.error();
  if (!*row) return {};
  auto ops = Of(tx, op.ID);
  if (!ops) return ops.error();
  for (const Op& o : *ops) {
    if (!o.Cancelled && (IsPlace(o.Kind) || o.Kind == KindRestore)) return {};
  }
  return base::ErrorOf(settle(tx, op.ID));
}

}  // namespace

Result<std::optional<Op>> Next(index::Tx& tx, base::Time now, Sync contentTake) {
  std::optional<Op> first;
  Error err = walkReady(tx, now, [&](const Op& op, bool ready) {
    if (ready) first = op;
    return ready;
  });
  if (err) return Fail(err);
  if (!first) return first;
  Sync sync = CarriesContent(first->Kind) && !first->Cancelled ? contentTake : Sync::Now;
  auto taken = markTaken(tx, std::move(*first), sync);
  if (!taken) return Fail(taken.error());
  return std::optional<Op>(std::move(*taken));
}

Result<std::optional<Op>> NextContent(index::Tx& tx, base::Time now) {
  std::optional<Op> first;
  Error err = walkReady(tx, now, [&](const Op& op, bool ready) {
    if (ready) first = op;
    return ready;
  });
  if (err) return Fail(err);
  if (!first || !CarriesContent(first->Kind) || first->Cancelled) return std::optional<Op>();
  auto taken = markTaken(tx, std::move(*first), Sync::Later);
  if (!taken) return Fail(taken.error());
  return std::optional<Op>(std::move(*taken));
}

Result<std::vector<Op>> Upcoming(index::Tx& tx, base::Time now, size_t limit) {
  std::vector<Op> out;
  if (limit == 0) return out;
  Error err = walkReady(tx, now, [&](const Op& op, bool ready) {
    if (ready && CarriesContent(op.Kind) && !op.Taken && !op.Cancelled) out.push_back(op);
    return out.size() >= limit;
  });
  if (err) return Fail(err);
  std::vector<Op> bare;
  for (auto& op : out) {
    auto up = UploadOf(tx, op.Seq);
    if (!up) return Fail(up.error());
    if (!*up) bare.push_back(std::move(op));
  }
  return bare;
}

Result<Op> Take(index::Tx& tx, int64_t seq) {
  auto op = Get(tx, seq);
  if (!op) return op;
  return markTaken(tx, std::move(*op));
}

Result<std::optional<Freed>> FreedBy(index::Tx& tx, std::string_view parent, std::string_view name,
                                     base::Time now) {
  auto candidates =
      // The kinds as the index on them names them, so the planner uses it.
      queryOps(tx,
               "WHERE from_parent = ? AND (kind = 'Trash' OR kind = 'Rename' OR kind = 'Move' OR kind = 'Relocate') "
               "ORDER BY seq",
               {parent});
  if (!candidates) return Fail(candidates.error());
  std::string key = names::FoldKey(name);
  std::string serverKey = names::FoldKey(names::ForServer(name));
  for (const Op& c : *candidates) {
    bool leaves = !c.FromName.empty() && names::FoldKey(c.FromName) == key;
    if (!leaves && !index::IsLocal(c.ID)) {
      auto row = tx.Placed(c.ID);
      if (!row) return Fail(row.error());
      leaves = *row && names::FoldKey((*row)->Entry.Name) == serverKey;
    }
    if (!leaves) continue;
    bool putsBack = c.Kind != KindTrash && c.Parent == parent && names::FoldKey(c.Name) == key;
    if (putsBack) continue;
    bool ready = false;
    Error err = walkReady(tx, now, [&](const Op& op, bool isReady) {
      if (op.Seq != c.Seq) return false;
      ready = isReady;
      return true;
    });
    if (err) return Fail(err);
    return std::optional<Freed>(Freed{c, ready});
  }
  return std::optional<Freed>();
}

Error Done(index::Tx& tx, int64_t seq, const std::optional<api::Entry>& entry) {
  auto got = Get(tx, seq);
  if (!got) return got.error();
  return Done(tx, *got, entry);
}

Error Done(index::Tx& tx, const Op& op, const std::optional<api::Entry>& entry) {
  return Done(tx, op, entry, {}, nullptr);
}

Error Done(index::Tx& tx, const Op& op, const std::optional<api::Entry>& entry, std::string_view localVersion,
           bool* local) {
  if (local) *local = false;
  const int64_t seq = op.Seq;
  if (op.Kind == KindTrash) {
    if (Error err = deleteRow(tx, seq)) return err;
    auto gone = tx.Forget(op.ID);
    if (!gone) return gone.error();
    gone->push_back(op.ID);
    return dropIDs(tx, *gone);
  }
  if (!entry) return Error::New(fmt::format("операция {} ({}): нет ответа сервера", seq, op.Kind));
  const api::Entry& e = *entry;
  Snapshot snap;
  bool namedByOwnID = true, namedByAnswerID = true;
  {
    auto row = tx.QueryRow(kSnapshot, {seq, op.ID, e.ID});
    if (!row) return row.error();
    namedByOwnID = row->Int(7) != 0;
    namedByAnswerID = row->Int(8) != 0;
    if (row->Int(0) != 0) {
      snap = {row->Text(1), row->Text(2), row->Int(3), row->Int(4), row->Int(5), row->Int(6)};
    } else {
      snap = {op.Parent, op.Name, op.Size, op.WriteTime, op.USN, row->Int(6)};
    }
  }
  if (op.Cancelled) return doneCancelled(tx, op, e, snap.cancelled);
  const bool contentMoved =
      CarriesContent(op.Kind) && (op.Size != snap.size || op.WriteTime != snap.writeTime || op.USN != snap.usn);
  const bool placeMoved = CarriesPlace(op.Kind) && (op.Parent != snap.parent || op.Name != snap.name);
  // Neither requeued nor kept, the row goes; with no other operation naming
  // the entry by either id, the entry is then idle, as releaseIfIdle would
  // count after.
  const bool idle = !contentMoved && !placeMoved && !namedByOwnID && !namedByAnswerID;
  std::string id = op.ID;
  bool released = false;
  if (IsCreate(op.Kind)) {
    // The rekey of an idle entry releases it in the same write instead of
    // reading the row again after it.
    if (Error err = created(tx, op, e, idle, namedByOwnID, idle ? localVersion : std::string_view(), local)) {
      return err;
    }
    released = idle;
    id = e.ID;
  } else if (e.ID != op.ID) {
    return answeredOther(op, e);
  } else if (auto r = tx.Accept(std::span(&e, 1)); !r) {
    return r.error();
  }
  bool requeued = false;
  if (contentMoved) {
    if (auto r = write(tx, kRequeueEdit, {id, api::ContentVersion(e), seq}); !r) return r.error();
    requeued = true;
  }
  bool kept = false;
  if (placeMoved) {
    auto k = keepPlace(tx, seq, requeued, id, e);
    if (!k) return k.error();
    kept = *k && !requeued;
  }
  // A row that was neither turned into further work must go: left taken, a
  // create would be sent again and make a second copy on the server. Its
  // upload state goes with it.
  if (!requeued && !kept) {
    if (Error err = deleteRow(tx, seq)) return err;
  } else if (Error err = ClearUpload(tx, seq)) {
    return err;
  }
  if (released || (idle && index::IsLocal(id))) return {};
  if (idle) return base::ErrorOf(tx.ReleaseAsNamed(id));
  return releaseIfIdle(tx, id);
}

Error SetTrashBase(index::Tx& tx, std::string_view id, std::string_view version) {
  if (auto r = write(tx, "UPDATE windows_ops SET base_sha = ? WHERE entry = ? AND kind = 'Trash'", {version, id});
      !r) {
    return r.error();
  }
  return base::ErrorOf(write(tx, "UPDATE windows_trash_parts SET base = ? WHERE id = ?", {version, id}));
}

}  // namespace velkor::queue
