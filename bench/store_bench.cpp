// Storing server entries: 100,000 entries (1,000 folders) accepted in listing
// pages of 500, beside plain INSERTs of the same rows on a raw connection in
// transactions of the same size (once with the column values made beforehand,
// once with them made in the loop); and one change page of 500 entries applied
// to an index of 100,000 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "bench/support.h"
#include "bench/tree.h"
#include "core/index/checkpoint.h"
#include "core/index/index.h"
#include "core/names/names.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor;

constexpr int kRows = 100'000;
constexpr int kFolders = 1'000;
constexpr size_t kPage = 500;
constexpr std::string_view kTagKey = "0123456789abcdef0123456789abcdef";

std::vector<api::Entry> makeEntries() {
  std::vector<api::Entry> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i) out.push_back(bench::TreeEntry(i, kFolders));
  return out;
}

const std::vector<api::Entry>& entries() {
  static const std::vector<api::Entry> all = makeEntries();
  return all;
}

std::unique_ptr<index::Index> freshIndex(const bench::TempDir& t) {
  auto x = t.FreshIndex();
  bench::Check(!x->SetState("tagKey", api::Base64URLEncode(kTagKey)), "tag key");
  bench::Check(!x->SetState("walk", "1"), "walk");
  return x;
}

void BM_AcceptChanges(benchmark::State& state) {
  bench::TempDir t;
  const auto& all = entries();
  for (auto _ : state) {
    state.PauseTiming();
    auto x = freshIndex(t);
    state.ResumeTiming();
    for (size_t at = 0; at < all.size(); at += kPage) {
      std::span<const api::Entry> page(all.data() + at, std::min(kPage, all.size() - at));
      auto r = x->AcceptChanges(page);
      bench::Check(r.has_value(), "accept");
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    x.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The thirteen column values of a stored row.
struct RowValues {
  std::string id, parent, local, key, name, access, tag, json;
};

RowValues valuesOf(const api::Entry& e) {
  RowValues v;
  v.id = e.ID;
  v.parent = e.ParentID.value_or("");
  v.local = names::WindowsName(e.Name);
  v.key = names::FoldKey(v.local);
  v.name = e.Name;
  v.access = e.Access;
  v.tag = api::Tag(kTagKey, e.ID);
  v.json = api::EncodeEntry(e);
  return v;
}

// Plain INSERTs on a connection of its own with the index's pragmas and
// checkpoints, one prepared statement, in transactions of kPage rows; the
// values come from make.
template <class Make>
void rawInserts(benchmark::State& state, Make make) {
  bench::TempDir t;
  const auto& all = entries();
  for (auto _ : state) {
    state.PauseTiming();
    freshIndex(t)->Close();
    sqlite3* db = nullptr;
    bench::Check(sqlite3_open_v2(sqlite::FileURI(t.file()).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                          nullptr) == SQLITE_OK,
          "raw open");
    // The index's own settings, so the comparison is of the work, not of the syncing.
    bench::Check(sqlite3_exec(db,
                              "PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; "
                              "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 10000",
                              nullptr, nullptr, nullptr) == SQLITE_OK,
                 "raw pragmas");
    // And the index's checkpoints, beside the commits rather than inside them.
    auto ckpt = index::checkpointer::Attach(db, sqlite::FileURI(t.file()), {});
    bench::Check(ckpt.has_value(), "raw checkpointer");
    sqlite3_stmt* stmt = nullptr;
    bench::Check(sqlite3_prepare_v2(db,
                             "INSERT INTO items (id, parent, local_name, name_key, name, access, tag, seen, "
                             "content, content_sha, pinned, last_open, entry) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, 1, 'cloud', '', 0, 0, ?)",
                             -1, &stmt, nullptr) == SQLITE_OK,
          "raw prepare");
    state.ResumeTiming();
    for (size_t at = 0; at < all.size(); at += kPage) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (size_t i = at; i < std::min(all.size(), at + kPage); ++i) {
        const RowValues& v = make(i);
        int col = 1;
        for (const std::string* s : {&v.id, &v.parent, &v.local, &v.key, &v.name, &v.access, &v.tag, &v.json}) {
          sqlite3_bind_text(stmt, col++, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
        }
        bench::Check(sqlite3_step(stmt) == SQLITE_DONE, "raw insert");
        sqlite3_reset(stmt);
      }
      bench::Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "raw commit");
    }
    state.PauseTiming();
    (*ckpt)->Close();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawInserts(benchmark::State& state) {
  static const std::vector<RowValues> made = [] {
    std::vector<RowValues> out;
    for (const auto& e : entries()) out.push_back(valuesOf(e));
    return out;
  }();
  rawInserts(state, [](size_t i) -> const RowValues& { return made[i]; });
}

void BM_RawInsertsMakingValues(benchmark::State& state) {
  RowValues v;
  rawInserts(state, [&](size_t i) -> const RowValues& {
    v = valuesOf(entries()[i]);
    return v;
  });
}

// One change page of 500 files: 450 renamed with new content, 50 moved to
// another folder. Two pages alternate, each undoing the other, so every
// application really renames and moves.
void BM_ApplyPage(benchmark::State& state) {
  bench::TempDir t;
  auto x = freshIndex(t);
  const auto& all = entries();
  for (size_t at = 0; at < all.size(); at += kPage) {
    std::span<const api::Entry> page(all.data() + at, std::min(kPage, all.size() - at));
    bench::Check(x->AcceptChanges(page).has_value(), "fill");
  }
  api::ChangesPage pages[2];
  for (int i = 0; i < static_cast<int>(kPage); ++i) {
    // Spread over the whole index, files only.
    const api::Entry& e = all[static_cast<size_t>(kFolders + i * ((kRows - kFolders) / static_cast<int>(kPage)))];
    api::Entry changed = e;
    if (i % 10 == 9) {
      changed.ParentID = bench::EntryID((i * 7 + 1) % kFolders);
    } else {
      changed.Name = "Изменённый " + e.Name;
      changed.OriginalName = changed.Name;
      changed.SHA256 = std::string(64, 'f');
    }
    pages[0].Changed.push_back(std::move(changed));
    pages[1].Changed.push_back(e);
  }
  size_t n = 0;
  for (auto _ : state) {
    auto r = x->Apply(pages[n++ % 2]);
    bench::Check(r.has_value() && r->Updated.size() == kPage, "apply");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kPage));
}

BENCHMARK(BM_AcceptChanges)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInsertsMakingValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyPage)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
