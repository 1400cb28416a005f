// Point reads through the index's Reader against the same prepared query on a
// raw sqlite3 connection reading the same columns (the stored entry as text,
// undecoded), over an index of 100,000 rows, apart and in alternating batches
// of one run; the decoding of one stored entry alone; and the time to open
// such an index.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench/tree.h"
#include "core/index/index.h"
#include "core/names/names.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor;

constexpr int kRows = 100'000;
constexpr int kFolders = 1'000;

struct Fixture {
  fs::path dir;
  std::string path;
  std::vector<std::string> ids;                               // every row
  std::vector<std::pair<std::string, std::string>> placed;    // (parent, local name) of every row

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = (dir / "index.sqlite3").string();
    auto x = index::Open(path, {index::WithNameRule(index::WindowsNameRule())});
    if (!x) std::abort();
    auto err = (*x)->Update([&](index::Tx& tx) -> base::Error {
      for (int i = 0; i < kRows; ++i) {
        api::Entry e = bench::TreeEntry(i, kFolders);
        std::string parent = e.ParentID.value_or("");
        std::string local = names::WindowsName(e.Name);
        auto r = tx.Exec(
            "INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry) "
            "VALUES (?, ?, ?, ?, ?, '', 1, ?)",
            {e.ID, parent, local, names::FoldKey(local), e.Name, api::EncodeEntry(e)});
        if (!r) return r.error();
        ids.push_back(e.ID);
        placed.emplace_back(parent, local);
      }
      return {};
    });
    if (err) std::abort();
    // Every benchmark starts with the file in the system's cache.
    auto c = sqlite::Conn::Open(sqlite::FileURI(path), false);
    if (!c || !(*c)->Exec("SELECT SUM(length(entry)) FROM items INDEXED BY sqlite_autoindex_items_1")) {
      std::abort();
    }
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A fixed pseudo-random walk over the rows, the same for every benchmark.
struct Walk {
  uint64_t state = 88172645463325252ull;
  size_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<size_t>(state % kRows);
  }
};

std::unique_ptr<index::Index> openIndex() {
  auto x = index::Open(fixture().path, {index::WithNameRule(index::WindowsNameRule())});
  if (!x) std::abort();
  return std::move(*x);
}

constexpr const char* kByID =
    "SELECT entry, local_name, parent, content, content_sha, pinned, last_open, held, seen_sha "
    "FROM items WHERE id = ?";
constexpr const char* kByName =
    "SELECT entry, local_name, parent, content, content_sha, pinned, last_open, held, seen_sha "
    "FROM items WHERE parent = ? AND name_key = ?";

// The columns of one read, as the raw connection copies them out.
struct RawRow {
  std::string entry, localName, parent, content, contentSHA, seenSHA;
  bool pinned = false, held = false;
  int64_t lastOpen = 0;
};

// A read-only connection as the reader pool opens them, with one prepared statement.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  explicit Raw(const char* sql) {
    std::string uri = sqlite::FileURI(fixture().path, "mode=ro");
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_exec(db, "PRAGMA busy_timeout = 5000; PRAGMA query_only = 1", nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  }
  ~Raw() {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::string text(int col) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                       static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  }
  // Steps the bound statement and copies the row's columns out, the stored
  // entry as its text: what SQLite alone does for a read.
  bool read(RawRow& r) {
    bool found = sqlite3_step(stmt) == SQLITE_ROW;
    if (found) {
      r.entry = text(0);
      r.localName = text(1);
      r.parent = text(2);
      r.content = text(3);
      r.contentSHA = text(4);
      r.pinned = sqlite3_column_int64(stmt, 5) != 0;
      r.lastOpen = sqlite3_column_int64(stmt, 6);
      r.held = sqlite3_column_int64(stmt, 7) != 0;
      r.seenSHA = text(8);
    }
    sqlite3_reset(stmt);
    return found;
  }
};

// One read of row i each way: through the Reader, and on the raw connection.
void readerByID(const index::Reader& r, size_t i) {
  auto p = r.Placed(fixture().ids[i]);
  if (!p || !*p) std::abort();
  benchmark::DoNotOptimize(p);
}

void readerByName(const index::Reader& r, size_t i) {
  const auto& [parent, name] = fixture().placed[i];
  auto p = r.Lookup(parent, name);
  if (!p || !*p) std::abort();
  benchmark::DoNotOptimize(p);
}

void rawByID(Raw& raw, size_t i) {
  const std::string& id = fixture().ids[i];
  sqlite3_bind_text(raw.stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  RawRow row;
  if (!raw.read(row)) std::abort();
  benchmark::DoNotOptimize(row);
}

void rawByName(Raw& raw, size_t i) {
  const auto& [parent, name] = fixture().placed[i];
  std::string key = names::FoldKey(name);
  sqlite3_bind_text(raw.stmt, 1, parent.data(), static_cast<int>(parent.size()), SQLITE_STATIC);
  sqlite3_bind_text(raw.stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  RawRow row;
  if (!raw.read(row)) std::abort();
  benchmark::DoNotOptimize(row);
}

void BM_ReaderByID(benchmark::State& state) {
  auto x = openIndex();
  index::Reader r = x->Reader();
  Walk w;
  for (auto _ : state) readerByID(r, w.next());
}

void BM_RawByID(benchmark::State& state) {
  Raw raw(kByID);
  Walk w;
  for (auto _ : state) rawByID(raw, w.next());
}

void BM_ReaderByName(benchmark::State& state) {
  auto x = openIndex();
  index::Reader r = x->Reader();
  Walk w;
  for (auto _ : state) readerByName(r, w.next());
}

void BM_RawByName(benchmark::State& state) {
  Raw raw(kByName);
  Walk w;
  for (auto _ : state) rawByName(raw, w.next());
}

// The Reader and the raw connection in alternating batches of one run, so a
// shared machine's changing load falls on both alike: time per read of each
// and their ratio. Each side walks the rows in its own pseudo-random order.
void alternating(benchmark::State& state, const char* sql, void (*readerRead)(const index::Reader&, size_t),
                 void (*rawRead)(Raw&, size_t)) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 256;
  auto x = openIndex();
  index::Reader reader = x->Reader();
  Raw raw(sql);
  Walk mine, theirs{.state = 0x9e3779b97f4a7c15ull};
  clock::duration readerTime{}, rawTime{};
  int64_t reads = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < kBatch; ++i) readerRead(reader, mine.next());
    auto t1 = clock::now();
    for (int i = 0; i < kBatch; ++i) rawRead(raw, theirs.next());
    auto t2 = clock::now();
    readerTime += t1 - t0;
    rawTime += t2 - t1;
    reads += kBatch;
  }
  const double r = std::chrono::duration<double, std::nano>(readerTime).count();
  const double w = std::chrono::duration<double, std::nano>(rawTime).count();
  state.counters["reader_ns"] = r / static_cast<double>(reads);
  state.counters["raw_ns"] = w / static_cast<double>(reads);
  state.counters["ratio"] = r / w;
}

void BM_AlternatingByID(benchmark::State& state) { alternating(state, kByID, readerByID, rawByID); }
void BM_AlternatingByName(benchmark::State& state) { alternating(state, kByName, readerByName, rawByName); }

// The decoding of one stored entry alone, the part of a read the index adds.
void BM_DecodeStoredEntry(benchmark::State& state) {
  const std::string json = api::EncodeEntry(bench::TreeEntry(kFolders + 7, kFolders));
  for (auto _ : state) {
    auto e = api::DecodeStoredEntry(json);
    if (!e) std::abort();
    benchmark::DoNotOptimize(e);
  }
}

void BM_OpenIndex(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto x = openIndex();
    if (x->Close()) std::abort();
  }
}

BENCHMARK(BM_ReaderByID);
BENCHMARK(BM_RawByID);
BENCHMARK(BM_ReaderByName);
BENCHMARK(BM_RawByName);
BENCHMARK(BM_AlternatingByID)->MinTime(3);
BENCHMARK(BM_AlternatingByName)->MinTime(3);
BENCHMARK(BM_DecodeStoredEntry);
BENCHMARK(BM_OpenIndex)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
