// The read-only status connection of the queue.
#include "windows/queue/reader.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "windows/queue/internal.h"

namespace velkor::queue {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Answers status questions about the queue over a pool of read-only SQLite connections, outside
// the index transactions. OpenReader builds the pool and stores the optional index reader; a query
// method then leases a connection, runs its statement there and turns the rows into values. A
// reader without a pool answers sqlite::ErrClosed. Known runs several reads with no transaction
// around them, so a commit in between can show in the later ones alone.
constexpr size_t kConnections = 4;

// The first row of a query on a leased connection.
Result<sqlite::Rows> firstRow(sqlite::Conn& c, std::string_view sql, std::initializer_list<sqlite::Arg> args) {
  auto rows = c.Query(sql, args);
  if (!rows) return rows;
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  // Next answers false for an empty result without failing, so that case is turned into an error
  // here: the callers read column 0 straight away.
  if (!*more) return Fail(sqlite::ErrNoRows);
  return rows;
}

}  // namespace

Result<Reader> OpenReader(std::string_view indexPath, std::optional<index::Reader> core) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(base::FsPath(indexPath), ec);
  if (ec) return Fail(Error::New(fmt::format("путь указателя {}: {}", base::Quote(indexPath), ec.message())));
  auto pool = sqlite::Pool::Open({sqlite::FileURI(base::PathText(abs), "mode=ro"), /*Create=*/false,
                                  {"PRAGMA busy_timeout = 5000", "PRAGMA query_only = 1"}, kConnections});
  if (!pool) return Fail(pool.error());
  Reader r;
  r.db_ = std::move(*pool);
  r.core_ = std::move(core);
  return r;
}

Result<Known> Reader::Known(std::string_view id) const {
  if (!db_) return Fail(sqlite::ErrClosed);
  queue::Known k;
  k.Local = index::IsLocal(id);
  if (core_) {
    auto p = core_->Placed(id);
    if (!p) return Fail(p.error());
    k.Held = *p && (*p)->Held;
  }
  // Declared before the rows below, so the rows are destroyed first and the lease lasts for as
  // long as they read from the connection.
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto q = firstRow(**c, kQueuedOf, {id});
  if (!q) return Fail(q.error());
  k.Queued = q->Int(0) != 0;
  auto s = one<Stamp>((*c)->Query(kStampOf, {id}),
                      [](const sqlite::Rows& r) { return Stamp{r.Int(0), r.Int(1), r.Int(2), r.Text(3)}; });
  if (!s) return Fail(s.error());
  if (*s) {
    k.Stamp = std::move(**s);
    k.Stamped = true;
  }
  return k;
}

Result<int64_t> Reader::Pending() const {
  if (!db_) return Fail(sqlite::ErrClosed);
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  auto r = firstRow(**c, "SELECT COUNT(*) FROM windows_ops", {});
  if (!r) return Fail(r.error());
  return r->Int(0);
}

Result<std::pair<int64_t, int64_t>> Reader::PendingDue(base::Time at) const {
  if (!db_) return Fail(sqlite::ErrClosed);
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  // The comparison gives 1 or 0 per row, so SUM counts the due ones: next_at 50, 100 and 200
  // against 100 give 3 and 2. Over no rows SUM is NULL, hence COALESCE.
  auto r = firstRow(**c, "SELECT COUNT(*), COALESCE(SUM(next_at <= ?), 0) FROM windows_ops", {nanos(at)});
  if (!r) return Fail(r.error());
  // The query has the total first, the pair the due count first: {2, 3} in that example.
  return std::pair<int64_t, int64_t>{r->Int(1), r->Int(0)};
}

Result<std::vector<Waiting>> Reader::Waiting() const {
  if (!db_) return Fail(sqlite::ErrClosed);
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return all<queue::Waiting>((*c)->Query("SELECT kind, rel FROM windows_ops ORDER BY seq"),
                             [](const sqlite::Rows& r) { return queue::Waiting{r.Text(0), r.Text(1)}; });
}

Result<std::vector<Unsent>> Reader::Unsents() const {
  if (!db_) return Fail(sqlite::ErrClosed);
  auto c = db_->Acquire();
  if (!c) return Fail(c.error());
  return unsentsBy([&](std::string_view sql) { return (*c)->Query(sql); });
}

Error Reader::Close() {
  if (!db_) return {};
  return db_->Close();
}

}  // namespace velkor::queue
