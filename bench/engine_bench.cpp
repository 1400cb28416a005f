// A full walk of a tree of 100,000 entries (1,000 folders at the top, 99 files
// in each) served by a substitute node over TLS on loopback, into an empty
// index: entries per second and the peak memory of the process, with the
// default three listing workers and with six. Beside it, the
// two halves of the walk alone, so the figures show where the time goes: the
// listing (the same pages asked for by as many workers, nothing stored) and the
// storing (the same pages stored and their steps advanced, no network). And
// the idle engine: connected to a quiet event stream for 60 s, the wake-ups and
// CPU time of the threads it started.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "bench/support.h"
#include "bench/tree.h"
#include "core/api/client.h"
#include "core/engine/engine.h"
#include "core/names/names.h"
#include "testnode/node.h"
#include "testnode/stream.h"
#include "testnode/tree.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor;

constexpr int kEntries = 100'000;
constexpr int kFolders = 1'000;

double peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The benchmarks' shared tree (the same records as the storing benchmark's),
// its node and a signed-in client.
struct Setup {
  std::shared_ptr<testnode::Tree> tree = std::make_shared<testnode::Tree>();
  std::unique_ptr<testnode::Node> node;
  std::shared_ptr<api::Client> client;
  double baseMiB = 0;

  Setup() {
    tree->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
    for (int i = 0; i < kEntries; ++i) {
      api::Entry e = bench::TreeEntry(i, kFolders);
      testnode::Item item;
      item.id = e.ID;
      item.type = e.Type;
      item.userId = "u1";
      item.name = e.Name;
      item.originalName = e.OriginalName;
      item.parentId = e.ParentID;
      item.size = e.Size;
      item.sha256 = e.SHA256;
      item.mimeType = e.MimeType;
      item.createdAt = e.CreatedAt;
      item.uploadedAt = e.UploadedAt;
      item.fileCreatedAt = e.FileCreatedAt;
      tree->Put(std::move(item));
    }
    auto n = testnode::Node::Start({.tls = true, .keepAlive = 5});
    bench::Check(n.has_value(), "node");
    node = std::move(*n);
    node->Serve(tree);
    auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = node->CertPEM()});
    auto pool = api::NewNodes({node->Address()}, false, hc);
    bench::Check(pool.has_value(), "pool");
    client = api::NewClient(*pool, tree->MintToken("ivan"), hc);
    baseMiB = peakMiB();
  }
  ~Setup() {
    client.reset();
    node->Close();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FullWalk(benchmark::State& state) {
  Setup& s = setup();
  bench::TempDir t;
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto x = t.FreshIndex();
    engine::Options o;
    o.WalkParallel = static_cast<int>(state.range(0));
    auto e = engine::New(s.client, x.get(), nullptr, o);
    state.ResumeTiming();
    bench::Check(!e->Walk(base::Context::Background()), "walk");
    state.PauseTiming();
    rows = 0;
    bench::Check(!x->Update([&](index::Tx& tx) -> base::Error {
      auto q = tx.QueryRow("SELECT COUNT(*) FROM items");
      if (!q) return q.error();
      rows = q->Int(0);
      return {};
    }),
          "count");
    e->Close();
    e.reset();
    x.reset();
    state.ResumeTiming();
  }
  bench::Check(rows == kEntries, "every entry stored");
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["peak_MiB"] = peakMiB();
  state.counters["tree_MiB"] = s.baseMiB;
}

// The listing alone: the top listing, then every folder by WalkParallel
// workers, page by page, nothing stored.
void BM_ListingOnly(benchmark::State& state) {
  Setup& s = setup();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    std::vector<std::string> folders;
    std::string cursor;
    int64_t listed = 0;
    for (;;) {
      auto p = s.client->ListPage(ctx, std::nullopt, cursor, api::kListLimit);
      bench::Check(p.has_value(), "top listing");
      for (const auto& e : p->Entries) {
        if (e.IsFolder()) folders.push_back(e.ID);
      }
      listed += static_cast<int64_t>(p->Entries.size());
      if (!p->HasMore) break;
      cursor = *p->NextCursor;
    }
    std::atomic<size_t> next = 0;
    std::atomic<int64_t> count = listed;
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < engine::kWalkParallel; ++w) {
        workers.emplace_back([&] {
          for (size_t i; (i = next++) < folders.size();) {
            std::string c;
            for (;;) {
              auto p = s.client->ListPage(ctx, folders[i], c, api::kListLimit);
              bench::Check(p.has_value(), "listing");
              count += static_cast<int64_t>(p->Entries.size());
              if (!p->HasMore) break;
              c = *p->NextCursor;
            }
          }
        });
      }
    }
    bench::Check(count == kEntries, "every entry listed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The storing alone: the walk's pages (the top in pages of 200, then each
// folder's files) stored with their steps advanced in one transaction a page,
// as the walk does.
void BM_StoringOnly(benchmark::State& state) {
  std::vector<std::pair<std::vector<api::Entry>, std::string>> pages;  // entries, next cursor
  std::vector<api::Entry> top;
  std::map<std::string, std::vector<api::Entry>> byFolder;
  for (int i = 0; i < kEntries; ++i) {
    api::Entry e = bench::TreeEntry(i, kFolders);
    if (e.ParentID) {
      byFolder[*e.ParentID].push_back(std::move(e));
    } else {
      top.push_back(std::move(e));
    }
  }
  for (size_t at = 0; at < top.size(); at += api::kListLimit) {
    size_t end = std::min(top.size(), at + api::kListLimit);
    pages.emplace_back(std::vector<api::Entry>(top.begin() + at, top.begin() + end),
                       end < top.size() ? fmt::format("o{}", end) : "");
  }
  for (auto& [id, files] : byFolder) pages.emplace_back(std::move(files), "");

  bench::TempDir t;
  for (auto _ : state) {
    state.PauseTiming();
    auto x = t.FreshIndex();
    bench::Check(!x->SetTagKey("0123456789abcdef"), "tag key");
    bench::Check(!x->BeginWalk(), "begin");
    state.ResumeTiming();
    for (const auto& [page, next] : pages) {
      auto head = x->WalkHead();
      bench::Check(head.has_value() && head->has_value(), "head");
      auto r = x->AcceptWalkPage(page, **head, next);
      bench::Check(r.has_value(), "accept");
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    x.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The threads of this process.
std::set<int> threads() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// Context switches (each one a wake-up of a sleeping thread, or a preemption)
// and nanoseconds on a CPU of one thread.
std::pair<int64_t, int64_t> threadCost(int tid) {
  int64_t switches = 0, ns = 0;
  std::ifstream status(fmt::format("/proc/self/task/{}/status", tid));
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) switches += std::atoll(line.c_str() + line.find(':') + 1);
  }
  std::ifstream(fmt::format("/proc/self/task/{}/schedstat", tid)) >> ns;
  return {switches, ns};
}

// The engine connected to an event stream that stays quiet for 60 s: with
// nothing to do it should sleep until data, its own timers or cancellation.
void BM_IdleEngine(benchmark::State& state) {
  using namespace std::chrono_literals;
  auto tree = std::make_shared<testnode::Tree>();
  tree->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
  auto node = testnode::Node::Start({.tls = true, .keepAlive = 5});
  bench::Check(node.has_value(), "node");
  (*node)->Serve(tree);
  auto hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = (*node)->CertPEM()});
  auto client = api::NewClient(*api::NewNodes({(*node)->Address()}, false, hc), tree->MintToken("ivan"), hc);
  bench::TempDir t;
  auto x = t.FreshIndex();
  const std::set<int> before = threads();
  int64_t switches = 0, ns = 0;
  for (auto _ : state) {
    std::atomic<int> reads = 0;
    engine::Options o;
    o.OnFeedRead = [&] { reads++; };
    auto e = engine::New(client, x.get(), nullptr, o);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread run([&, ctx = ctx] { e->Run(ctx); });
    bench::Check((*node)->Events().WaitOpened(1), "stream");
    while (reads == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the read after connecting has settled
    std::map<int, std::pair<int64_t, int64_t>> start;
    for (int tid : threads()) {
      if (!before.count(tid)) start[tid] = threadCost(tid);
    }
    std::this_thread::sleep_for(60s);
    for (auto& [tid, at] : start) {
      auto [sw, n] = threadCost(tid);
      switches += sw - at.first;
      ns += n - at.second;
    }
    cancel();
    run.join();
    e->Close();
  }
  state.counters["wakeups_per_min"] = static_cast<double>(switches) / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_min"] = static_cast<double>(ns) / 1e6 / static_cast<double>(state.iterations());
  client.reset();
  (*node)->Close();
}

}  // namespace

BENCHMARK(BM_FullWalk)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ListingOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StoringOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_IdleEngine)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
