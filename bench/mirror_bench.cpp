// The mirror's tree built from a 100,000-row index (1,000 folders, files spread
// over them): folder by folder through the index's Children, a node attached per
// row, as a reconciliation lays the tree out; beside it raw SQLite reading and
// decoding the same rows in one statement, in the same run.
//
// The full reconciliation of that index into an empty simulated sync root,
// beside the raw cost of making the same folders and sparse files with the same
// extended attributes directly; and one page of 500 renames and moves applied,
// beside the same 500 renames done directly. A start over the laid tree (the
// recall, then the reconciliation), beside one raw read of the tree. The
// reconciliation and the page also run over a tree a tenth the size, so that a
// cost per item that grows with the tree shows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>

#include "bench/support.h"
#include "bench/tree.h"
#include "core/api/entry.h"
#include "core/names/names.h"
#include "core/sqlite/sqlite.h"
#include "platform/winsim/testing.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/queue.h"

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

// A sync root and an index of the same rows with the queue's tables; the
// benchmarks that take an argument build a tree of that many rows (a folder per
// hundred), the others the full one.
struct Root {
  int rows;
  int folders;
  velkor::winsim::TestWorld world;
  std::unique_ptr<index::Index> idx;
  std::unique_ptr<mirror::Mirror> m;
  explicit Root(int n) : rows(n), folders(n / 100) {
    bench::Check(!world.MakeSyncRoot(), "sync root");
    auto x = index::Open(world.Dir() + "/index.sqlite3",
                         {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    bench::Check(x.has_value(), "open the index");
    idx = std::move(*x);
    std::vector<api::Entry> entries;
    for (int i = 0; i < rows; ++i) entries.push_back(bench::TreeEntry(i, folders));
    bench::Check(!idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(entries)); }), "fill the index");
    m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, idx.get(), nullptr);
  }
  std::string host() const { return world.Host(velkor::winsim::TestWorld::kRoot); }
  void empty() {
    for (auto& e : std::filesystem::directory_iterator(host())) std::filesystem::remove_all(e.path());
  }
};

// One item as the platform left it: kind, size, times and extended attributes.
struct Made {
  std::string rel;
  bool folder = false;
  off_t size = 0;
  timespec mtime{};
  std::vector<std::pair<std::string, std::string>> xattrs;
};

std::vector<Made> snapshot(const std::string& top) {
  std::vector<Made> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(top)) {
    Made d;
    d.rel = std::filesystem::relative(e.path(), top).string();
    struct stat st{};
    bench::Check(lstat(e.path().c_str(), &st) == 0, "stat");
    d.folder = S_ISDIR(st.st_mode);
    d.size = st.st_size;
    d.mtime = st.st_mtim;
    char names[4096];
    ssize_t n = llistxattr(e.path().c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
      char buf[65536];
      ssize_t len = lgetxattr(e.path().c_str(), names + at, buf, sizeof buf);
      bench::Check(len >= 0, "getxattr");
      d.xattrs.emplace_back(names + at, std::string(buf, static_cast<size_t>(len)));
    }
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.rel < b.rel; });  // parents first
  return out;
}

// The substitute holds one simulated machine at a time: a root of another size
// replaces the one before.
std::unique_ptr<Root>& rootSlot() {
  static std::unique_ptr<Root> r;
  return r;
}

Root& root(int rows = kRows) {
  auto& r = rootSlot();
  if (!r || r->rows != rows) {
    r.reset();
    r = std::make_unique<Root>(rows);
  }
  return *r;
}

int rowsOf(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_Build(benchmark::State& state) {
  Root& r = root(rowsOf(state));
  for (auto _ : state) {
    state.PauseTiming();
    r.empty();
    r.m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, r.idx.get(), nullptr);
    state.ResumeTiming();
    bench::Check(!r.m->Build(base::Context::Background()), "build");
  }
  bench::Check(!r.m->Undone(), "nothing undone");
  state.SetItemsProcessed(state.iterations() * r.rows);
}

void BM_RawCreate(benchmark::State& state) {
  Root& r = root(rowsOf(state));
  r.empty();
  bench::Check(!r.m->Build(base::Context::Background()), "build");
  auto items = snapshot(r.host());
  bench::Check(items.size() == static_cast<size_t>(r.rows), "every row on disk");
  std::string top = r.host();
  for (auto _ : state) {
    state.PauseTiming();
    r.empty();
    state.ResumeTiming();
    for (auto& d : items) {
      std::string p = top + "/" + d.rel;
      int fd = -1;
      if (d.folder) {
        bench::Check(mkdir(p.c_str(), 0755) == 0, "mkdir");
        fd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
      } else {
        fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        bench::Check(fd >= 0 && ftruncate(fd, d.size) == 0, "create");
      }
      for (auto& [k, v] : d.xattrs) bench::Check(fsetxattr(fd, k.c_str(), v.data(), v.size(), 0) == 0, "setxattr");
      timespec times[2] = {d.mtime, d.mtime};
      bench::Check(futimens(fd, times) == 0, "times");
      close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * r.rows);
}

// 500 files, renamed in place or moved to the next folder, and back again on
// the next iteration.
std::vector<index::Placed> page(Root& r, bool away) {
  std::vector<index::Placed> out;
  for (int i = 0; i < 500; ++i) {
    int k = r.folders + (i * 97) % (r.rows - r.folders);
    auto row = r.idx->Placed(bench::EntryID(k));
    bench::Check(row && *row, "row");
    index::Placed p = **row;
    if (away) {
      if (i % 2) {
        p.LocalName = "Переименован " + p.LocalName;
      } else {
        p.Parent = bench::EntryID((k + 1) % r.folders);
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

void BM_ApplyRenames(benchmark::State& state) {
  Root& r = root(rowsOf(state));
  r.empty();
  r.m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, r.idx.get(), nullptr);
  bench::Check(!r.m->Build(base::Context::Background()), "build");
  index::ChangesResult there, back;
  there.Updated = page(r, true);
  back.Updated = page(r, false);
  bool away = true;
  for (auto _ : state) {
    bench::Check(!r.m->Apply(away ? there : back), "apply");
    away = !away;
  }
  if (!away) bench::Check(!r.m->Apply(back), "apply back");
  state.SetItemsProcessed(state.iterations() * 500);
}

void BM_RawRenames(benchmark::State& state) {
  Root& r = root(rowsOf(state));
  std::vector<std::pair<std::string, std::string>> moves;
  auto from = page(r, false);
  auto to = page(r, true);
  std::string top = r.host();
  auto path = [&](const index::Placed& p) {
    auto parent = r.idx->Placed(p.Parent);
    return top + "/" + names::WindowsName((*parent)->LocalName) + "/" + names::WindowsName(p.LocalName);
  };
  for (size_t i = 0; i < from.size(); ++i) moves.emplace_back(path(from[i]), path(to[i]));
  bool away = true;
  for (auto _ : state) {
    for (auto& [a, b] : moves) {
      const std::string& f = away ? a : b;
      const std::string& t = away ? b : a;
      bench::Check(renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0, "rename");
    }
    away = !away;
  }
  if (!away) {
    for (auto& [a, b] : moves) bench::Check(rename(b.c_str(), a.c_str()) == 0, "rename back");
  }
  state.SetItemsProcessed(state.iterations() * 500);
}

// A start over a laid tree: the previous run's tree recalled from the index
// and the disk, then the reconciliation that finds everything in place; beside
// them one raw read of the same tree (listing, stat, extended attributes).
// They run before the benchmarks that empty the root.
void layOnce(Root& r) {
  static bool laid = false;
  if (std::exchange(laid, true)) return;
  r.empty();
  r.m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, r.idx.get(), nullptr);
  bench::Check(!r.m->Build(base::Context::Background()), "build");
}

void BM_Recall(benchmark::State& state) {
  Root& r = root();
  layOnce(r);
  for (auto _ : state) {
    auto m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, r.idx.get(), nullptr);
    bench::Check(!m->Recall(base::Context::Background()), "recall");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_BuildAfterRecall(benchmark::State& state) {
  Root& r = root();
  layOnce(r);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = mirror::Mirror::New(velkor::winsim::TestWorld::kRoot, r.idx.get(), nullptr);
    bench::Check(!m->Recall(base::Context::Background()), "recall");
    state.ResumeTiming();
    bench::Check(!m->Build(base::Context::Background()), "build");
    bench::Check(!m->Undone(), "nothing undone");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawRead(benchmark::State& state) {
  Root& r = root();
  layOnce(r);
  for (auto _ : state) {
    auto items = snapshot(r.host());
    bench::Check(items.size() == kRows, "every row on disk");
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_Recall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildAfterRecall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Build)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawCreate)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyRenames)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRenames)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Arg(kRows / 10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawCreate)->Arg(kRows / 10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyRenames)->Arg(kRows / 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRenames)->Arg(kRows / 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MirrorTree)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The root goes before the exit handlers: the substitute's own state, made
  // after the root, would be gone before it.
  rootSlot().reset();
  benchmark::Shutdown();
  return 0;
}
