// The substitute's hot calls beside the Linux calls they stand for, in the same
// run, over a tree of placeholders (10 folders of 10 folders, the files spread
// over those 100) of 10,000 and of 100,000 files:
// - a placeholder opened, its file information and placeholder state read and
//   the handle closed, beside open, fstat, the extended attribute and close;
// - a path three folders deep resolved (its attributes read), as stored, under
//   another case and missing, beside lstat and the extended attribute of
//   the stored name (for the missing name, what a case-insensitive answer needs
//   of the folder at the least: one listing of it);
// - a placeholder renamed within its folder and back, beside rename(2);
// - a placeholder created in a full folder and deleted, beside open(O_CREAT),
//   ftruncate, the extended attribute and unlink; and a batch of 100 made
//   in an empty folder in one call, beside the same raw work for each;
// - a file's USN moved by changes in a row (its in-sync state set through an
//   open handle, each handing out a new USN), beside one extended attribute
//   written and fstat;
// - a folder listed (FindFirstFileW / FindNextFileW), beside readdir and fstatat
//   with the extended attributes of each entry.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "bench/support.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/testing.h"

using namespace velkor;
using namespace velkor::winapi;

namespace {

constexpr int kTops = 10;
constexpr int kMids = 10;
// Times as the program gives its placeholders (1 March 2026).
constexpr int64_t kWhen = 134168832000000000;

// A new in-sync file, as the mirror lays one.
CF_PLACEHOLDER_CREATE_INFO newPlaceholder(const std::u16string& name, std::string& id, int64_t size = 12345) {
  CF_PLACEHOLDER_CREATE_INFO e{};
  e.RelativeFileName = name.c_str();
  e.FsMetadata.FileSize = size;
  e.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  e.FsMetadata.BasicInfo.CreationTime = kWhen;
  e.FsMetadata.BasicInfo.LastWriteTime = kWhen;
  e.FileIdentity = id.data();
  e.FileIdentityLength = static_cast<uint32_t>(id.size());
  e.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
  return e;
}

std::string topName(int t) { return "Папка " + std::to_string(t); }
std::string midName(int m) { return "Sub " + std::to_string(m); }
std::string fileName(int f) { return "Файл " + std::to_string(f) + ".txt"; }

// One simulated machine at a time: the world is per process.
struct Tree {
  int files = 0;
  int perFolder = 0;
  std::unique_ptr<winsim::TestWorld> world;
  std::string rootHost;

  std::u16string win(int t, int m) const {
    return base::ToUTF16(std::string(winsim::TestWorld::kRoot) + "\\" + topName(t) + "\\" + midName(m));
  }
  std::u16string win(int t, int m, int f) const { return win(t, m) + u"\\" + base::ToUTF16(fileName(f)); }
  std::string host(int t, int m) const { return rootHost + "/" + topName(t) + "/" + midName(m); }
  std::string host(int t, int m, int f) const { return host(t, m) + "/" + fileName(f); }

  explicit Tree(int n) : files(n), perFolder(n / (kTops * kMids)) {
    world = std::make_unique<winsim::TestWorld>();
    bench::Check(!world->MakeSyncRoot(), "sync root");
    rootHost = world->Host(winsim::TestWorld::kRoot);
    std::string id = "identity-of-a-file-0123456789";
    for (int t = 0; t < kTops; ++t) {
      bench::Check(CreateDirectoryW(base::ToUTF16(std::string(winsim::TestWorld::kRoot) + "\\" + topName(t)).c_str(),
                                    nullptr),
                   "top folder");
      for (int m = 0; m < kMids; ++m) {
        bench::Check(CreateDirectoryW(win(t, m).c_str(), nullptr), "folder");
        std::vector<std::u16string> names;
        std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(perFolder);
        names.reserve(perFolder);
        for (int f = 0; f < perFolder; ++f) {
          names.push_back(base::ToUTF16(fileName(f)));
          infos[f] = newPlaceholder(names.back(), id, 1000 + f);
        }
        uint32_t done = 0;
        bench::Check(CfCreatePlaceholders(win(t, m).c_str(), infos.data(), perFolder, 0, &done) == S_OK,
                     "placeholders");
      }
    }
  }
};

// Dropped before main returns: the world must go before the substitute's own state.
std::unique_ptr<Tree> current;

Tree& tree(int n) {
  if (!current || current->files != n) {
    current.reset();
    current = std::make_unique<Tree>(n);
  }
  return *current;
}

// The i-th file of the tree, spread over its folders.
struct Pick {
  int t, m, f;
};
Pick pick(const Tree& tr, uint64_t i) {
  i = i * 2654435761u % static_cast<uint64_t>(tr.files);
  return {static_cast<int>(i % kTops), static_cast<int>(i / kTops % kMids), static_cast<int>(i / (kTops * kMids))};
}

std::vector<std::u16string> winPaths(const Tree& tr, int n) {
  std::vector<std::u16string> out;
  for (int i = 0; i < n; ++i) {
    auto p = pick(tr, i);
    out.push_back(tr.win(p.t, p.m, p.f));
  }
  return out;
}

std::vector<std::string> hostPaths(const Tree& tr, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto p = pick(tr, i);
    out.push_back(tr.host(p.t, p.m, p.f));
  }
  return out;
}

constexpr int kPaths = 1000;

void BM_OpenInfo(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  auto paths = winPaths(tr, kPaths);
  size_t i = 0;
  alignas(8) char buf[512];
  for (auto _ : state) {
    HANDLE h = CreateFileW(paths[i++ % paths.size()].c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bench::Check(h != INVALID_HANDLE_VALUE, "open");
    BY_HANDLE_FILE_INFORMATION info;
    bench::Check(GetFileInformationByHandle(h, &info), "information");
    uint32_t got = 0;
    bench::Check(CfGetPlaceholderInfo(h, CF_PLACEHOLDER_INFO_BASIC, buf, sizeof buf, &got) == S_OK, "state");
    CloseHandle(h);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawOpenInfo(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  auto paths = hostPaths(tr, kPaths);
  size_t i = 0;
  char buf[512];
  for (auto _ : state) {
    int fd = open(paths[i++ % paths.size()].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bench::Check(fd >= 0, "open");
    struct stat st;
    bench::Check(fstat(fd, &st) == 0, "fstat");
    benchmark::DoNotOptimize(fgetxattr(fd, "user.wsim", buf, sizeof buf));
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// 0: as stored, 1: another case, 2: a missing name.
std::u16string variant(std::u16string p, int kind) {
  if (kind == 1) {
    for (auto& c : p) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      else if (c >= u'а' && c <= u'я') c = static_cast<char16_t>(c - u'а' + u'А');
    }
  }
  if (kind == 2) p += u".missing";
  return p;
}

void BM_Resolve(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  int kind = static_cast<int>(state.range(1));
  std::vector<std::u16string> paths;
  for (auto& p : winPaths(tr, kPaths)) paths.push_back(variant(p, kind));
  size_t i = 0;
  for (auto _ : state) {
    uint32_t a = GetFileAttributesW(paths[i++ % paths.size()].c_str());
    bench::Check((a == INVALID_FILE_ATTRIBUTES) == (kind == 2), "attributes");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawResolve(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  int kind = static_cast<int>(state.range(1));
  auto paths = hostPaths(tr, kPaths);
  size_t i = 0;
  char buf[512];
  for (auto _ : state) {
    auto& p = paths[i++ % paths.size()];
    struct stat st;
    if (kind != 2) {
      // The attributes of a placeholder are in its extended attributes too.
      bench::Check(lstat(p.c_str(), &st) == 0, "lstat");
      benchmark::DoNotOptimize(lgetxattr(p.c_str(), "user.wsim", buf, sizeof buf));
      continue;
    }
    // A name missing under every case is known so only from the whole folder.
    bench::Check(lstat((p + ".missing").c_str(), &st) != 0, "missing");
    DIR* d = opendir(p.substr(0, p.rfind('/')).c_str());
    while (auto* e = readdir(d)) benchmark::DoNotOptimize(e);
    closedir(d);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Rename(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  auto paths = winPaths(tr, kPaths);
  size_t i = 0;
  for (auto _ : state) {
    auto& from = paths[i++ % paths.size()];
    auto to = from + u".moved";
    bench::Check(MoveFileExW(from.c_str(), to.c_str(), 0), "move");
    bench::Check(MoveFileExW(to.c_str(), from.c_str(), 0), "move back");
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_RawRename(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  auto paths = hostPaths(tr, kPaths);
  size_t i = 0;
  for (auto _ : state) {
    auto& from = paths[i++ % paths.size()];
    auto to = from + ".moved";
    bench::Check(renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0, "rename");
    bench::Check(renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) == 0, "back");
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// The same file made with the Linux calls the substitute stands for.
void rawPlaceholder(const std::string& path) {
  static const std::string record(60, 'r');
  static const struct timespec times[2] = {{0, UTIME_OMIT}, {1772323200, 0}};
  int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  bench::Check(fd >= 0, "create");
  bench::Check(ftruncate(fd, 12345) == 0, "size");
  bench::Check(fsetxattr(fd, "user.wsim", record.data(), record.size(), 0) == 0, "record");
  bench::Check(futimens(fd, times) == 0, "times");
  close(fd);
}

void BM_CreatePlaceholder(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::u16string dir = tr.win(3, 4);
  std::string id = "identity-of-a-new-file";
  std::u16string name = u"Новый файл.txt";
  std::u16string path = dir + u"\\" + name;
  for (auto _ : state) {
    CF_PLACEHOLDER_CREATE_INFO e = newPlaceholder(name, id);
    uint32_t done = 0;
    bench::Check(CfCreatePlaceholders(dir.c_str(), &e, 1, 0, &done) == S_OK, "create");
    bench::Check(DeleteFileW(path.c_str()), "delete");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawCreatePlaceholder(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::string path = tr.host(3, 4) + "/Новый файл.txt";
  for (auto _ : state) {
    rawPlaceholder(path);
    bench::Check(unlink(path.c_str()) == 0, "unlink");
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kBatch = 100;

void BM_CreateBatch(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::u16string dir = tr.win(7, 8) + u"\\Пакет";
  std::string id = "identity-of-a-new-file";
  std::vector<std::u16string> names;
  for (int i = 0; i < kBatch; ++i) names.push_back(base::ToUTF16("Новый " + std::to_string(i) + ".txt"));
  std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    bench::Check(CreateDirectoryW(dir.c_str(), nullptr), "folder");
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) infos[i] = newPlaceholder(names[i], id);
    uint32_t done = 0;
    bench::Check(CfCreatePlaceholders(dir.c_str(), infos.data(), kBatch, 0, &done) == S_OK, "create");
    state.PauseTiming();
    std::filesystem::remove_all(tr.host(7, 8) + "/Пакет");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RawCreateBatch(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::string dir = tr.host(7, 8) + "/Пакет";
  for (auto _ : state) {
    state.PauseTiming();
    bench::Check(mkdir(dir.c_str(), 0755) == 0, "folder");
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) rawPlaceholder(dir + "/Новый " + std::to_string(i) + ".txt");
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_UsnBump(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  auto path = tr.win(2, 3, 0);
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  bench::Check(h != INVALID_HANDLE_VALUE, "open");
  int64_t last = 0;
  bool in = false;
  for (auto _ : state) {
    USN usn = 0;
    in = !in;
    bench::Check(CfSetInSyncState(h, in ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC, 0, &usn) == S_OK,
                 "in sync");
    bench::Check(usn > last, "usn grows");
    last = usn;
  }
  if (!in) CfSetInSyncState(h, CF_IN_SYNC_STATE_IN_SYNC, 0, nullptr);
  CloseHandle(h);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawUsnBump(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  int fd = open(tr.host(2, 3, 0).c_str(), O_RDONLY | O_CLOEXEC);
  bench::Check(fd >= 0, "open");
  std::string cf(64, 'c');
  char buf[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(fgetxattr(fd, "user.wsim", buf, sizeof buf));
    bench::Check(fsetxattr(fd, "user.winsim.seq", cf.data(), cf.size(), 0) == 0, "set");
    struct stat st;
    bench::Check(fstat(fd, &st) == 0, "fstat");
  }
  fremovexattr(fd, "user.winsim.seq");
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_List(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::u16string pattern = tr.win(5, 6) + u"\\*";
  int64_t n = 0;
  for (auto _ : state) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW(pattern.c_str(), &d);
    bench::Check(h != INVALID_HANDLE_VALUE, "find");
    do ++n;
    while (FindNextFileW(h, &d));
    FindClose(h);
  }
  state.SetItemsProcessed(n);
}

void BM_RawList(benchmark::State& state) {
  auto& tr = tree(static_cast<int>(state.range(0)));
  std::string dir = tr.host(5, 6);
  int64_t n = 0;
  char buf[512];
  for (auto _ : state) {
    DIR* d = opendir(dir.c_str());
    bench::Check(d != nullptr, "opendir");
    while (auto* e = readdir(d)) {
      struct stat st;
      bench::Check(fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0, "fstatat");
      if (e->d_name[0] != '.') {
        std::string p = dir + "/" + e->d_name;
        benchmark::DoNotOptimize(lgetxattr(p.c_str(), "user.wsim", buf, sizeof buf));
      }
      ++n;
    }
    closedir(d);
  }
  state.SetItemsProcessed(n);
}

}  // namespace

// Every call over one tree size before the next, so each tree is made once.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> pairs[] = {
      {"BM_OpenInfo", BM_OpenInfo},       {"BM_RawOpenInfo", BM_RawOpenInfo},
      {"BM_Rename", BM_Rename},           {"BM_RawRename", BM_RawRename},
      {"BM_CreatePlaceholder", BM_CreatePlaceholder}, {"BM_RawCreatePlaceholder", BM_RawCreatePlaceholder},
      {"BM_List", BM_List},               {"BM_RawList", BM_RawList},
      {"BM_CreateBatch", BM_CreateBatch}, {"BM_RawCreateBatch", BM_RawCreateBatch},
      {"BM_UsnBump", BM_UsnBump},         {"BM_RawUsnBump", BM_RawUsnBump},
  };
  for (int n : {10'000, 100'000}) {
    for (auto [name, fn] : pairs) benchmark::RegisterBenchmark(name, fn)->Arg(n)->Unit(benchmark::kMicrosecond);
    for (int k : {0, 1, 2}) {
      benchmark::RegisterBenchmark("BM_Resolve", BM_Resolve)->Args({n, k})->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_RawResolve", BM_RawResolve)->Args({n, k})->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  current.reset();
  benchmark::Shutdown();
  return 0;
}
