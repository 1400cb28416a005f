// The queue's tables as the index extension "windows", and the operation rows:
// reading, inserting, deleting, and the relative path of an entry.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "windows/queue/internal.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

const std::vector<std::string> kSchema = {
    "CREATE TABLE IF NOT EXISTS windows_ops ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL,"
    " entry TEXT NOT NULL,"
    " parent TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '',"
    " rel TEXT NOT NULL DEFAULT '',"
    " from_parent TEXT NOT NULL DEFAULT '',"
    " from_name TEXT NOT NULL DEFAULT '',"
    " base_sha TEXT NOT NULL DEFAULT '',"
    " copy_of TEXT NOT NULL DEFAULT '',"
    " size INTEGER NOT NULL DEFAULT 0,"
    " write_time INTEGER NOT NULL DEFAULT 0,"
    " usn INTEGER NOT NULL DEFAULT 0,"
    " state TEXT NOT NULL DEFAULT 'ready',"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_at INTEGER NOT NULL DEFAULT 0,"
    " words TEXT NOT NULL DEFAULT '',"
    " taken INTEGER NOT NULL DEFAULT 0,"
    " cancelled INTEGER NOT NULL DEFAULT 0,"
    " sent_parent TEXT NOT NULL DEFAULT '',"
    " sent_name TEXT NOT NULL DEFAULT '',"
    " sent_size INTEGER NOT NULL DEFAULT 0,"
    " sent_write_time INTEGER NOT NULL DEFAULT 0,"
    " sent_usn INTEGER NOT NULL DEFAULT 0,"
    " aside TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS windows_ops_entry ON windows_ops(entry)",
    "CREATE INDEX IF NOT EXISTS windows_ops_parent ON windows_ops(parent)",
    "CREATE TABLE IF NOT EXISTS windows_uploads ("
    " op INTEGER PRIMARY KEY,"
    " upload_id TEXT NOT NULL,"
    " node TEXT NOT NULL DEFAULT '',"
    " next_part INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " write_time INTEGER NOT NULL DEFAULT 0,"
    " usn INTEGER NOT NULL DEFAULT 0,"
    " sha_state BLOB,"
    " sha256 TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS windows_converts ("
    " id TEXT PRIMARY KEY,"
    " folder INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " write_time INTEGER NOT NULL DEFAULT 0,"
    " usn INTEGER NOT NULL DEFAULT 0,"
    " at INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS windows_stamps ("
    " id TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " write_time INTEGER NOT NULL DEFAULT 0,"
    " usn INTEGER NOT NULL DEFAULT 0,"
    " sha TEXT NOT NULL DEFAULT '',"
    " keyed INTEGER NOT NULL DEFAULT 1)",
    "CREATE TABLE IF NOT EXISTS windows_trashed ("
    " id TEXT PRIMARY KEY,"
    " rel TEXT NOT NULL,"
    " rel_key TEXT NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS windows_trashed_place ON windows_trashed(rel_key, sha256)",
    "CREATE TABLE IF NOT EXISTS windows_trash_parts ("
    " op INTEGER NOT NULL,"
    " id TEXT NOT NULL,"
    " folder INTEGER NOT NULL DEFAULT 0,"
    " base TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (op, id))",
    "CREATE INDEX IF NOT EXISTS windows_trash_parts_id ON windows_trash_parts(id)",
    "CREATE TABLE IF NOT EXISTS windows_unsent ("
    " id TEXT NOT NULL,"
    " owner TEXT NOT NULL,"
    " rel TEXT NOT NULL,"
    " rel_key TEXT NOT NULL,"
    " reason TEXT NOT NULL DEFAULT '',"
    " since INTEGER NOT NULL DEFAULT 0,"
    " size INTEGER NOT NULL DEFAULT 0,"
    " write_time INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (id, owner))",
};

// The second version indexes the places that completion and the search for a
// freed name look rows up by; before it, each creation's id rewrite read the
// whole queue.
const std::vector<std::string> kPlaceIndexes = {
    "CREATE INDEX IF NOT EXISTS windows_ops_from_parent ON windows_ops(from_parent)",
    "CREATE INDEX IF NOT EXISTS windows_ops_sent_parent ON windows_ops(sent_parent)",
};

// The third version keeps, with a mark, the place in the unsent folder chosen
// before the move: after a crash the file is no longer where the mark says and
// its numbered name cannot be told from the user's other files there.
const std::vector<std::string> kUnsentDst = {
    "ALTER TABLE windows_unsent ADD COLUMN dst TEXT NOT NULL DEFAULT ''",
};

// The fourth records, in the transaction that moves a row for the server, the
// place the row had before: the place its placeholder still has on disk until
// the mirror follows. A program stopped in between would otherwise take the
// old place for the user's rename and send it back. Held rows are moved by the
// user's own changes, already on disk, and pseudo-places have no disk place.
const std::vector<std::string> kDiskPlaces = {
    "CREATE TABLE IF NOT EXISTS windows_disk_places ("
    " id TEXT PRIMARY KEY,"
    " parent TEXT NOT NULL,"
    " local_name TEXT NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS windows_disk_behind AFTER UPDATE OF parent, local_name ON items"
    " WHEN NEW.held = 0 AND (NEW.parent IS NOT OLD.parent OR NEW.local_name IS NOT OLD.local_name)"
    " AND substr(OLD.parent, 1, 1) != '#' AND substr(OLD.id, 1, 1) != '#'"
    // No conflict clause: the statement that fires it may bring its own, which
    // would take the place of the trigger's.
    " BEGIN INSERT INTO windows_disk_places (id, parent, local_name)"
    " SELECT OLD.id, OLD.parent, OLD.local_name"
    " WHERE NOT EXISTS (SELECT 1 FROM windows_disk_places WHERE id = OLD.id); END",
};

// The fifth keeps in the place indexes only the rows they are searched for:
// the id rewrite after a creation looks for a local id ("#…"), the search for a
// freed name for trash and place changes. A burst of new files then writes one
// index entry for each queued create instead of four.
const std::vector<std::string> kNarrowPlaces = {
    "DROP INDEX IF EXISTS windows_ops_parent",
    "DROP INDEX IF EXISTS windows_ops_from_parent",
    "DROP INDEX IF EXISTS windows_ops_sent_parent",
    "CREATE INDEX IF NOT EXISTS windows_ops_local_parent ON windows_ops(parent) WHERE substr(parent, 1, 1) = '#'",
    "CREATE INDEX IF NOT EXISTS windows_ops_local_from ON windows_ops(from_parent)"
    " WHERE substr(from_parent, 1, 1) = '#'",
    "CREATE INDEX IF NOT EXISTS windows_ops_local_sent ON windows_ops(sent_parent)"
    " WHERE substr(sent_parent, 1, 1) = '#'",
    // Each condition is checked at every insert: a list (IN) would be built
    // into a table for each row, comparisons are not.
    "CREATE INDEX IF NOT EXISTS windows_ops_freeing ON windows_ops(from_parent)"
    " WHERE kind = 'Trash' OR kind = 'Rename' OR kind = 'Move' OR kind = 'Relocate'",
};

// The sixth keeps the full scan's last reading of each placeholder, by entry,
// with the stamp its folder's listing gave the file then: a later scan takes
// the reading while the listing stamps the file alike, without opening it.
// Only a cost is lost with a row, so rows go with their entry and are written
// without a sync of their own.
const std::vector<std::string> kReadings = {
    "CREATE TABLE IF NOT EXISTS windows_readings ("
    " id TEXT PRIMARY KEY,"
    " file_id INTEGER NOT NULL,"
    " change_time INTEGER NOT NULL,"
    " write_time INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " allocated INTEGER NOT NULL,"
    " attributes INTEGER NOT NULL,"
    " on_disk INTEGER NOT NULL,"
    " usn INTEGER NOT NULL,"
    " in_sync INTEGER NOT NULL) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS windows_readings_gone AFTER DELETE ON items"
    " BEGIN DELETE FROM windows_readings WHERE id = OLD.id; END",
};

constexpr std::string_view kSelectOps =
    "SELECT seq, kind, entry, parent, name, rel, from_parent, from_name, base_sha, copy_of, size, write_time, "
    "usn, state, attempts, next_at, words, taken, cancelled, aside FROM windows_ops ";
constexpr std::string_view kInsert =
    "INSERT INTO windows_ops (kind, entry, parent, name, rel, from_parent, from_name, base_sha, copy_of, size, "
    "write_time, usn, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The same for an operation whose other columns keep their defaults (a new
// file's create): fewer values bound for each of a burst's thousands.
#define VELKOR_INSERT_PLAIN_HEAD "INSERT INTO windows_ops (kind, entry, parent, name, rel, size, write_time, usn) VALUES "
#define VELKOR_INSERT_PLAIN_ROW "(?, ?, ?, ?, ?, ?, ?, ?)"
constexpr std::string_view kInsertPlain = VELKOR_INSERT_PLAIN_HEAD VELKOR_INSERT_PLAIN_ROW;
// The plain rows a statement of insertAll carries, largest first: a statement
// per row pays SQLite's start and end of a statement (its cursors, the
// sequence row read and written back, the statement's journal) for each.
constexpr size_t kPlainRuns[] = {64, 16, 4};
constexpr size_t kPlainArgs = 8;  // values bound for each row

const sqlite::RowsText& insertPlainSQL() {
  static const sqlite::RowsText texts(VELKOR_INSERT_PLAIN_HEAD, VELKOR_INSERT_PLAIN_ROW, "", kPlainRuns);
  return texts;
}

// insert's test of an operation whose other columns keep their defaults.
bool isPlain(const Op& op) {
  return op.FromParent.empty() && op.FromName.empty() && op.BaseSHA.empty() && op.CopyOf.empty() &&
         (op.State.empty() || op.State == StateReady);
}

// The row as stored, without reading it back: the given values and the
// columns' defaults. The given operation becomes it, its texts not copied
// (a burst enqueues thousands).
void asStored(Op& op, int64_t seq) {
  if (op.State.empty()) op.State = std::string(StateReady);
  op.Seq = seq;
  op.Attempts = 0;
  op.NextAt = {};
  op.Words.clear();
  op.Taken = false;
  op.Cancelled = false;
  op.Again = false;
  op.Aside.clear();
}
constexpr std::string_view kTrashParts = "SELECT id, folder, base FROM windows_trash_parts WHERE op = ? ORDER BY id";
// Walks longer than this have no path.
constexpr int kMaxLookups = 100000;

}  // namespace

Op scanOp(const sqlite::Rows& r) {
  Op op;
  op.Seq = r.Int(0);
  op.Kind = r.Text(1);
  op.ID = r.Text(2);
  op.Parent = r.Text(3);
  op.Name = r.Text(4);
  op.Rel = r.Text(5);
  op.FromParent = r.Text(6);
  op.FromName = r.Text(7);
  op.BaseSHA = r.Text(8);
  op.CopyOf = r.Text(9);
  op.Size = r.Int(10);
  op.WriteTime = r.Int(11);
  op.USN = r.Int(12);
  op.State = r.Text(13);
  op.Attempts = static_cast<int>(r.Int(14));
  op.NextAt = fromNanos(r.Int(15));
  op.Words = r.Text(16);
  op.Taken = r.Int(17) != 0;
  op.Cancelled = r.Int(18) != 0;
  op.Aside = r.Text(19);
  return op;
}

std::string selectOpsSQL(Tail tail) {
  std::string sql(kSelectOps);
  sql += tail.text();
  return sql;
}

bool IsCreate(std::string_view k) { return k == KindCreateFile || k == KindCreateFolder; }
bool IsPlace(std::string_view k) { return k == KindRename || k == KindMove || k == KindRelocate; }
bool CarriesContent(std::string_view k) { return k == KindCreateFile || k == KindEdit; }
bool CarriesPlace(std::string_view k) { return IsCreate(k) || IsPlace(k) || k == KindRestore; }

index::Option Schema() {
  return index::WithSchema(
      "windows", {index::SQL(kSchema), index::SQL(kPlaceIndexes), index::SQL(kUnsentDst), index::SQL(kDiskPlaces),
                    index::SQL(kNarrowPlaces), index::SQL(kReadings)});
}

std::string jsonIDs(std::span<const std::string> ids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<sqlite::ExecResult> write(index::Tx& tx, std::string_view sql, std::initializer_list<sqlite::Arg> args) {
  tx.Durable();
  return tx.Exec(sql, args);
}

Result<std::vector<Op>> queryOps(index::Tx& tx, Tail tail, std::initializer_list<sqlite::Arg> args) {
  return all<Op>(tx.Query(selectOpsSQL(tail), args), scanOp);
}

Result<std::vector<Op>> Of(index::Tx& tx, std::string_view id) {
  return queryOps(tx, "WHERE entry = ? ORDER BY seq", {id});
}

Result<std::map<std::string, std::vector<Op>>> OfMany(index::Tx& tx, std::span<const std::string> ids) {
  std::map<std::string, std::vector<Op>> out;
  if (ids.empty()) return out;
  // At rest the queue is empty, and a scan asks for thousands of ids at a
  // time: one look at the table spares making and matching their list.
  auto any = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM windows_ops)");
  if (!any) return Fail(any.error());
  if (any->Int(0) == 0) return out;
  auto ops = all<Op>(tx.Query(selectOpsSQL("WHERE entry IN (SELECT value FROM json_each(?)) ORDER BY seq"), {jsonIDs(ids)}),
                     scanOp);
  if (!ops) return Fail(ops.error());
  for (auto& op : *ops) out[op.ID].push_back(std::move(op));
  return out;
}

Result<std::vector<Op>> Ops(index::Tx& tx) { return queryOps(tx, "ORDER BY seq"); }

Result<Op> Get(index::Tx& tx, int64_t seq) {
  auto rows = tx.QueryRow(selectOpsSQL("WHERE seq = ?"), {seq});
  if (!rows) {
    if (base::Is(rows.error(), sqlite::ErrNoRows)) return Fail(base::Errorf("{}: {}", ErrNotQueued, seq));
    return Fail(rows.error());
  }
  return scanOp(*rows);
}

Result<std::vector<TrashPart>> TrashParts(index::Tx& tx, int64_t seq) {
  return all<TrashPart>(tx.Query(kTrashParts, {seq}), [](const sqlite::Rows& r) {
    return TrashPart{r.Text(0), r.Int(1) != 0, r.Text(2)};
  });
}

Result<Op> insert(index::Tx& tx, Op op) {
  if (op.State.empty()) op.State = std::string(StateReady);
  auto r = isPlain(op)
               ? write(tx, kInsertPlain, {op.Kind, op.ID, op.Parent, op.Name, op.Rel, op.Size, op.WriteTime, op.USN})
               : write(tx, kInsert,
                       {op.Kind, op.ID, op.Parent, op.Name, op.Rel, op.FromParent, op.FromName, op.BaseSHA,
                        op.CopyOf, op.Size, op.WriteTime, op.USN, op.State});
  if (!r) return Fail(r.error());
  asStored(op, r->LastInsertID);
  return op;
}

Error insertAll(index::Tx& tx, std::span<Op> ops) {
  std::vector<sqlite::Arg> args;
  size_t at = 0;
  while (at < ops.size()) {
    // The plain operations from here, as many as a statement takes.
    size_t plain = 0;
    while (at + plain < ops.size() && plain < kPlainRuns[0] && isPlain(ops[at + plain])) ++plain;
    size_t run = insertPlainSQL().Fit(plain);
    if (run == 0) {
      auto one = insert(tx, std::move(ops[at]));
      if (!one) return one.error();
      ops[at] = std::move(*one);
      ++at;
      continue;
    }
    args.clear();
    args.reserve(kPlainArgs * run);
    for (size_t i = at; i < at + run; ++i) {
      const Op& op = ops[i];
      for (sqlite::Arg a : {sqlite::Arg(op.Kind), sqlite::Arg(op.ID), sqlite::Arg(op.Parent), sqlite::Arg(op.Name),
                            sqlite::Arg(op.Rel), sqlite::Arg(op.Size), sqlite::Arg(op.WriteTime), sqlite::Arg(op.USN)}) {
        args.push_back(a);
      }
    }
    tx.Durable();
    auto r = tx.Exec(insertPlainSQL().For(run), args);
    if (!r) return r.error();
    // The rows of one statement take the next numbers in their order: the
    // table's numbers only grow (AUTOINCREMENT), and nothing else writes it
    // in between.
    int64_t first = r->LastInsertID - static_cast<int64_t>(run) + 1;
    for (size_t i = 0; i < run; ++i) asStored(ops[at + i], first + static_cast<int64_t>(i));
    at += run;
  }
  return {};
}

Error deleteRow(index::Tx& tx, int64_t seq) {
  for (std::string_view sql : {"DELETE FROM windows_ops WHERE seq = ?", "DELETE FROM windows_uploads WHERE op = ?",
                               "DELETE FROM windows_trash_parts WHERE op = ?"}) {
    if (auto r = write(tx, sql, {seq}); !r) return r.error();
  }
  return {};
}

Error dropIDs(index::Tx& tx, std::span<const std::string> ids) {
  if (ids.empty()) return {};
  std::string list = jsonIDs(ids);
  for (std::string_view sql :
       {"DELETE FROM windows_uploads WHERE op IN (SELECT seq FROM windows_ops WHERE entry IN "
        "(SELECT value FROM json_each(?)))",
        "DELETE FROM windows_ops WHERE entry IN (SELECT value FROM json_each(?))",
        "DELETE FROM windows_stamps WHERE id IN (SELECT value FROM json_each(?))"}) {
    if (auto r = write(tx, sql, {list}); !r) return r.error();
  }
  return {};
}

Result<index::Placed> mustPlaced(index::Tx& tx, std::string_view id) {
  auto p = tx.Placed(id);
  if (!p) return Fail(p.error());
  if (!*p) return Fail(Error::New(fmt::format("записи {} нет в указателе", id)));
  return std::move(**p);
}

bool hasRows(index::Tx& tx, std::string_view id) {
  auto rows = tx.QueryRow("SELECT COUNT(*) FROM windows_ops WHERE entry = ?", {id});
  // Unknown counts as queued: a caller never forgets an entry it cannot check.
  return !rows || rows->Int(0) > 0;
}

Result<std::optional<std::string>> LocalPathBy(const LookupFn& lookup, std::string_view id) {
  std::vector<std::string> names;
  std::string cur(id);
  for (int lookups = 0; !cur.empty(); ++lookups) {
    if (cur == index::kHidden || cur == index::kTrash || lookups > kMaxLookups) return std::optional<std::string>();
    auto p = lookup(cur);
    if (!p) return Fail(p.error());
    if (!*p) return std::optional<std::string>();
    names.push_back((*p)->LocalName);
    cur = (*p)->Parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '\\';
    path += *it;
  }
  return std::optional<std::string>(std::move(path));
}

Result<std::optional<std::string>> LocalPath(index::Tx& tx, std::string_view id) {
  // LocalPathBy's walk over the place and name alone: the rows' entries are
  // not decoded on the way up.
  std::vector<std::string> names;
  std::string cur(id);
  for (int lookups = 0; !cur.empty(); ++lookups) {
    if (cur == index::kHidden || cur == index::kTrash || lookups > kMaxLookups) return std::optional<std::string>();
    auto p = tx.PlaceOf(cur);
    if (!p) return Fail(p.error());
    if (!*p) return std::optional<std::string>();
    names.push_back(std::move((*p)->second));
    cur = std::move((*p)->first);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '\\';
    path += *it;
  }
  return std::optional<std::string>(std::move(path));
}

}  // namespace velkor::queue
