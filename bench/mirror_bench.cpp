// The mirror's tree built from a 100,000-row index (1,000 folders, files spread
// over them): folder by folder through the index's Children, a node attached per
// row, as a reconciliation lays the tree out; beside it raw SQLite reading and
// decoding the same rows in one statement, in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <deque>

#include "bench/support.h"
#include "bench/tree.h"
#include "core/api/entry.h"
#include "core/sqlite/sqlite.h"
#include "windows/mirror/mirror.h"

using namespace velkor;

namespace {

constexpr int kRows = 100'000;
constexpr int kFolders = 1'000;

struct Fixture {
  bench::TempDir dir;
  Fixture() {
    auto x = dir.FreshIndex();
    std::vector<api::Entry> entries;
    for (int i = 0; i < kRows; ++i) entries.push_back(bench::TreeEntry(i, kFolders));
    auto err = x->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(entries)); });
    bench::Check(!err, "fill the index");
    bench::Check(!x->Close(), "close the index");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MirrorTree(benchmark::State& state) {
  auto x = index::Open(fixture().dir.file(), {index::WithNameRule(index::WindowsNameRule())});
  bench::Check(x.has_value(), "open the index");
  size_t nodes = 0;
  for (auto _ : state) {
    auto m = mirror::Mirror::New("C:\\Users\\test\\Velkor", x->get(), nullptr);
    auto lk = m->Lock();
    std::deque<std::pair<std::string, mirror::Node*>> folders{{"", m->top()}};
    nodes = 0;
    while (!folders.empty()) {
      auto [id, parent] = folders.front();
      folders.pop_front();
      auto kids = (*x)->Children(id);
      bench::Check(kids.has_value(), "children");
      for (auto& p : *kids) {
        auto n = std::make_shared<mirror::Node>(mirror::Node{p.Entry.ID, nullptr, p.LocalName, p.Entry.IsFolder(),
                                                             p.Entry.SHA256.value_or(""), p.Entry.Size});
        m->attach(parent, n);
        if (n->folder) folders.emplace_back(n->id, n.get());
        ++nodes;
      }
    }
  }
  bench::Check(nodes == kRows, "every row placed");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawRows(benchmark::State& state) {
  sqlite3* db = nullptr;
  std::string uri = sqlite::FileURI(fixture().dir.file(), "mode=ro");
  bench::Check(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* st = nullptr;
  bench::Check(sqlite3_prepare_v2(db, "SELECT entry, local_name, parent FROM items", -1, &st, nullptr) == SQLITE_OK,
               "prepare");
  auto text = [&](int col) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                       static_cast<size_t>(sqlite3_column_bytes(st, col)));
  };
  for (auto _ : state) {
    std::vector<std::pair<api::Entry, std::string>> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto e = api::DecodeStoredEntry(text(0));
      bench::Check(e.has_value(), "decode");
      rows.emplace_back(std::move(*e), text(1));
    }
    sqlite3_reset(st);
    bench::Check(rows.size() >= kRows, "every row read");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorTree)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
