// What the queue knows of entries, and the verdict on a file's local content.
#include "windows/queue/known.h"

#include "windows/queue/internal.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kQueuedIDs = "SELECT DISTINCT entry FROM windows_ops";
constexpr std::string_view kStamps = "SELECT id, size, write_time, usn, sha FROM windows_stamps WHERE keyed = 1";
// The ids travel as one JSON array that json_each unpacks, so one bound argument serves a list of
// any length and the statement text stays constant.
constexpr std::string_view kQueuedAmong =
    "SELECT DISTINCT entry FROM windows_ops WHERE entry IN (SELECT value FROM json_each(?))";
constexpr std::string_view kStampsAmong =
    "SELECT id, size, write_time, usn, sha FROM windows_stamps WHERE id IN (SELECT value FROM json_each(?)) "
    "AND keyed = 1";
constexpr std::string_view kHeldAmong = "SELECT id FROM items WHERE held = 1 AND id IN (SELECT value FROM json_each(?))";

// Marks each entry the rows name with flag (Queued or Held).
Error fillFlag(std::map<std::string, Known>& out, base::Result<sqlite::Rows> rows, bool Known::*flag) {
  if (!rows) return rows.error();
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return {};
    // operator[] makes the entry at its first mention and finds it afterwards, so successive
    // passes over the same map gather their flags in one Known. Each pass sets Local, since any of
    // them may be the one that creates the entry.
    Known& k = out[rows->Text(0)];
    k.*flag = true;
    k.Local = index::IsLocal(rows->TextView(0));
  }
}

// Reads columns by position: both stamp statements must keep the order id, size, write_time, usn,
// sha.
Error fillStamps(std::map<std::string, Known>& out, base::Result<sqlite::Rows> rows) {
  if (!rows) return rows.error();
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return {};
    Known& k = out[rows->Text(0)];
    k.Stamp = Stamp{rows->Int(1), rows->Int(2), rows->Int(3), rows->Text(4)};
    k.Stamped = true;
    k.Local = index::IsLocal(rows->TextView(0));
  }
}

}  // namespace

// An id that nothing mentions is no failure: it comes back with its flags unset, apart from Local,
// which is read from the id itself.
Result<Known> KnownOf(index::Tx& tx, std::string_view id) {
  Known k;
  k.Local = index::IsLocal(id);
  auto p = tx.Placed(id);
  if (!p) return Fail(p.error());
  k.Held = *p && (*p)->Held;
  auto q = tx.QueryRow(kQueuedOf, {id});
  if (!q) return Fail(q.error());
  // SELECT EXISTS yields exactly one row, holding 0 or 1, so no check for a missing row is needed.
  k.Queued = q->Int(0) != 0;
  auto s = StampOf(tx, id);
  if (!s) return Fail(s.error());
  if (*s) {
    k.Stamp = std::move(**s);
    k.Stamped = true;
  }
  return k;
}

Result<std::map<std::string, Known>> KnownAll(index::Tx& tx) {
  std::map<std::string, Known> out;
  if (Error err = fillFlag(out, tx.Query(kQueuedIDs), &Known::Queued)) return Fail(err);
  if (Error err = fillStamps(out, tx.Query(kStamps))) return Fail(err);
  return out;
}

Result<std::map<std::string, Known>> KnownOfIDs(index::Tx& tx, std::span<const std::string> ids) {
  std::map<std::string, Known> out;
  if (ids.empty()) return out;
  std::string list = jsonIDs(ids);
  if (Error err = fillFlag(out, tx.Query(kQueuedAmong, {list}), &Known::Queued)) return Fail(err);
  if (Error err = fillStamps(out, tx.Query(kStampsAmong, {list}))) return Fail(err);
  // A row that is held but has neither an operation nor a keyed stamp gets its map entry only
  // here.
  if (Error err = fillFlag(out, tx.Query(kHeldAmong, {list}), &Known::Held)) return Fail(err);
  return out;
}

// The first rule that applies decides, so the order matters. Against a stamp of size 100, time 200
// and USN 300, a file with time 1 and USN 1 is VerdictChanged, because size and time are compared
// before the USN.
Verdict Judge(const Known& k, const OnDisk& d) {
  if (k.Queued || k.Held || k.Local || !d.Placeholder || !d.InSync) return VerdictHoldsWork;
  // With no bytes on disk there is nothing to lose, so no stamp is needed. This holds only after
  // the line above has ruled out plain files and queued work.
  if (d.Content == 0) return VerdictClean;
  if (!k.Stamped) return VerdictUnchecked;
  if (d.Size != k.Stamp.Size || d.WriteTime != k.Stamp.WriteTime) return VerdictChanged;
  // A USN also moves when only metadata changes, so a different one beside equal size and time
  // does not prove new content: the file is left unchecked, not called changed.
  if (d.USN != k.Stamp.USN) return VerdictUnchecked;
  return VerdictClean;
}

}  // namespace velkor::queue
