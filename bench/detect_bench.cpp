// The detector against the raw work it stands for, in the same run: a burst of
// 10,000 new files in the sync root, told as watcher events, until every file is
// a queued CreateFile (no hashing is needed for new plain files), beside the raw
// cost of stating the same files and inserting the same number of rows into a
// SQLite table in one transaction. Files per second of each read as a ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/support.h"
#include "platform/winsim/testing.h"
#include "windows/detect/detect.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/queue.h"

using namespace velkor;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 10000;

class Events : public watch::Subscriber {
 public:
  watch::Cancel Subscribe(watch::Handler h) override {
    handler = std::move(h);
    return [] {};
  }
  watch::Handler handler;
};

std::string name(int i) { return "файл " + std::to_string(i) + ".txt"; }

void makeFiles(winsim::TestWorld& world) {
  std::string root = world.Host(winsim::TestWorld::kRoot);
  for (int i = 0; i < kFiles; i++) std::ofstream(root + "/" + name(i)) << i;
}

int64_t queued(index::Index& idx) {
  int64_t n = 0;
  (void)idx.Update([&](index::Tx& tx) -> base::Error {
    auto ops = queue::Ops(tx);
    if (ops) n = static_cast<int64_t>(ops->size());
    return {};
  });
  return n;
}

void BM_Detector(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    winsim::TestWorld world;
    bench::Check(!world.MakeSyncRoot(), "sync root");
    makeFiles(world);
    bench::TempDir dir;
    auto x = index::Open(dir.file(), {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    bench::Check(x.has_value(), "open the index");
    base::FakeClock clock;
    auto m = mirror::Mirror::New(winsim::TestWorld::kRoot, x->get(), nullptr, clock);
    auto d = detect::Detect::New(winsim::TestWorld::kRoot, x->get(), m.get(), nullptr, nullptr, &clock);
    Events w;
    d->Attach(w);
    state.ResumeTiming();
    for (int i = 0; i < kFiles; i++) w.handler(watch::Event{watch::Added, name(i), {}});
    clock.Advance(2s);
    int passes = 0;
    while (queued(**x) < kFiles) {
      if (d->Passes() == passes) clock.Advance(10ms);
      passes = d->Passes();
      std::this_thread::sleep_for(1ms);
    }
    state.PauseTiming();
    d->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_RawStatAndInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    winsim::TestWorld world;
    bench::Check(!world.MakeSyncRoot(), "sync root");
    makeFiles(world);
    std::string root = world.Host(winsim::TestWorld::kRoot);
    bench::TempDir dir;
    sqlite3* db = nullptr;
    bench::Check(sqlite3_open(dir.file().c_str(), &db) == SQLITE_OK, "open sqlite");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE ops(seq INTEGER PRIMARY KEY, kind TEXT, entry TEXT, "
                     "parent TEXT, name TEXT, rel TEXT, size INTEGER, write INTEGER)",
                 nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ops(kind, entry, parent, name, rel, size, write) VALUES(?,?,?,?,?,?,?)", -1,
                       &st, nullptr);
    for (int i = 0; i < kFiles; i++) {
      struct stat s {};
      std::string n = name(i);
      bench::Check(stat((root + "/" + n).c_str(), &s) == 0, "stat");
      std::string id = "#new:" + std::to_string(i);
      sqlite3_bind_text(st, 1, "CreateFile", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, "", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, n.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, n.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, s.st_size);
      sqlite3_bind_int64(st, 7, s.st_mtime);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_Detector)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawStatAndInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
