// The side tables: uploads, stamps and disk versions, trash memory,
// conversions and unsent marks.
#include "windows/queue/side.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "core/names/names.h"
#include "windows/queue/internal.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Stores what the queue must remember about operations and entries in SQLite tables beside the
// index, with small functions that set, read and clear the rows in the caller's transaction.
// Setting is an upsert and clearing a plain delete, so setting twice or clearing a missing row is
// no error. Writes mark the transaction durable, except where the caller passes another Sync to
// writeAs. The table windows_stamps holds two kinds of row told apart by keyed: 1 is a stamp of
// the file's state, 0 a bare version or a note that a placeholder was laid.
constexpr std::string_view kSetUpload =
    "INSERT INTO windows_uploads (op, upload_id, node, next_part, size, write_time, usn, sha_state, sha256) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(op) DO UPDATE SET upload_id = excluded.upload_id, "
    "node = excluded.node, next_part = excluded.next_part, size = excluded.size, "
    "write_time = excluded.write_time, usn = excluded.usn, sha_state = excluded.sha_state, "
    "sha256 = excluded.sha256";
constexpr std::string_view kUploadOf =
    "SELECT upload_id, node, next_part, size, write_time, usn, sha_state, sha256 FROM windows_uploads WHERE op = ?";
// Turns a bare version row back into a stamp. A row (0, 0, 0, A) with keyed 0, set to (4, 5, 6,
// ''), becomes (4, 5, 6, A) with keyed 1; without the CASE a stamp that brings no version would
// wipe the one stored.
constexpr std::string_view kSetStamp =
    "INSERT INTO windows_stamps (id, size, write_time, usn, sha, keyed) VALUES (?, ?, ?, ?, ?, 1) "
    "ON CONFLICT(id) DO UPDATE SET size = excluded.size, write_time = excluded.write_time, usn = excluded.usn, "
    "keyed = 1, sha = CASE WHEN excluded.sha = '' THEN windows_stamps.sha ELSE excluded.sha END";
// keyed is not tested, so a stamp's version counts too. Rows with an empty sha are skipped, and
// the caller gets no value rather than an empty string.
constexpr std::string_view kDiskVersion = "SELECT sha FROM windows_stamps WHERE id = ? AND sha != ''";
// Takes the version as given, so an empty one erases the version stored; the WHERE in kLaidTail is
// what keeps SetLaid from doing that.
constexpr std::string_view kSetDiskVersion =
    "INSERT INTO windows_stamps (id, size, write_time, usn, sha, keyed) VALUES (?, 0, 0, 0, ?, 0) "
    "ON CONFLICT(id) DO UPDATE SET size = 0, write_time = 0, usn = 0, sha = excluded.sha, keyed = 0";
constexpr std::string_view kRemember =
    "INSERT INTO windows_trashed (id, rel, rel_key, sha256, at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET rel = excluded.rel, rel_key = excluded.rel_key, sha256 = excluded.sha256, "
    "at = excluded.at";
// The table has one row per id, so several entries can share a place and content: the newest wins,
// then the smallest id. The bound is inclusive here and Prune deletes strictly below it, so a row
// exactly at the limit is both kept and found.
constexpr std::string_view kTrashedAt =
    "SELECT id FROM windows_trashed WHERE rel_key = ? AND sha256 = ? AND at >= ? ORDER BY at DESC, id LIMIT 1";
constexpr std::string_view kTrashedList =
    "SELECT id, rel, sha256, at FROM windows_trashed WHERE at >= ? ORDER BY at, id";
constexpr std::string_view kSetConversion =
    "INSERT INTO windows_converts (id, folder, size, write_time, usn, at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET folder = excluded.folder, size = excluded.size, "
    "write_time = excluded.write_time, usn = excluded.usn, at = excluded.at";
constexpr std::string_view kConversions =
    "SELECT id, folder, size, write_time, usn, at FROM windows_converts ORDER BY at, id";
// since is missing from the update list, which is how the first instant survives a second mark. An
// empty dst is ignored on conflict, so forgetting a destination takes SetUnsentDst.
constexpr std::string_view kSetUnsent =
    "INSERT INTO windows_unsent (id, owner, rel, rel_key, reason, since, size, write_time, dst) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id, owner) DO UPDATE SET rel = excluded.rel, "
    "rel_key = excluded.rel_key, reason = excluded.reason, size = excluded.size, write_time = excluded.write_time, "
    "dst = CASE WHEN excluded.dst = '' THEN windows_unsent.dst ELSE excluded.dst END";
constexpr std::string_view kUnsents =
    "SELECT id, owner, rel, reason, since, size, write_time, dst FROM windows_unsent ORDER BY since, id, owner";

// SetDiskVersion and NoteLaid in one upsert: a row present stays as it is
// for an empty version, as an ignored insert leaves it.
constexpr std::string_view kLaidHead = "INSERT INTO windows_stamps (id, size, write_time, usn, sha, keyed) VALUES ";
constexpr std::string_view kLaidRow = "(?, 0, 0, 0, ?, 0)";
constexpr std::string_view kLaidTail =
    " ON CONFLICT(id) DO UPDATE SET size = 0, write_time = 0, usn = 0, sha = excluded.sha, keyed = 0 "
    "WHERE excluded.sha != ''";

// The rows a statement of kLaidRuns carries, largest first. A statement per
// row pays SQLite's start and end of a statement (cursors opened and freed,
// the statement's transaction state) for each; one with many rows pays them
// once, and the fixed sizes keep every text prepared once per connection.
constexpr size_t kLaidRuns[] = {64, 16, 4, 1};

const sqlite::RowsText& laidSQL() {
  static const sqlite::RowsText texts(kLaidHead, kLaidRow, kLaidTail, kLaidRuns);
  return texts;
}

// The oldest instant still remembered, in the unit of the at columns. For a now of 1,800,000,000 s
// it is 1,797,408,000 s.
int64_t memoryStart(base::Time now) { return nanos(now - TrashMemory); }

}  // namespace

std::string RelKey(std::string_view rel) {
  while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '\\') rel.remove_suffix(1);
  return names::FoldKey(rel);
}

// --- Uploads ---

namespace {

// A write marked durable, or one that rides with the next synced commit.
Result<sqlite::ExecResult> writeAs(Sync sync, index::Tx& tx, std::string_view sql,
                                   std::initializer_list<sqlite::Arg> args) {
  // Without the mark a power loss may undo the write even after its commit, so another Sync suits
  // rows whose loss the caller can bear.
  if (sync == Sync::Now) return write(tx, sql, args);
  return tx.Exec(sql, args);
}

}  // namespace

Error SetUpload(index::Tx& tx, const Upload& u, Sync sync) {
  // The hash state is raw bytes and may contain zeros, so it is bound as a blob and not as text.
  return base::ErrorOf(writeAs(sync, tx, kSetUpload,
                             {u.Op, u.UploadID, u.Node, u.NextPart, u.Size, u.WriteTime, u.USN,
                              sqlite::Arg::Blob(u.HashState), u.SHA256}));
}

Result<std::optional<Upload>> UploadOf(index::Tx& tx, int64_t op) {
  // The query does not select op; it is filled in from the argument.
  return one<Upload>(tx.Query(kUploadOf, {op}), [&](const sqlite::Rows& r) {
    return Upload{op, r.Text(0), r.Text(1), static_cast<int>(r.Int(2)), r.Int(3), r.Int(4), r.Int(5), r.Text(6),
                  r.Text(7)};
  });
}

Error ClearUpload(index::Tx& tx, int64_t op) {
  return base::ErrorOf(write(tx, "DELETE FROM windows_uploads WHERE op = ?", {op}));
}

// --- Stamps ---

Result<std::optional<Stamp>> StampOf(index::Tx& tx, std::string_view id) {
  return one<Stamp>(tx.Query(kStampOf, {id}),
                    [](const sqlite::Rows& r) { return Stamp{r.Int(0), r.Int(1), r.Int(2), r.Text(3)}; });
}

Result<std::map<std::string, Stamp>> StampsOf(index::Tx& tx, std::span<const std::string> ids) {
  std::map<std::string, Stamp> out;
  if (ids.empty()) return out;
  // Where nothing was sent from here yet there are no stamps: one look at the
  // table spares making and matching the list of ids.
  auto any = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM windows_stamps)");
  if (!any) return Fail(any.error());
  if (any->Int(0) == 0) return out;
  // The ids travel as one JSON array in a single parameter, so the text stays the same for any
  // number of them and SQLite's limit on parameters does not matter. A repeated id matches its row
  // once; an id without a stamp is absent from the map.
  auto rows = all<std::pair<std::string, Stamp>>(
      tx.Query("SELECT id, size, write_time, usn, sha FROM windows_stamps "
               "WHERE id IN (SELECT value FROM json_each(?)) AND keyed = 1",
               {jsonIDs(ids)}),
      [](const sqlite::Rows& r) { return std::pair{r.Text(0), Stamp{r.Int(1), r.Int(2), r.Int(3), r.Text(4)}}; });
  if (!rows) return Fail(rows.error());
  for (auto& [id, st] : *rows) out.emplace(std::move(id), std::move(st));
  return out;
}

Error SetStamp(index::Tx& tx, std::string_view id, const Stamp& s, Sync sync) {
  return base::ErrorOf(writeAs(sync, tx, kSetStamp, {id, s.Size, s.WriteTime, s.USN, s.SHA}));
}

// Deletes the row of either kind, so the disk version goes too and LaidIDs no longer reports the
// entry.
Error ClearStamp(index::Tx& tx, std::string_view id) {
  return base::ErrorOf(write(tx, "DELETE FROM windows_stamps WHERE id = ?", {id}));
}

Result<std::optional<std::string>> DiskVersion(index::Tx& tx, std::string_view id) {
  return one<std::string>(tx.Query(kDiskVersion, {id}), [](const sqlite::Rows& r) { return r.Text(0); });
}

Error SetDiskVersion(index::Tx& tx, std::string_view id, std::string_view sha) {
  return base::ErrorOf(write(tx, kSetDiskVersion, {id, sha}));
}

Error SetLaid(index::Tx& tx, const std::map<std::string, std::string>& versions) {
  std::vector<sqlite::Arg> args;
  args.reserve(2 * kLaidRuns[0]);
  auto it = versions.begin();
  size_t left = versions.size();
  // Takes the largest run that still fits, as often as it fits: 85 rows go as 64 + 16 + 4 + 1, and
  // 150 as 64 + 64 + 16 + 4 + 1 + 1. The list must end with 1, or a remainder would stay
  // unwritten. An empty map runs no statement.
  for (size_t run : kLaidRuns) {
    for (; left >= run; left -= run) {
      args.clear();
      for (size_t r = 0; r < run; ++r, ++it) {
        args.emplace_back(it->first);
        args.emplace_back(it->second);
      }
      // This write goes to tx.Exec directly and not through write, so the durable mark is set by
      // hand.
      tx.Durable();
      if (auto res = tx.Exec(laidSQL().For(run), args); !res) return res.error();
    }
  }
  return {};
}

Error KeepSeen(index::Tx& tx, std::string_view id) {
  auto p = tx.Placed(id);
  if (!p) return p.error();
  // Nothing to do for an unknown id, a version already seen, or a folder. The test for a missing
  // row comes first because the others dereference it.
  if (!*p || !(*p)->SeenSHA.empty() || (*p)->Entry.IsFolder()) return {};
  auto disk = DiskVersion(tx, id);
  if (!disk) return disk.error();
  tx.Durable();
  // The value set is not empty even without a disk version, so a second call stops at the check
  // above.
  return tx.SetSeen(id, disk->value_or(NoVersion));
}

Error NoteLaid(index::Tx& tx, std::string_view id) {
  // The row carries no data; that it exists is what LaidIDs reports.
  return base::ErrorOf(write(
      tx, "INSERT OR IGNORE INTO windows_stamps (id, size, write_time, usn, sha, keyed) VALUES (?, 0, 0, 0, '', 0)",
      {id}));
}

Result<std::set<std::string>> LaidIDs(index::Tx& tx) {
  auto rows = tx.Query("SELECT id FROM windows_stamps");
  if (!rows) return Fail(rows.error());
  std::set<std::string> ids;
  for (;;) {
    auto more = rows->Next();
    // A failure halfway discards the ids gathered so far, so the caller cannot mistake a part for
    // the whole set.
    if (!more) return Fail(more.error());
    if (!*more) return ids;
    ids.insert(rows->Text(0));
  }
}

Result<std::map<std::string, DiskPlace>> DiskPlaces(index::Tx& tx) {
  auto rows = tx.Query("SELECT id, parent, local_name FROM windows_disk_places");
  if (!rows) return Fail(rows.error());
  std::map<std::string, DiskPlace> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) return out;
    out[rows->Text(0)] = DiskPlace{rows->Text(1), rows->Text(2)};
  }
}

Error ClearDiskPlaces(index::Tx& tx, std::span<const std::string> ids) {
  for (auto& id : ids) {
    if (auto r = write(tx, "DELETE FROM windows_disk_places WHERE id = ?", {id}); !r) return r.error();
  }
  return {};
}

// --- Trash memory ---

Error RememberTrashed(index::Tx& tx, std::string_view id, std::string_view rel, std::string_view sha,
                      base::Time at) {
  return base::ErrorOf(write(tx, kRemember, {id, rel, RelKey(rel), sha, nanos(at)}));
}

Result<std::optional<std::string>> TrashedAt(index::Tx& tx, std::string_view rel, std::string_view sha,
                                             base::Time now) {
  return one<std::string>(tx.Query(kTrashedAt, {RelKey(rel), sha, memoryStart(now)}),
                          [](const sqlite::Rows& r) { return r.Text(0); });
}

Result<std::vector<Trashed>> TrashedList(index::Tx& tx, base::Time now) {
  return all<Trashed>(tx.Query(kTrashedList, {memoryStart(now)}), [](const sqlite::Rows& r) {
    return Trashed{r.Text(0), r.Text(1), r.Text(2), fromNanos(r.Int(3))};
  });
}

Error ForgetTrashed(index::Tx& tx, std::string_view id) {
  return base::ErrorOf(write(tx, "DELETE FROM windows_trashed WHERE id = ?", {id}));
}

Error Prune(index::Tx& tx, base::Time now) {
  if (auto r = write(tx, "DELETE FROM windows_trashed WHERE at < ?", {memoryStart(now)}); !r) return r.error();
  // Both tables name their operation by its seq. With operation 1 still queued, rows for op 98 or
  // 99 are dropped and those for op 1 stay.
  for (std::string_view sql : {"DELETE FROM windows_trash_parts WHERE op NOT IN (SELECT seq FROM windows_ops)",
                               "DELETE FROM windows_uploads WHERE op NOT IN (SELECT seq FROM windows_ops)"}) {
    if (auto r = write(tx, sql); !r) return r.error();
  }
  return {};
}

Error TrashedInside(index::Tx& tx, std::string_view id, std::string_view rel, std::string_view sha,
                    base::Time at) {
  if (index::IsLocal(id)) return Error::New(fmt::format("запись {} не была на сервере", id));
  auto gone = tx.Forget(id);
  if (!gone) return gone.error();
  // Forget has to run first because it yields the ids whose queue rows must go. The entry itself
  // is added to them, so its own operations are dropped along with those of what lay inside it.
  gone->push_back(std::string(id));
  if (Error err = dropIDs(tx, *gone)) return err;
  // The rows are gone by now in either case; only the memory needs both a place and a content to
  // be looked up by. It covers this entry alone, not what was inside it.
  if (sha.empty() || rel.empty()) return {};
  return RememberTrashed(tx, id, rel, sha, at);
}

// --- Conversions ---

Error SetConversion(index::Tx& tx, const Conversion& c) {
  return base::ErrorOf(
      write(tx, kSetConversion, {c.ID, c.Folder ? 1 : 0, c.Size, c.WriteTime, c.USN, nanos(c.At)}));
}

Result<std::vector<Conversion>> Conversions(index::Tx& tx) {
  return all<Conversion>(tx.Query(kConversions), [](const sqlite::Rows& r) {
    return Conversion{r.Text(0), r.Int(1) != 0, r.Int(2), r.Int(3), r.Int(4), fromNanos(r.Int(5))};
  });
}

Error ClearConversion(index::Tx& tx, std::string_view id, Sync sync) {
  return base::ErrorOf(writeAs(sync, tx, "DELETE FROM windows_converts WHERE id = ?", {id}));
}

// --- Unsent marks ---

Error SetUnsent(index::Tx& tx, const Unsent& u) {
  return base::ErrorOf(write(
      tx, kSetUnsent, {u.ID, u.Owner, u.Rel, RelKey(u.Rel), u.Reason, nanos(u.Since), u.Size, u.WriteTime, u.Dst}));
}

Error SetUnsentDst(index::Tx& tx, std::string_view id, std::string_view owner, std::string_view dst) {
  return base::ErrorOf(write(tx, "UPDATE windows_unsent SET dst = ? WHERE id = ? AND owner = ?", {dst, id, owner}));
}

Error ClearUnsent(index::Tx& tx, std::string_view id, std::string_view owner) {
  return base::ErrorOf(write(tx, "DELETE FROM windows_unsent WHERE id = ? AND owner = ?", {id, owner}));
}

Result<std::vector<Unsent>> unsentsBy(const QueryFn& query) {
  return all<Unsent>(query(kUnsents), [](const sqlite::Rows& r) {
    // The query gives owner before rel while Unsent declares Rel before Owner, hence 2 before 1.
    // All are strings, so mixing them up would still compile.
    return Unsent{r.Text(0), r.Text(2), r.Text(1), r.Text(3), fromNanos(r.Int(4)), r.Int(5), r.Int(6), r.Text(7)};
  });
}

Result<std::vector<Unsent>> Unsents(index::Tx& tx) {
  return unsentsBy([&](std::string_view sql) { return tx.Query(sql); });
}

}  // namespace velkor::queue
