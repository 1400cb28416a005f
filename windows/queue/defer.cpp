// Deferring operations and making them due again, the sender's small writes to
// a queued row, and dropping operations with the index rows they held put right.
#include <fmt/format.h>

#include <set>

#include "windows/queue/internal.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

Error notQueued(int64_t seq) { return base::Errorf("{}: {}", ErrNotQueued, seq); }

// A write to one row that reports a row that is gone.
Error mustChange(Result<sqlite::ExecResult> r, int64_t seq) {
  if (!r) return r.error();
  if (r->RowsAffected == 0) return notQueued(seq);
  return {};
}

// Withdraws the entry's operations (all, or only its place changes and
// restores): taken ones are marked cancelled, the others deleted.
Error cancelPlaceRows(index::Tx& tx, std::string_view id, bool all) {
  static constexpr std::string_view kAll[] = {
      "UPDATE windows_ops SET cancelled = MAX(cancelled, 1) WHERE entry = ? AND taken = 1",
      "DELETE FROM windows_uploads WHERE op IN (SELECT seq FROM windows_ops WHERE entry = ? AND taken = 0)",
      "DELETE FROM windows_ops WHERE entry = ? AND taken = 0"};
  static constexpr std::string_view kPlaces[] = {
      "UPDATE windows_ops SET cancelled = MAX(cancelled, 1) WHERE entry = ? AND taken = 1 "
      "AND kind IN ('Rename', 'Move', 'Relocate', 'Restore')",
      "DELETE FROM windows_uploads WHERE op IN (SELECT seq FROM windows_ops WHERE entry = ? AND taken = 0 "
      "AND kind IN ('Rename', 'Move', 'Relocate', 'Restore'))",
      "DELETE FROM windows_ops WHERE entry = ? AND taken = 0 AND kind IN ('Rename', 'Move', 'Relocate', 'Restore')"};
  for (std::string_view sql : all ? kAll : kPlaces) {
    if (auto r = write(tx, sql, {id}); !r) return r.error();
  }
  return {};
}

// After a dropped trash, the held server entries below it go back to their
// server places (before the entry itself, whose server place may be one of
// them), and new entries with nothing left to do leave the index.
Error releaseHeldBelow(index::Tx& tx, std::string_view id) {
  auto sub = tx.Subtree(id);
  if (!sub) return sub.error();
  for (size_t i = 1; i < sub->size(); ++i) {
    const auto& m = (*sub)[i];
    if (index::IsLocal(m.Entry.ID) || !m.Held) continue;
    if (Error err = releaseIfIdle(tx, m.Entry.ID)) return err;
  }
  return {};
}

Error forgetIdleBelow(index::Tx& tx, std::string_view id) {
  auto sub = tx.Subtree(id);
  if (!sub) return sub.error();
  return forgetIdleLocals(tx, *sub);
}

}  // namespace

Error Defer(index::Tx& tx, int64_t seq, base::Time at, std::string_view words) {
  // Its entry's rows were dropped while it was taken: put back, it would wait
  // out its delay for nothing, so it goes now as a completion would take it.
  auto c = tx.QueryRow("SELECT cancelled FROM windows_ops WHERE seq = ?", {seq});
  if (c && c->Int(0) == 2) return Drop(tx, seq);
  if (!c && !base::Is(c.error(), sqlite::ErrNoRows)) return c.error();
  return mustChange(write(tx,
                          "UPDATE windows_ops SET attempts = attempts + 1, next_at = ?, words = ?, "
                          "state = 'waiting', taken = 0 WHERE seq = ?",
                          {nanos(at), words, seq}),
                    seq);
}

Error Hurry(index::Tx& tx, std::span<const int64_t> except) {
  nlohmann::json list = nlohmann::json::array();
  for (int64_t seq : except) list.push_back(seq);
  return base::ErrorOf(write(tx,
                             "UPDATE windows_ops SET next_at = 0 WHERE state = 'waiting' "
                             "AND seq NOT IN (SELECT value FROM json_each(?))",
                             {list.dump()}));
}

Result<bool> Ready(index::Tx& tx, int64_t seq) {
  auto r = write(tx, "UPDATE windows_ops SET next_at = 0 WHERE seq = ? AND state = 'waiting'", {seq});
  if (!r) return Fail(r.error());
  return r->RowsAffected > 0;
}

Result<std::optional<base::Time>> Due(index::Tx& tx, base::Time now) {
  auto r = tx.QueryRow("SELECT MIN(next_at) FROM windows_ops WHERE next_at > ?", {nanos(now)});
  if (!r) return Fail(r.error());
  if (r->Null(0)) return std::optional<base::Time>();
  return std::optional<base::Time>(fromNanos(r->Int(0)));
}

Result<bool> ContentDue(index::Tx& tx, int64_t seq, base::Time now) {
  auto r = tx.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM windows_ops WHERE seq != ? AND kind IN ('CreateFile', 'Edit') AND taken = 0 "
      "AND cancelled = 0 AND next_at <= ?)",
      {seq, nanos(now)});
  if (!r) return Fail(r.error());
  return r->Int(0) != 0;
}

Error SetName(index::Tx& tx, int64_t seq, std::string_view name, std::string_view rel) {
  return mustChange(write(tx, "UPDATE windows_ops SET name = ?, rel = ? WHERE seq = ?", {name, rel, seq}), seq);
}

Error SetWords(index::Tx& tx, int64_t seq, std::string_view words) {
  return base::ErrorOf(write(tx, "UPDATE windows_ops SET words = ? WHERE seq = ?", {words, seq}));
}

Error SetAside(index::Tx& tx, int64_t seq, std::string_view name) {
  return base::ErrorOf(write(tx, "UPDATE windows_ops SET aside = ? WHERE seq = ?", {name, seq}));
}

Error SetKey(index::Tx& tx, int64_t seq, int64_t size, int64_t writeTime, int64_t usn) {
  return base::ErrorOf(
      write(tx, "UPDATE windows_ops SET size = ?, write_time = ?, usn = ? WHERE seq = ?", {size, writeTime, usn, seq}));
}

Error Drop(index::Tx& tx, int64_t seq) {
  auto op = Get(tx, seq);
  if (!op) return op.error();
  if (Error err = deleteRow(tx, seq)) return err;
  if (index::IsLocal(op->ID)) {
    if (Error err = ReleaseInside(tx, op->ID)) return err;
    auto gone = tx.Forget(op->ID);
    if (!gone) return gone.error();
    return dropIDs(tx, *gone);
  }
  auto row = tx.Placed(op->ID);
  if (!row) return row.error();
  if (!*row) return {};
  bool trash = op->Kind == KindTrash;
  if (trash) {
    if (Error err = releaseHeldBelow(tx, op->ID)) return err;
  }
  if (Error err = releaseIfIdle(tx, op->ID)) return err;
  return trash ? forgetIdleBelow(tx, op->ID) : Error{};
}

Error DropEntryRows(index::Tx& tx, std::string_view id) {
  auto ops = Of(tx, id);
  if (!ops) return ops.error();
  for (const Op& o : *ops) {
    if (o.Taken) {
      if (auto r = write(tx, "UPDATE windows_ops SET cancelled = 2 WHERE seq = ?", {o.Seq}); !r) return r.error();
      continue;
    }
    // Dropping a new entry's create takes its other rows with it.
    Error err = Drop(tx, o.Seq);
    if (err && !base::Is(err, ErrNotQueued)) return err;
  }
  return {};
}

Error ReleaseInside(index::Tx& tx, std::string_view id) {
  // A member settled already is not settled again: its server place may lie
  // in a server folder that is itself still inside, and goes with that one.
  std::set<std::string, std::less<>> settled;
  for (;;) {
    auto sub = tx.Subtree(id);
    if (!sub) return sub.error();
    auto member = std::find_if(sub->begin(), sub->end(), [&](const index::Placed& p) {
      return !index::IsLocal(p.Entry.ID) && !settled.contains(p.Entry.ID);
    });
    if (member == sub->end()) return {};
    std::string mid = member->Entry.ID;
    settled.insert(mid);
    if (Error err = cancelPlaceRows(tx, mid, false)) return err;
    auto row = settle(tx, mid);
    if (!row) return row.error();
    if (row->Parent == index::kTrash) {
      if (Error err = cancelPlaceRows(tx, mid, true)) return err;
    }
    if (index::IsLocal(row->Parent)) {
      return Error::New(fmt::format("запись {} осталась в новой папке {}", mid, row->Parent));
    }
    // Held entries that went along with it and have nothing queued (their work
    // withdrawn by a trash of a folder above) would stay held for nothing.
    if (Error err = releaseHeldBelow(tx, mid)) return err;
  }
}

}  // namespace velkor::queue
