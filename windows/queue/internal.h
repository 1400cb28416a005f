// Shared by the queue's own sources: reading operation rows by a constant
// statement tail, the row-level writes, and small conversions.
#pragma once

#include <chrono>

#include "core/sqlite/sqlite.h"
#include "windows/queue/queue.h"

namespace velkor::queue {

// A statement tail (WHERE, ORDER BY) that is a constant of the program; values
// always travel as bound arguments.
class Tail {
 public:
  consteval Tail(const char* text) : text_(text) {}
  std::string_view text() const { return text_; }

 private:
  const char* text_;
};

// The statement that selects every column of the operations, with a tail.
std::string selectOpsSQL(Tail tail);
// One operation as that statement selects it.
Op scanOp(const sqlite::Rows& r);
// The operations selected by a tail.
base::Result<std::vector<Op>> queryOps(index::Tx& tx, Tail tail, std::initializer_list<sqlite::Arg> args = {});

// A write of local work: marks the transaction durable.
base::Result<sqlite::ExecResult> write(index::Tx& tx, std::string_view sql,
                                       std::initializer_list<sqlite::Arg> args = {});

// Stores a new operation (an empty State is "ready") and returns it as stored.
base::Result<Op> insert(index::Tx& tx, Op op);
// insert of each operation in turn, the plain ones (a new file's create)
// many rows to a statement; each becomes the operation as stored.
base::Error insertAll(index::Tx& tx, std::span<Op> ops);
// Deletes the row with its upload state and trash parts.
base::Error deleteRow(index::Tx& tx, int64_t seq);
// Deletes the operations, upload states and stamps of the entries.
base::Error dropIDs(index::Tx& tx, std::span<const std::string> ids);
// The entry's index row; "записи … нет в указателе" when missing.
base::Result<index::Placed> mustPlaced(index::Tx& tx, std::string_view id);
// Whether the entry has a queued row; true as well when that cannot be read.
bool hasRows(index::Tx& tx, std::string_view id);

// Statements that the transaction's and the status reader's forms share.
inline constexpr std::string_view kQueuedOf = "SELECT EXISTS (SELECT 1 FROM windows_ops WHERE entry = ?)";
inline constexpr std::string_view kStampOf =
    "SELECT size, write_time, usn, sha FROM windows_stamps WHERE id = ? AND keyed = 1";

// The first row of a query scanned, or none.
template <class T, class Scan>
base::Result<std::optional<T>> one(base::Result<sqlite::Rows> rows, Scan scan) {
  if (!rows) return base::Fail(rows.error());
  auto more = rows->Next();
  if (!more) return base::Fail(more.error());
  if (!*more) return std::optional<T>();
  return std::optional<T>(scan(*rows));
}

// Every row of a query scanned; a failed step ends the list with its failure.
template <class T, class Scan>
base::Result<std::vector<T>> all(base::Result<sqlite::Rows> rows, Scan scan) {
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return base::Fail(more.error());
    if (!*more) return out;
    out.push_back(scan(*rows));
  }
}

// Shared steps of enqueueing, completion and dropping.
//
// Releases a server entry's row to its server place once no operation of it remains.
base::Error releaseIfIdle(index::Tx& tx, std::string_view id);
// Releases the row to the server's place, holds it there again while
// operations remain, and points its Edits there.
base::Result<index::Placed> settle(index::Tx& tx, std::string_view id);
// Whether the entry lies under "#hidden".
base::Result<bool> underHidden(index::Tx& tx, std::string_view id);
// Forgets each local member whose subtree holds only local entries without
// operations.
base::Error forgetIdleLocals(index::Tx& tx, const std::vector<index::Placed>& members);
// Withdraws the operations of the entries: taken ones are marked cancelled,
// the others deleted with their upload states; their stamps go.
base::Error cancelRows(index::Tx& tx, std::span<const std::string> ids);
// The kind of a change of place, or "" when nothing changes.
std::string placeKind(std::string_view fromParent, std::string_view fromName, std::string_view parent,
                      std::string_view name);

// The ids as one JSON array of strings, for json_each.
std::string jsonIDs(std::span<const std::string> ids);

inline int64_t nanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline base::Time fromNanos(int64_t ns) { return ns == 0 ? base::Time{} : base::Time(std::chrono::nanoseconds(ns)); }

}  // namespace velkor::queue
