// The queue: enqueueing 10,000 edits and creates in one transaction, taking and
// completing operations one by one with 10,000 queued, and the cost of a
// durable local-work commit; each beside raw SQLite statements that do the same
// row work on the same kind of file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/support.h"
#include "bench/tree.h"
#include "core/names/names.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace {

using namespace velkor;

constexpr int kFolders = 100;
constexpr int kFiles = 5'000;
constexpr int kQueued = 10'000;  // kFiles edits and as many creates

// A fresh index with the queue's tables and a tree of files server files.
std::unique_ptr<index::Index> freshQueue(const bench::TempDir& dir, int files = kFiles) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir.file() + suffix);
  auto x = index::Open(dir.file(), {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
  bench::Check(x.has_value(), "open the index");
  std::vector<api::Entry> tree;
  for (int i = 0; i < kFolders + files; ++i) tree.push_back(bench::TreeEntry(i, kFolders));
  bench::Check((*x)->AcceptChanges(tree).has_value(), "store the tree");
  return std::move(*x);
}

std::string createName(int i) { return fmt::format("Новый файл {}.txt", i); }

// The queue's enqueueing of every file's edit and of as many new files.
void enqueueAll(index::Index& x, int files = kFiles) {
  base::Error err = x.Update([&](index::Tx& tx) -> base::Error {
    for (int i = 0; i < files; ++i) {
      int64_t v = i + 1;
      auto r = queue::Enqueue(tx, {.Kind = queue::KindEdit, .ID = bench::EntryID(kFolders + i), .Size = v,
                                   .WriteTime = v, .USN = v});
      if (!r) return r.error();
      r = queue::Enqueue(tx, {.Kind = queue::KindCreateFile, .Parent = bench::EntryID(i % kFolders),
                              .Name = createName(i), .Size = v, .WriteTime = v, .USN = v});
      if (!r) return r.error();
    }
    return {};
  });
  bench::Check(!err, "enqueue");
}

void BM_Enqueue10k(benchmark::State& state) {
  bench::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    auto x = freshQueue(dir);
    state.ResumeTiming();
    enqueueAll(*x);
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

// A writer connection as the index opens it, with prepared statements.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path, bool full) {
    if (sqlite3_open_v2(sqlite::FileURI(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
      std::abort();
    }
    exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    exec("PRAGMA busy_timeout = 5000");
  }
  ~Raw() {
    for (auto& [sql, stmt] : stmts) sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  void exec(const char* sql) { bench::Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  sqlite3_stmt* stmt(const char* sql) {
    auto& s = stmts[sql];
    if (!s) bench::Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
  template <class... A>
  sqlite3_stmt* bind(const char* sql, const A&... args) {
    sqlite3_stmt* s = stmt(sql);
    int i = 0;
    (bindOne(s, ++i, args), ...);
    return s;
  }
  static void bindOne(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void bindOne(sqlite3_stmt* s, int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
  template <class... A>
  void run(const char* sql, const A&... args) {
    sqlite3_stmt* s = bind(sql, args...);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
  std::map<std::string, sqlite3_stmt*> stmts;
};

// The same rows written with raw statements: for an edit the row is read,
// held and an operation inserted; for a create a held row and an operation.
void BM_RawEnqueue10k(benchmark::State& state) {
  bench::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    freshQueue(dir).reset();
    Raw raw(dir.file(), false);
    state.ResumeTiming();
    raw.exec("BEGIN");
    for (int i = 0; i < kFiles; ++i) {
      int64_t v = i + 1;
      std::string id = bench::EntryID(kFolders + i);
      sqlite3_stmt* row = raw.bind("SELECT parent, local_name, seen_sha FROM items WHERE id = ?", id);
      bench::Check(sqlite3_step(row) == SQLITE_ROW, "row");
      std::string parent = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
      std::string local = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      sqlite3_reset(row);
      raw.run("UPDATE items SET held = 1 WHERE id = ?", id);
      raw.run("INSERT INTO windows_ops (kind, entry, parent, name, base_sha, size, write_time, usn) "
              "VALUES ('Edit', ?, ?, ?, ?, ?, ?, ?)",
              id, parent, local, queue::NoVersion, v, v, v);
      std::string nid = index::NewLocalID(), name = createName(i), folder = bench::EntryID(i % kFolders);
      api::Entry e;
      e.ID = nid;
      e.Type = "file";
      e.Name = name;
      e.ParentID = folder;
      raw.run("INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry, held) "
              "VALUES (?, ?, ?, ?, ?, '', 0, ?, 1)",
              nid, folder, name, names::FoldKey(name), name, api::EncodeEntry(e));
      raw.run("INSERT INTO windows_ops (kind, entry, parent, name, size, write_time, usn) "
              "VALUES ('CreateFile', ?, ?, ?, ?, ?, ?)",
              nid, folder, name, v, v, v);
    }
    raw.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kQueued);
}

// With 10,000 queued: Next in its own transaction (the readiness walk over every row).
void BM_NextWith10kQueued(benchmark::State& state) {
  bench::TempDir dir;
  auto x = freshQueue(dir);
  enqueueAll(*x);
  for (auto _ : state) {
    base::Error err = x->Update([](index::Tx& tx) { return base::ErrorOf(queue::Next(tx, base::Time{})); });
    bench::Check(!err, "next");
  }
}

void BM_TakeWith10kQueued(benchmark::State& state) {
  bench::TempDir dir;
  auto x = freshQueue(dir);
  enqueueAll(*x);
  int64_t seq = 1;
  for (auto _ : state) {
    base::Error err = x->Update([&](index::Tx& tx) { return base::ErrorOf(queue::Take(tx, seq)); });
    bench::Check(!err, "take");
    seq = seq % kQueued + 1;
  }
}

// Taking and completing one by one from 10,000 queued, each in its own
// transaction as the sender does: Next, then Done with the service's answer.
// The sender takes an operation carrying content without a sync of its own
// (the upload state synced before its last part carries it), as here.
void BM_NextAndDoneWith10kQueued(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0)) / 2;
  bench::TempDir dir;
  auto x = freshQueue(dir, files);
  enqueueAll(*x, files);
  int created = 0;
  for (auto _ : state) {
    std::optional<queue::Op> op;
    base::Error err = x->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::Next(tx, base::Time{}, queue::Sync::Later);
      if (!r) return r.error();
      op = *r;
      return {};
    });
    bench::Check(!err && op, "next");
    err = x->Update([&](index::Tx& tx) -> base::Error {
      api::Entry e;
      auto row = tx.Placed(op->ID);
      if (!row || !*row) return base::Error::New("no row");
      e = (*row)->Entry;
      if (queue::IsCreate(op->Kind)) e.ID = fmt::format("created-{}", ++created);
      e.SHA256 = std::string(64, 'f');
      return queue::Done(tx, op->Seq, e);
    });
    bench::Check(!err, "done");
  }
  state.SetItemsProcessed(state.iterations());
}

// The same row work with raw statements and the same durability: take the
// first row, then delete it and store the answer in the row.
void BM_RawNextAndDoneWith10kQueued(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0)) / 2;
  bench::TempDir dir;
  {
    auto x = freshQueue(dir, files);
    enqueueAll(*x, files);
  }
  Raw raw(dir.file(), true);
  for (auto _ : state) {
    // Taking is not synced; completing is, as the queue commits them.
    raw.exec("PRAGMA synchronous = NORMAL");
    raw.exec("BEGIN");
    sqlite3_stmt* first = raw.stmt(
        "SELECT seq, kind, entry, parent, name, rel, from_parent, from_name, base_sha, copy_of, size, write_time, "
        "usn, state, attempts, next_at, words, taken, cancelled, aside FROM windows_ops ORDER BY seq LIMIT 1");
    bench::Check(sqlite3_step(first) == SQLITE_ROW, "first");
    int64_t seq = sqlite3_column_int64(first, 0);
    std::string id = reinterpret_cast<const char*>(sqlite3_column_text(first, 2));
    sqlite3_reset(first);
    raw.run("UPDATE windows_ops SET taken = 1, sent_parent = parent, sent_name = name, sent_size = size, "
            "sent_write_time = write_time, sent_usn = usn WHERE seq = ?",
            seq);
    raw.exec("COMMIT");
    raw.exec("PRAGMA synchronous = FULL");
    raw.exec("BEGIN");
    sqlite3_stmt* row = raw.bind("SELECT entry FROM items WHERE id = ?", id);
    bench::Check(sqlite3_step(row) == SQLITE_ROW, "row");
    std::string entry = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    sqlite3_reset(row);
    raw.run("DELETE FROM windows_ops WHERE seq = ?", seq);
    raw.run("UPDATE items SET entry = ?, held = 0 WHERE id = ?", entry, id);
    raw.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

// One local-work commit (a disk stamp), durable as the queue writes it, beside
// the same statement in a transaction that is not marked durable.
void localCommit(benchmark::State& state, bool durable) {
  bench::TempDir dir;
  auto x = freshQueue(dir);
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    base::Error err = x->Update([&](index::Tx& tx) -> base::Error {
      if (durable) return queue::SetStamp(tx, "f", {i, i, i, ""});
      return base::ErrorOf(tx.Exec(
          "INSERT INTO windows_stamps (id, size, write_time, usn, sha, keyed) VALUES ('f', ?, ?, ?, '', 1) "
          "ON CONFLICT(id) DO UPDATE SET size = excluded.size, write_time = excluded.write_time, usn = excluded.usn",
          {i, i, i}));
    });
    bench::Check(!err, "commit");
  }
}
void BM_LocalWorkCommitDurable(benchmark::State& state) { localCommit(state, true); }
void BM_LocalWorkCommitUnsynced(benchmark::State& state) { localCommit(state, false); }

BENCHMARK(BM_Enqueue10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawEnqueue10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NextWith10kQueued)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TakeWith10kQueued)->Unit(benchmark::kMicrosecond);
// The argument is the number queued: 10,000 as named, and 1,000 and 50,000 to
// show that the cost of an operation does not grow with the queue.
BENCHMARK(BM_NextAndDoneWith10kQueued)->Unit(benchmark::kMicrosecond)->Iterations(500)->Arg(10'000)->Arg(1'000)->Arg(50'000);
BENCHMARK(BM_RawNextAndDoneWith10kQueued)->Unit(benchmark::kMicrosecond)->Iterations(500)->Arg(10'000)->Arg(1'000)->Arg(50'000);
BENCHMARK(BM_LocalWorkCommitDurable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalWorkCommitUnsynced)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
