// The detector against the raw work it stands for, in the same run: a burst of
// 10,000 new files in the sync root, told as watcher events, until every file is
// a queued CreateFile (no hashing is needed for new plain files), beside the raw
// cost of stating the same files and inserting the same number of rows into a
// SQLite table in one transaction. Also its hasher and its full scan:
// - a 1 GiB file in the sync root hashed through the detector's disk probe
//   (handle reads of 1 MiB through the substitute, SHA-256) beside OpenSSL's
//   SHA-256 of the same file read in 1 MiB pieces with read(2);
// - a full scan of 100,000 unchanged placeholders (100 folders of 1,000) known
//   to the index and the mirror, the first after placing them and a later one,
//   beside walking the same folders with stat(2) and reading the same index
//   rows in one SQLite statement.
// Files (or bytes) per second of each read as a ratio.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/utf16.h"
#include "bench/support.h"
#include "bench/tree.h"
#include "platform/winsim/testing.h"
#include "windows/cf/placeholders.h"
#include "windows/detect/detect.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/queue.h"

using namespace velkor;
using namespace std::chrono_literals;

namespace {

// VELKOR_DETECT_FILES sets another size of the burst, VELKOR_DETECT_PLACED
// another number of placed files for the scan (in folders of 1,000), e.g. both
// 100000 and 10000, to see that the cost per item does not grow with the tree.
int envCount(const char* name, int dflt) {
  const char* n = std::getenv(name);
  int v = n ? std::atoi(n) : 0;
  return v > 0 ? v : dflt;
}

const int kFiles = envCount("VELKOR_DETECT_FILES", 10000);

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

// Counted on a read-only connection of its own: the waiting loop asks every
// millisecond, and reading every queued row in a write transaction each time
// would hold up the detector it measures.
int64_t queued(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t n = 0;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM windows_ops", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

void BM_Detector(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {  // the world, the index and their files go while the timing is paused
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
      sqlite3* count = nullptr;
      bench::Check(sqlite3_open_v2(dir.file().c_str(), &count, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "count");
      state.ResumeTiming();
      for (int i = 0; i < kFiles; i++) w.handler(watch::Event{watch::Added, name(i), {}});
      clock.Advance(2s);
      int passes = 0;
      while (queued(count) < kFiles) {
        if (d->Passes() == passes) clock.Advance(10ms);
        passes = d->Passes();
        std::this_thread::sleep_for(1ms);
      }
      state.PauseTiming();
      sqlite3_close(count);
      d->Close();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// The raw side of a burst: the same files made while the timing is paused,
// then one transaction that states each file and inserts its rows through the
// statements of sql (prepared inside the timing, as a client would).
using RowsFn = std::function<void(std::vector<sqlite3_stmt*>& st, const std::string& name, int i, const struct stat& s)>;
void rawBurst(benchmark::State& state, const char* schema, const std::vector<const char*>& sql, const RowsFn& rows) {
  for (auto _ : state) {
    state.PauseTiming();
    {  // the world, the index and their files go while the timing is paused
      winsim::TestWorld world;
      bench::Check(!world.MakeSyncRoot(), "sync root");
      makeFiles(world);
      std::string root = world.Host(winsim::TestWorld::kRoot);
      bench::TempDir dir;
      sqlite3* db = nullptr;
      bench::Check(sqlite3_open(dir.file().c_str(), &db) == SQLITE_OK, "open sqlite");
      sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
      state.ResumeTiming();
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      std::vector<sqlite3_stmt*> st(sql.size(), nullptr);
      for (size_t k = 0; k < sql.size(); k++) sqlite3_prepare_v2(db, sql[k], -1, &st[k], nullptr);
      for (int i = 0; i < kFiles; i++) {
        struct stat s {};
        std::string n = name(i);
        bench::Check(stat((root + "/" + n).c_str(), &s) == 0, "stat");
        rows(st, n, i, s);
      }
      for (auto* x : st) sqlite3_finalize(x);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      state.PauseTiming();
      sqlite3_close(db);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

constexpr const char* kOpInsert = "INSERT INTO ops(kind, entry, parent, name, rel, size, write) VALUES(?,?,?,?,?,?,?)";

void bindOp(sqlite3_stmt* op, const std::string& id, const std::string& n, const struct stat& s) {
  sqlite3_bind_text(op, 1, "CreateFile", -1, SQLITE_STATIC);
  sqlite3_bind_text(op, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(op, 3, "", -1, SQLITE_STATIC);
  sqlite3_bind_text(op, 4, n.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(op, 5, n.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(op, 6, s.st_size);
  sqlite3_bind_int64(op, 7, s.st_mtime);
  sqlite3_step(op);
  sqlite3_reset(op);
}

void BM_RawStatAndInsert(benchmark::State& state) {
  rawBurst(state,
           "PRAGMA journal_mode=WAL; CREATE TABLE ops(seq INTEGER PRIMARY KEY, kind TEXT, entry TEXT, "
           "parent TEXT, name TEXT, rel TEXT, size INTEGER, write INTEGER)",
           {kOpInsert}, [](std::vector<sqlite3_stmt*>& st, const std::string& n, int i, const struct stat& s) {
             bindOp(st[0], "#new:" + std::to_string(i), n, s);
           });
}

// The same with the two rows a client must write for each new file, as the
// queue writes them: the item's local row (its name key unique in its folder)
// and the queued operation (found by entry). A second reference beside the one
// above, to tell the index's and the queue's own cost from the detector's.
void BM_RawStatAndTwoInserts(benchmark::State& state) {
  rawBurst(state,
           "PRAGMA journal_mode=WAL; "
           "CREATE TABLE items(id TEXT PRIMARY KEY, parent TEXT, local_name TEXT, name_key TEXT, "
           "entry TEXT, held INTEGER) WITHOUT ROWID; "
           "CREATE UNIQUE INDEX items_name ON items(parent, name_key); "
           "CREATE TABLE ops(seq INTEGER PRIMARY KEY, kind TEXT, entry TEXT, parent TEXT, name TEXT, "
           "rel TEXT, size INTEGER, write INTEGER); "
           "CREATE INDEX ops_entry ON ops(entry)",
           {"INSERT INTO items(id, parent, local_name, name_key, entry, held) VALUES(?,?,?,?,?,1)", kOpInsert},
           [](std::vector<sqlite3_stmt*>& st, const std::string& n, int i, const struct stat& s) {
             std::string id = "#new:" + std::to_string(i);
             std::string entry = "{\"id\":\"" + id + "\",\"name\":\"" + n + "\",\"type\":\"file\"}";
             sqlite3_bind_text(st[0], 1, id.c_str(), -1, SQLITE_TRANSIENT);
             sqlite3_bind_text(st[0], 2, "", -1, SQLITE_STATIC);
             sqlite3_bind_text(st[0], 3, n.c_str(), -1, SQLITE_TRANSIENT);
             sqlite3_bind_text(st[0], 4, n.c_str(), -1, SQLITE_TRANSIENT);
             sqlite3_bind_text(st[0], 5, entry.c_str(), -1, SQLITE_TRANSIENT);
             sqlite3_step(st[0]);
             sqlite3_reset(st[0]);
             bindOp(st[1], id, n, s);
           });
}

constexpr int64_t kFileSize = int64_t{1} << 30;
const int kPlaced = envCount("VELKOR_DETECT_PLACED", 100'000);
const int kFolders = std::max(1, kPlaced / 1000);

struct BigFile {
  winsim::TestWorld world;
  std::string host;
  BigFile() {
    bench::Check(!world.MakeSyncRoot(), "sync root");
    host = world.Host(std::string(winsim::TestWorld::kRoot) + "\\большой.bin");
    std::ofstream out(host, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (int64_t n = 0; n < kFileSize; n += static_cast<int64_t>(piece.size())) {
      piece[0] = static_cast<char>(n >> 20);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    bench::Check(out.good(), "write the file");
  }
};

BigFile& bigFile() {
  static BigFile f;
  return f;
}

void BM_HasherOneGiB(benchmark::State& state) {
  auto& f = bigFile();
  auto disk = detect::NewDisk(winsim::TestWorld::kRoot, nullptr);
  for (auto _ : state) {
    auto h = disk->Hash(base::Context::Background(), "большой.bin");
    bench::Check(h.has_value(), "hash");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  (void)f;
}

void BM_OpenSSLOneGiB(benchmark::State& state) {
  auto& f = bigFile();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    int fd = open(f.host.c_str(), O_RDONLY);
    bench::Check(fd >= 0, "open");
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
    for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      bench::Check(n >= 0, "read");
      if (n == 0) break;
      EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c, md, &len);
    EVP_MD_CTX_free(c);
    close(fd);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The placed tree: index rows, placeholders on disk, the mirror's nodes.
struct Placed {
  winsim::TestWorld world;
  bench::TempDir dir;
  std::unique_ptr<index::Index> idx;
  std::unique_ptr<mirror::Mirror> m;
  base::FakeClock clock;
  Placed() {
    bench::Check(!world.MakeSyncRoot(), "sync root");
    auto x = index::Open(dir.file(), {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    bench::Check(x.has_value(), "open the index");
    idx = std::move(*x);
    std::vector<api::Entry> entries;
    for (int i = 0; i < kFolders + kPlaced; ++i) entries.push_back(bench::TreeEntry(i, kFolders));
    auto err = idx->Update([&](index::Tx& tx) { return base::ErrorOf(tx.Accept(entries)); });
    bench::Check(!err, "fill the index");
    m = mirror::Mirror::New(winsim::TestWorld::kRoot, idx.get(), nullptr, clock);
    auto lk = m->Lock();
    std::map<std::string, std::vector<const api::Entry*>> byParent;
    for (auto& e : entries) byParent[e.ParentID.value_or("")].push_back(&e);
    std::vector<std::pair<std::string, mirror::Node*>> folders{{"", m->top()}};
    for (size_t f = 0; f < folders.size(); f++) {
      auto [id, parent] = folders[f];
      auto& kids = byParent[id];
      if (kids.empty()) continue;
      std::vector<std::u16string> names;
      std::vector<cf::PlaceholderCreateInfo> infos;
      names.reserve(kids.size());
      for (auto* e : kids) {
        names.push_back(base::ToUTF16(e->Name));
        cf::PlaceholderCreateInfo info{};
        info.RelativeFileName = names.back().c_str();
        info.FsMetadata = mirror::Mirror::metaOf(
            e->IsFolder() ? winapi::FILE_ATTRIBUTE_DIRECTORY : winapi::FILE_ATTRIBUTE_NORMAL, false, *e);
        info.FileIdentity = e->ID.data();
        info.FileIdentityLength = static_cast<uint32_t>(e->ID.size());
        info.Flags = e->IsFolder() ? 3 : 2;
        infos.push_back(info);
      }
      bench::Check(!cf::CreatePlaceholders(mirror::Mirror::longForm(m->abs(mirror::Mirror::relOf(parent))), infos),
                   "create placeholders");
      for (auto* e : kids) {
        auto n = std::make_shared<mirror::Node>(
            mirror::Node{e->ID, nullptr, e->Name, e->IsFolder(), e->SHA256.value_or(""), e->IsFolder() ? -1 : e->Size});
        m->attach(parent, n);
        if (n->folder) folders.emplace_back(n->id, n.get());
      }
    }
  }
};

Placed& placed() {
  static Placed p;
  return p;
}

void BM_FullScanUnchanged(benchmark::State& state) {
  auto& p = placed();
  auto d = detect::Detect::New(winsim::TestWorld::kRoot, p.idx.get(), p.m.get(), nullptr, nullptr, &p.clock);
  for (auto _ : state) {
    auto err = d->Scan(base::Context::Background());
    bench::Check(!err, "scan");
  }
  d->Close();
  sqlite3* count = nullptr;
  bench::Check(sqlite3_open_v2(p.dir.file().c_str(), &count, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "count");
  bench::Check(queued(count) == 0, "an unchanged tree queued nothing");
  sqlite3_close(count);
  state.SetItemsProcessed(state.iterations() * (kPlaced + kFolders));
}

// The same tree scanned again after a scan that kept its readings: the cost
// of every later scan of an unchanged tree (the first after placing opens
// every placeholder, as BM_FullScanUnchanged's first iteration does).
void BM_FullScanAgain(benchmark::State& state) {
  auto& p = placed();
  auto d = detect::Detect::New(winsim::TestWorld::kRoot, p.idx.get(), p.m.get(), nullptr, nullptr, &p.clock);
  bench::Check(!d->Scan(base::Context::Background()), "first scan");
  for (auto _ : state) {
    auto err = d->Scan(base::Context::Background());
    bench::Check(!err, "scan");
  }
  d->Close();
  state.SetItemsProcessed(state.iterations() * (kPlaced + kFolders));
}

// The raw side reads what the scan needs of each placeholder as well: the
// substitute keeps the Cloud Files state and the Windows attributes in one
// extended attribute of the file.
void walk(const std::string& dir, int64_t& n) {
  char buf[4096];
  DIR* d = opendir(dir.c_str());
  bench::Check(d != nullptr, "opendir");
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat s {};
    std::string path = dir + "/" + name;
    bench::Check(lstat(path.c_str(), &s) == 0, "stat");
    benchmark::DoNotOptimize(lgetxattr(path.c_str(), "user.wsim", buf, sizeof buf));
    n++;
    if (S_ISDIR(s.st_mode)) walk(path, n);
  }
  closedir(d);
}

void BM_RawWalkAndRows(benchmark::State& state) {
  auto& p = placed();
  std::string root = p.world.Host(winsim::TestWorld::kRoot);
  for (auto _ : state) {
    int64_t files = 0;
    walk(root, files);
    bench::Check(files == kPlaced + kFolders, "walk");
    sqlite3* db = nullptr;
    bench::Check(sqlite3_open_v2(p.dir.file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, parent, local_name, entry FROM items", -1, &st, nullptr);
    int64_t rows = 0, bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows++;
      bytes += sqlite3_column_bytes(st, 3);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    bench::Check(rows >= kPlaced, "rows");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * (kPlaced + kFolders));
}

}  // namespace

BENCHMARK(BM_Detector)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawStatAndInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawStatAndTwoInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HasherOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSSLOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FullScanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FullScanAgain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_RawWalkAndRows)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_MAIN();
