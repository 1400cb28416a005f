// Convergence of the engine run against the service client alone, in one run,
// so the figures read as ratios.
//
// Sending: 10,000 local files of 1 KiB to 1 MiB (log-uniform sizes, fixed seed,
// about 1.4 GiB), in folders of 100, moved into the sync root of a signed-in
// engine run; timed from the moment they are there until the queue is empty and
// every file is on the node and an in-sync placeholder on disk. Beside it the
// same folders created and the same files uploaded by the service client
// (api::Upload, one after another, as the sender takes its queue) to a node of
// its own.
//
// Following: 10,000 changes made on the service after that (40 % new files in new
// folders, 20 % renames, 20 % new content, 10 % moves, 10 % deletions of the
// sent files) while the engine is stopped, then the engine started again; timed
// from the start until the node's tree, the index and the placeholders agree,
// to the engine's last change on disk once a look has seen them agree (beside it two starts with nothing changed: the first after the sending, and
// the next). Made while the engine runs, the substitute node would take longer
// to make the changes than the engine to follow them. Beside it the service
// client reading the same changes from the change feed (pages of
// kChangesLimit from the cursor taken before them), and listing the whole tree
// afterwards folder by folder.
//
// The engine is the program's own run (run::RunEngine with the program's
// parts) in this process, without the tray; the substitute nodes speak TLS on
// loopback, which the release build accepts. The figures depend on the disk and
// the page cache: the files (about 1.4 GiB, and as much again in the
// substitute node's memory) live in a temporary folder removed at the end.
//
// Run (release build):
//   cmake --preset release >/dev/null && cmake --build --preset release -j6 --target converge_bench
//   build/release/bench/converge_bench
// VELKOR_CONVERGE_FILES sets another number of files (and of changes), e.g. 1000
// for a quick look; VELKOR_CONVERGE_LOG names a file that gets the engine's log
// (seconds since the start before each line); VELKOR_CONVERGE_PROGRESS sets how
// often (in seconds, 10 by default) a long wait tells how far it is. A summary
// with the ratios is printed after the table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "core/api/client.h"
#include "core/api/files.h"
#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/mime.h"
#include "e2e/check.h"
#include "platform/winsim/testing.h"
#include "testnode/node.h"
#include "testnode/service.h"
#include "testnode/tree.h"
#include "windows/run/engine.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor;
using namespace std::chrono;
using Clock = steady_clock;

constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";
constexpr const char* kRoot = "C:\\Users\\test\\Velkor";
constexpr int kPerFolder = 100;

int fileCount() {
  const char* n = std::getenv("VELKOR_CONVERGE_FILES");
  int v = n ? std::atoi(n) : 10'000;
  return std::max(v, 10);
}

// How often a long wait tells how far it is (VELKOR_CONVERGE_PROGRESS seconds; 10 by default).
Clock::duration progressEvery() {
  const char* v = std::getenv("VELKOR_CONVERGE_PROGRESS");
  return duration_cast<Clock::duration>(duration<double>(v ? std::atof(v) : 10.0));
}

double secs(Clock::duration d) { return duration<double>(d).count(); }

// Sizes from 1 KiB to 1 MiB, even on a log scale.
int64_t logUniform(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(std::log(1024.0), std::log(1024.0 * 1024.0));
  return static_cast<int64_t>(std::exp(u(rng)));
}

// Bytes that do not compress, from a seed.
std::string pattern(int64_t n, uint64_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < s.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

// One substitute service on its own TLS node with the user ivan, and a client
// of it under a token of its own.
struct Service {
  std::shared_ptr<testnode::Tree> tree = std::make_shared<testnode::Tree>();
  testnode::Service svc;
  std::unique_ptr<testnode::Node> node;
  std::shared_ptr<api::HTTPClient> hc;
  std::shared_ptr<api::Nodes> nodes;
  std::shared_ptr<api::Client> client;

  Service() {
    tree->AddUser({"u1", "ivan", "пароль"});
    auto s = testnode::Service::Over(tree);
    bench::Check(s.has_value(), "service");
    svc = *s;
    auto n = testnode::Node::Start({.tls = true, .keepAlive = 5});
    bench::Check(n.has_value(), "node");
    node = std::move(*n);
    svc.Attach(*node);
    hc = std::make_shared<api::HTTPClient>(api::HTTPClient::Options{.caPEM = node->CertPEM()});
    auto pool = api::NewNodes({node->Address()}, false, hc);
    bench::Check(pool.has_value(), "pool");
    nodes = *pool;
    client = api::NewClient(nodes, tree->MintToken("ivan", "raw"), hc);
  }
  ~Service() {
    client.reset();
    node->Close();
  }
};

// The staged files: folder names and, per file, its folder, name and size.
struct Staged {
  std::vector<std::string> folders;
  struct File {
    int folder;
    std::string name;
    int64_t size;
  };
  std::vector<File> files;
  int64_t bytes = 0;
};

struct Run {
  winsim::TestWorld world;
  std::string home, staging;
  Service program, raw;
  Staged staged;
  std::future<base::Error> engine;
  std::mutex mu;
  std::vector<std::string> log;
  std::map<std::string, double> figures;  // seconds and counts by name, for the summary
  bool sent = false, followed = false;
  std::string cursor0;  // the feed's cursor before the service's changes
  Clock::time_point began = Clock::now();

  Run() {
    home = world.Dir() + "/home";
    fs::create_directories(home);
    chmod(home.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home.c_str(), 1);
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    stage();
  }
  ~Run() {
    if (engine.valid()) stopEngine();
    if (const char* to = std::getenv("VELKOR_CONVERGE_LOG")) {
      std::ofstream out(to);
      for (auto& l : log) out << l << "\n";
    }
    unsetenv("VELKOR_WINSIM_HOME");
  }

  // The files written outside the sync root, once, before anything is timed.
  void stage() {
    staging = world.Dir() + "/staging";
    const int n = fileCount();
    std::mt19937_64 rng(36);
    for (int d = 0; d * kPerFolder < n; ++d) {
      staged.folders.push_back(fmt::format("папка {:03}", d));
      fs::create_directories(staging + "/" + staged.folders.back());
    }
    for (int i = 0; i < n; ++i) {
      Staged::File f{i / kPerFolder, fmt::format("файл {:05}.bin", i), logUniform(rng)};
      std::string b = pattern(f.size, static_cast<uint64_t>(i) + 1);
      std::ofstream(stagedPath(f), std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
      staged.bytes += f.size;
      staged.files.push_back(std::move(f));
    }
    figures["files"] = n;
    figures["MiB"] = static_cast<double>(staged.bytes) / (1 << 20);
  }
  std::string stagedPath(const Staged::File& f) const {
    return staging + "/" + staged.folders[static_cast<size_t>(f.folder)] + "/" + f.name;
  }

  std::string logTail() {
    std::lock_guard lk(mu);
    std::string out;
    for (size_t i = log.size() > 40 ? log.size() - 40 : 0; i < log.size(); ++i) out += log[i] + "\n";
    return out;
  }
  size_t logLines() {
    std::lock_guard lk(mu);
    return log.size();
  }
  // Waits for a line holding part among those logged after the first `from`.
  bool waitLog(const std::string& part, size_t from, seconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lk(mu);
        for (size_t i = from; i < log.size(); ++i) {
          if (log[i].find(part) != std::string::npos) return true;
        }
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The engine run signed in as ivan against the program's node, until it has
  // reconciled the folder with the index; it runs until stopEngine or the end.
  void startEngine() {
    if (engine.valid()) return;
    const size_t from = logLines();
    app::EngineConfig c;
    c.Root = kRoot;
    c.IndexPath = std::string(kData) + "\\index.sqlite3";
    c.DisplayName = "Velkor";
    c.IconResource = "C:\\velkor.exe,0";
    c.Version = "0.5.0";
    c.Nodes = program.nodes;
    c.HTTP = program.hc;
    std::string token = program.tree->MintToken("ivan");
    c.Credentials = [token]() -> base::Result<std::pair<std::string, std::string>> {
      return std::pair{std::string("ivan"), token};
    };
    c.Mutex = "Local\\Velkor-converge-bench";
    c.StopFile = std::string(kData) + "\\stop";
    c.UnsentDir = "C:\\Users\\test\\Velkor — не отправлено";
    c.DataDir = kData;
    c.NoShell = true;
    c.Log = [this](std::string_view line) {
      std::lock_guard lk(mu);
      log.push_back(fmt::format("{:9.3f} {}", secs(Clock::now() - began), line));
    };
    engine = std::async(std::launch::async, [c] { return run::RunEngine(base::Context::Background(), c); });
    bench::Check(waitLog("Папка сверена с указателем", from, 600s), "the engine did not start:\n" + logTail());
  }
  // Through the stop file, as the program is stopped.
  void stopEngine() {
    std::ofstream(world.Host(std::string(kData) + "\\stop")) << "";
    auto err = engine.get();
    bench::Check(!err, "the engine ended with an error: " + (err ? err.Message() : "") + "\n" + logTail());
  }

  // The three sides; bytes compares the content of whole files with the node's.
  std::vector<std::string> differences(bool bytes, int64_t* pending = nullptr) {
    std::vector<std::string> d;
    int64_t queued = 0;
    std::string err;
    auto idx = e2e::IndexSide(world.Host(std::string(kData) + "\\index.sqlite3"), queued, err);
    if (!err.empty()) d.push_back(err);
    auto disk = e2e::DiskSide(world.Host(kRoot), kRoot, bytes ? program.svc.content.get() : nullptr, d);
    for (auto& [p, h] : disk) {
      if (!h.folder && !h.inSync) d.push_back("диск: " + p + ": не в согласии с сервером");
    }
    if (pending) *pending = queued;
    return e2e::Differences(e2e::ServerSide(*program.tree), idx, disk, queued, std::move(d));
  }
  void mustAgree(const std::string& what) {
    auto d = differences(true);
    if (d.empty()) return;
    std::string lines;
    for (size_t i = 0; i < d.size() && i < 30; ++i) lines += "  " + d[i] + "\n";
    bench::Check(false, fmt::format("{}: сервер, указатель и диск расходятся ({} строк):\n{}{}", what, d.size(), lines,
                                    logTail()));
  }

  // ---- sending ----

  double rawUploads() {
    auto ctx = base::Context::Background();
    auto t0 = Clock::now();
    std::vector<std::string> ids;
    for (auto& name : staged.folders) {
      auto f = raw.client->CreateFolder(ctx, name, std::nullopt);
      bench::Check(f.has_value(), "raw folder");
      ids.push_back(f->ID);
    }
    for (auto& f : staged.files) {
      auto file = api::OpenFile(stagedPath(f), false);
      bench::Check(file.has_value(), "open a staged file");
      api::UploadArgs a;
      a.OpenFile = file->get();
      a.Size = f.size;
      a.Name = f.name;
      a.ParentID = ids[static_cast<size_t>(f.folder)];
      a.MimeType = arkel::ContentTypeFor(f.name);
      a.UploadID = *arkel::NewUploadID();
      auto e = api::Upload(*raw.client, ctx, a);
      bench::Check(e.has_value(), "raw upload: " + (e ? std::string() : e.error().Message()));
      raw.svc.content->Remove(e->ID);  // only the program's copies are kept, for the check
    }
    double s = secs(Clock::now() - t0);
    figures["raw_upload_s"] = s;
    return s;
  }

  // The staged folders and files moved into the sync root, then waited for
  // until the queue is empty and every file is on the node and in sync on disk.
  double programSends() {
    startEngine();
    const std::string root = world.Host(kRoot);
    const size_t want = staged.files.size();
    auto t0 = Clock::now();
    for (auto& name : staged.folders) fs::create_directory(root + "/" + name);
    for (auto& f : staged.files) {
      fs::rename(stagedPath(f), root + "/" + staged.folders[static_cast<size_t>(f.folder)] + "/" + f.name);
    }
    figures["program_placed_s"] = secs(Clock::now() - t0);

    sqlite3* db = nullptr;
    std::string uri = "file:" + world.Host(std::string(kData) + "\\index.sqlite3") + "?mode=ro";
    bench::Check(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK,
                 "index for reading");
    sqlite3_busy_timeout(db, 2000);
    auto queued = [&] {
      sqlite3_stmt* st = nullptr;
      int64_t n = -1;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM windows_ops", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int64(st, 0);
      }
      sqlite3_finalize(st);
      return n;
    };
    auto onNode = [&] {
      size_t n = 0;
      for (auto& i : program.tree->Items()) n += !i.IsFolder() && !i.deletedAt;
      return n;
    };
    auto inSync = [&] {
      std::vector<std::string> d;
      size_t n = 0;
      for (auto& [p, h] : e2e::DiskSide(root, kRoot, nullptr, d)) n += !h.folder && h.inSync && !h.id.empty();
      return d.empty() && n == want;
    };
    auto limit = Clock::now() + minutes(60);
    auto told = Clock::now();
    Clock::time_point done;
    // The queue is counted often; the node's tree (copied under the node's
    // lock) and the disk only once it is empty, so the looking does not slow
    // the node the program sends to.
    for (;;) {
      int64_t q = queued();
      if (q == 0 && onNode() == want && inSync()) {
        done = Clock::now();
        break;
      }
      if (Clock::now() - told >= progressEvery()) {
        told = Clock::now();
        fmt::print(stderr, "{:7.1f} с: в очереди {}, на сервере {} из {}\n", secs(told - t0), q, onNode(), want);
      }
      bench::Check(Clock::now() < limit, "not sent within an hour:\n" + logTail());
      std::this_thread::sleep_for(50ms);
    }
    sqlite3_close(db);
    double s = secs(done - t0);
    figures["program_send_s"] = s;
    mustAgree("после отправки");
    sent = true;
    return s;
  }

  // ---- following ----

  // Waits until the node's tree, the index and the disk agree (and still do a
  // little later); the moment they first did.
  Clock::time_point agreed() {
    auto limit = Clock::now() + minutes(60);
    auto told = Clock::now();
    std::vector<std::string> d;
    for (;;) {
      // The index against the tree first: reading the placeholders of the
      // whole folder is the slow part of a look.
      int64_t queued = 0;
      std::string err;
      auto idx = e2e::IndexSide(world.Host(std::string(kData) + "\\index.sqlite3"), queued, err);
      d = e2e::Differences(e2e::ServerSide(*program.tree), idx, idx, queued);  // the index as both
      if (!err.empty()) d.push_back(err);
      if (d.empty()) {
        auto p0 = Clock::now();
        d = differences(false);
        figures["check_s"] = secs(Clock::now() - p0);
        if (d.empty()) {
          auto at = Clock::now();
          std::this_thread::sleep_for(300ms);
          d = differences(false);
          if (d.empty()) return at;
        }
      }
      bench::Check(Clock::now() < limit, fmt::format("no agreement within an hour ({} differences, first: {}):\n{}",
                                                     d.size(), d.empty() ? "" : d[0], logTail()));
      if (Clock::now() - told >= progressEvery()) {
        told = Clock::now();
        fmt::print(stderr, "расхождений {}, первое: {}\n", d.size(), d.empty() ? "" : d[0]);
      }
      std::this_thread::sleep_for(100ms);  // a look takes a core for a while: the engine needs the machine
    }
  }

  // The changes made on the node's tree as other devices make them while the
  // engine is stopped, then the engine started: timed from its start until the
  // three sides agree. (Made while it runs, the changes would take the node
  // longer to make than the engine to follow.) Beside it a start with nothing
  // changed: the start's own cost.
  // The last moment the engine changed the sync root: the newest change time of
  // its folders and placeholders (a removal or a rename changes its folder's).
  // The checker sees agreement only once a look of its own has read the whole
  // tree, which can end well after that moment; a wall-clock moment from
  // before `from` (a file the engine did not touch) reads as `from`.
  Clock::time_point lastDiskChange(Clock::time_point from, system_clock::time_point fromWall) {
    system_clock::time_point newest = fromWall;
    std::error_code ec;
    auto see = [&](const fs::path& p) {
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) return;
      auto t = system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_ctim.tv_sec) +
                                                                               nanoseconds(st.st_ctim.tv_nsec)));
      newest = std::max(newest, t);
    };
    const std::string root = world.Host(kRoot);
    see(root);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      see(it->path());
    }
    return from + duration_cast<Clock::duration>(newest - fromWall);
  }

  double programFollows() {
    if (!sent) programSends();
    auto ctx = base::Context::Background();
    auto start = program.client->ChangesStart(ctx);
    bench::Check(start.has_value(), "feed start");
    cursor0 = start->Cursor;

    // The first start after the sending reconciles more than later ones.
    for (const char* name : {"first_restart_s", "restart_s"}) {
      stopEngine();
      auto r0 = Clock::now();
      startEngine();
      figures[name] = secs(agreed() - r0);
    }
    stopEngine();

    const int n = fileCount();
    std::vector<std::string> files, folders;
    for (auto& i : program.tree->Items()) (i.IsFolder() ? folders : files).push_back(i.id);
    std::mt19937_64 rng(3636);
    std::shuffle(files.begin(), files.end(), rng);
    enum Kind { Create, Rename, Edit, Move, Delete };
    std::vector<std::pair<Kind, std::string>> changes;
    size_t at = 0;
    auto take = [&](Kind k, int count) {
      for (int i = 0; i < count && at < files.size(); ++i) changes.emplace_back(k, files[at++]);
    };
    take(Rename, n / 5);
    take(Edit, n / 5);
    take(Move, n / 10);
    take(Delete, n / 10);
    const int creations = n - static_cast<int>(changes.size());
    std::shuffle(changes.begin(), changes.end(), rng);

    auto m0 = Clock::now();
    // New files in new folders of up to 100, each folder counted as a change.
    std::string folder;
    for (int i = 0, inFolder = kPerFolder; i < creations; ++i) {
      if (inFolder == kPerFolder) {
        folder = program.tree->AddFolder(fmt::format("с сервера {:03}", i / (kPerFolder + 1)));
        inFolder = 0;
        continue;
      }
      ++inFolder;
      int64_t size = logUniform(rng);
      program.tree->AddFile(fmt::format("новый {:05}.bin", i), folder, size, fmt::format("{:064x}", i + 1));
    }
    int step = 0;
    for (auto& [kind, id] : changes) {
      ++step;
      switch (kind) {
        case Rename: {
          auto item = program.tree->Find(id);
          item->name = "переименован " + item->name;
          item->originalName = item->name;
          program.tree->Put(*item);
          break;
        }
        case Edit: {
          auto a = e2e::EditOnServer(program.svc, id, pattern(1024 + step % 3000, 100000 + step));
          bench::Check(a.status == 200, "edit: " + a.body);
          break;
        }
        case Move: {
          auto item = program.tree->Find(id);
          auto to = folders[static_cast<size_t>(step) % folders.size()];
          if (item->parentId == to) to = folders[static_cast<size_t>(step + 1) % folders.size()];
          item->parentId = to;
          program.tree->Put(*item);
          break;
        }
        case Delete:
          program.tree->Purge(id);
          break;
        default:
          break;
      }
    }
    figures["changes"] = creations + static_cast<double>(changes.size());
    figures["changes_made_s"] = secs(Clock::now() - m0);

    auto t0 = Clock::now();
    auto t0Wall = system_clock::now();
    startEngine();
    figures["follow_started_s"] = secs(Clock::now() - t0);
    auto seen = agreed();
    // Timed to the last change the engine made on disk (the index and the cursor
    // are stored before the disk work of a page and after it): the checker's
    // own looks are not the program's time.
    auto last = std::min(seen, lastDiskChange(t0, t0Wall));
    double s = secs(last - t0);
    figures["follow_seen_s"] = secs(seen - t0);
    figures["program_follow_s"] = s;
    mustAgree("после изменений на сервере");
    followed = true;
    return s;
  }

  // The same changes read from the feed, page after page.
  double rawFeed() {
    if (!followed) programFollows();
    auto ctx = base::Context::Background();
    auto t0 = Clock::now();
    std::string cursor = cursor0;
    int64_t seen = 0;
    for (;;) {
      auto page = program.client->Changes(ctx, cursor, api::kChangesLimit);
      bench::Check(page.has_value(), "feed page");
      seen += static_cast<int64_t>(page->Changed.size() + page->Gone.size());
      cursor = page->Cursor;
      if (!page->More) break;
    }
    double s = secs(Clock::now() - t0);
    figures["raw_feed_s"] = s;
    figures["raw_feed_items"] = static_cast<double>(seen);
    return s;
  }

  // The whole tree after the changes, folder by folder, as a first walk lists it.
  double rawListing() {
    if (!followed) programFollows();
    auto ctx = base::Context::Background();
    auto t0 = Clock::now();
    std::vector<std::optional<std::string>> todo{std::nullopt};
    int64_t listed = 0;
    while (!todo.empty()) {
      auto parent = todo.back();
      todo.pop_back();
      auto all = program.client->ListAll(ctx, parent, api::kListLimit);
      bench::Check(all.has_value(), "listing");
      for (auto& e : *all) {
        if (e.IsFolder()) todo.push_back(e.ID);
      }
      listed += static_cast<int64_t>(all->size());
    }
    double s = secs(Clock::now() - t0);
    figures["raw_list_s"] = s;
    figures["raw_list_items"] = static_cast<double>(listed);
    return s;
  }

  void summary() {
    auto f = [&](const char* k) { return figures.count(k) ? figures[k] : 0.0; };
    auto ratio = [&](const char* a, const char* b) { return f(b) > 0 ? f(a) / f(b) : 0.0; };
    fmt::print("\nСходимость: {:.0f} файлов, {:.0f} МиБ\n", f("files"), f("MiB"));
    if (f("program_send_s") > 0 && f("raw_upload_s") > 0) {
      fmt::print("  отправка программой {:.2f} с (файлы перенесены в папку за {:.2f} с), клиент службы напрямую {:.2f} с: "
                 "отношение {:.2f}\n",
                 f("program_send_s"), f("program_placed_s"), f("raw_upload_s"), ratio("program_send_s", "raw_upload_s"));
    }
    if (f("program_follow_s") > 0) {
      fmt::print("  {:.0f} изменений на сервере, сделанных при остановленной работе клиента за {:.2f} с, приняты "
                 "программой за {:.2f} с от запуска (запуск без изменений: первый после отправки {:.2f} с, "
                 "следующий {:.2f} с; одна проверка диска {:.2f} с)\n",
                 f("changes"), f("changes_made_s"), f("program_follow_s"), f("first_restart_s"), f("restart_s"),
                 f("check_s"));
      fmt::print("  из них запуск до сверки папки {:.2f} с, приём после неё {:.2f} с; согласие увидено проверкой через "
                 "{:.2f} с от запуска\n",
                 f("follow_started_s"), f("program_follow_s") - f("follow_started_s"), f("follow_seen_s"));
    }
    if (f("raw_feed_s") > 0) {
      fmt::print("  лента изменений клиентом службы: {:.0f} записей за {:.3f} с: отношение {:.1f}\n", f("raw_feed_items"),
                 f("raw_feed_s"), ratio("program_follow_s", "raw_feed_s"));
    }
    if (f("raw_list_s") > 0) {
      fmt::print("  всё дерево папками клиентом службы: {:.0f} записей за {:.3f} с: отношение {:.1f}\n",
                 f("raw_list_items"), f("raw_list_s"), ratio("program_follow_s", "raw_list_s"));
    }
  }
};

Run* theRun = nullptr;

void timed(benchmark::State& state, double (Run::*phase)(), const char* items) {
  for (auto _ : state) state.SetIterationTime((theRun->*phase)());
  state.counters["items"] = theRun->figures[items];
  state.counters["items_per_s"] = benchmark::Counter(theRun->figures[items], benchmark::Counter::kIsRate);
}

void BM_RawUploads(benchmark::State& state) { timed(state, &Run::rawUploads, "files"); }
void BM_ProgramSends(benchmark::State& state) { timed(state, &Run::programSends, "files"); }
void BM_ProgramFollows(benchmark::State& state) { timed(state, &Run::programFollows, "changes"); }
void BM_RawFeed(benchmark::State& state) { timed(state, &Run::rawFeed, "raw_feed_items"); }
void BM_RawListing(benchmark::State& state) { timed(state, &Run::rawListing, "raw_list_items"); }

}  // namespace

// In this order: each later one needs the state the earlier ones leave (and
// makes it itself, untimed, when a filter left them out).
BENCHMARK(BM_RawUploads)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ProgramSends)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_ProgramFollows)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RawFeed)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_RawListing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Run r;  // the files and the nodes, outside every timed phase
    theRun = &r;
    benchmark::RunSpecifiedBenchmarks();
    r.summary();
    theRun = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
