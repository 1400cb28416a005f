/*
 * Keeps thumbnails as single files through Win32 file calls, with a file's last-write time serving
 * as its time of last use. Put writes a temporary file, moves it over the final name and stamps
 * it; Get reads a file whole and restamps it once the stamp is a day old; Sweep walks the tree and
 * deletes by that stamp. Get, Put and Drop check the key before they build a path from it. Stamps
 * and ages both come from the cache's now function, so they are measured by one clock.
 */
#include "windows/thumbs/cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"

namespace velkor::thumbs {

using namespace winapi;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kEpochDiff = 116'444'736'000'000'000;  // 1601 to 1970 in 100-ns ticks
// Passing 2 GiB starts a trim and 1.5 GiB ends it; the gap keeps a full cache from being trimmed
// again after a few new files.
constexpr int64_t kLimit = 2'147'483'648;
constexpr int64_t kTrimTo = 1'610'612'736;

base::Time timeOf(const FILETIME& ft) {
  int64_t ticks = FiletimeValue(ft) - kEpochDiff;
  return base::Time(std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ticks * 100)));
}

// The inverse of timeOf: 1970 gives exactly kEpochDiff, split into the low and then the high 32
// bits.
FILETIME filetimeOf(base::Time t) {
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 + kEpochDiff;
  return FILETIME{static_cast<uint32_t>(ticks), static_cast<uint32_t>(uint64_t(ticks) >> 32)};
}

// Closes its handle when the scope ends. It must not be copied, since each copy would close the
// same handle.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Best effort: a file that is gone or cannot be opened keeps its old time and nobody is told. The
// null argument leaves the creation time as it is.
void touch(const std::string& path, base::Time now) {
  Handle f{CreateFileW(base::ToUTF16(path).c_str(), FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return;
  FILETIME t = filetimeOf(now);
  SetFileTime(f.h, nullptr, &t, &t);
}

// Tries the deepest folder first, so the usual case costs one call. When the parent is missing it
// makes the parent by recursion and tries once more; a folder that another writer made in between
// counts as success.
base::Error makeFolders(const std::string& path) {
  if (CreateDirectoryW(base::ToUTF16(path).c_str(), nullptr)) return {};
  uint32_t code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return {};
  if (code == ERROR_PATH_NOT_FOUND) {
    auto cut = path.rfind('\\');
    if (cut != std::string::npos && cut > 0) {
      if (auto err = makeFolders(path.substr(0, cut))) return err;
      if (CreateDirectoryW(base::ToUTF16(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
        return {};
      }
      code = GetLastError();
    }
  }
  return ErrnoError(code);
}

// The prefix must stay the one Sweep looks for, or abandoned files would wait 30 days instead of
// an hour. A generator per thread needs no lock.
std::string tempName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{:016x}", rng());
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Walks a folder in lexical order; visit returns false to stop.
struct Walker {
  int steps = 0;
  const base::Context& ctx;
  std::function<void(const std::string&, const WIN32_FIND_DATAW&)> file;
  base::Error err;

  // Returns false when the context has ended, with err set; the callers up the recursion then stop
  // too.
  bool walk(const std::string& folder) {
    WIN32_FIND_DATAW d;
    HANDLE f = FindFirstFileW(base::ToUTF16(folder + "\\*").c_str(), &d);
    // A folder that is missing or cannot be listed counts as empty, so sweeping before the first
    // Put succeeds.
    if (f == INVALID_HANDLE_VALUE) return true;
    std::vector<std::pair<std::string, WIN32_FIND_DATAW>> items;
    do {
      std::string name = base::FromUTF16Z(d.cFileName);
      if (name != "." && name != "..") items.emplace_back(std::move(name), d);
    } while (FindNextFileW(f, &d));
    // The listing is complete and closed before a callback runs, so deleting files cannot disturb
    // the enumeration.
    FindClose(f);
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [name, data] : items) {
      // The count runs on across folders; the context is looked at on every 256th entry, not at
      // the start.
      if (++steps % 256 == 0 && ctx.Done()) {
        err = ctx.Err();
        return false;
      }
      std::string path = folder + "\\" + name;
      if (IsLink(data)) continue;  // what a link leads to is not the cache's
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!walk(path)) return false;
      } else {
        file(path, data);
      }
    }
    return true;
  }
};

}  // namespace

// Hexadecimal digits leave no room for dots or backslashes, so a key cannot lead out of the cache
// folder.
bool ValidKey(std::string_view sha, std::string_view size) {
  return sha.size() >= 4 && std::all_of(sha.begin(), sha.end(), isHex) && (size == "tile" || size == "preview");
}

std::string Cache::Path(std::string_view sha, std::string_view sz) const {
  return fmt::format("{}\\{}\\{}-{}.webp", dir, sha.substr(0, 2), sha, sz);
}

std::optional<std::string> Cache::Get(std::string_view sha, std::string_view sz) const {
  if (!ValidKey(sha, sz)) return std::nullopt;
  std::string path = Path(sha, sz);
  std::string bytes;
  base::Time mod;
  {
    // The inner scope closes this handle before touch opens the file again. Sharing delete access
    // lets Drop work during a read.
    Handle f{CreateFileW(base::ToUTF16(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f.h, &info)) return std::nullopt;
    mod = timeOf(info.ftLastWriteTime);
    uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    // The limit of 2 GiB also keeps the byte count within the 32 bits that ReadFile takes.
    if (size > (uint64_t{1} << 31)) return std::nullopt;
    bytes.resize(size);
    size_t got = 0;
    while (got < bytes.size()) {
      uint32_t n = 0;
      if (!ReadFile(f.h, bytes.data() + got, static_cast<uint32_t>(bytes.size() - got), &n, nullptr)) {
        return std::nullopt;
      }
      // The file ended before its reported size; the string is cut to what was read.
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
  }
  base::Time t = now();
  if (t - mod >= 24h) touch(path, t);
  return bytes;
}

base::Error Cache::Put(std::string_view sha, std::string_view sz, std::string_view bytes) const {
  if (!ValidKey(sha, sz)) return base::Errorf("неверный ключ кэша миниатюр: {}-{}", sha, sz);
  std::string folder = fmt::format("{}\\{}", dir, sha.substr(0, 2));
  if (auto err = makeFolders(folder)) return err;
  std::string tmp = folder + "\\" + tempName();
  std::u16string tmp16 = base::ToUTF16(tmp);
  // CREATE_NEW refuses a name that is already taken, so two writers cannot share a temporary file.
  HANDLE h = CreateFileW(tmp16.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  base::Error err;
  size_t done = 0;
  while (!err && done < bytes.size()) {
    uint32_t n = 0;
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1 << 30));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr)) err = LastError();
    done += n;
  }
  // The handle shares nothing, so it has to be closed before the move can rename the file.
  if (!CloseHandle(h) && !err) err = LastError();
  std::string path = Path(sha, sz);
  if (!err && !MoveFileExW(tmp16.c_str(), base::ToUTF16(path).c_str(), MOVEFILE_REPLACE_EXISTING)) err = LastError();
  if (err) {
    DeleteFileW(tmp16.c_str());
    return err;
  }
  // Replaces the system's write time with the cache's own clock, which Get and Sweep compare
  // against.
  touch(path, now());
  return {};
}

void Cache::Drop(std::string_view sha, std::string_view sz) const {
  if (!ValidKey(sha, sz)) return;
  DeleteFileW(base::ToUTF16(Path(sha, sz)).c_str());
}

std::pair<int, base::Error> Cache::Sweep(const base::Context& ctx) const {
  base::Time t = now();
  int removed = 0;
  std::vector<CacheFile> kept;
  Walker w{.ctx = ctx};
  w.file = [&](const std::string& path, const WIN32_FIND_DATAW& d) {
    base::Time mod = timeOf(d.ftLastWriteTime);
    std::string name = path.substr(path.rfind('\\') + 1);
    // Both ages are strict: a file of exactly 30 days stays. The first test applies to files of
    // any name.
    if (t - mod > 30 * 24h || (name.starts_with(".tmp-") && t - mod > 1h)) {
      if (DeleteFileW(base::ToUTF16(path).c_str())) ++removed;
      return;
    }
    if (name.ends_with(".webp")) {
      CacheFile f{path, mod, int64_t((uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow)};
      // From here Size holds what the file counts for, so the total and the later subtraction use
      // the same figure.
      f.Size = size(f);
      kept.push_back(std::move(f));
    }
  };
  w.walk(dir);
  if (ctx.Done()) return {removed, ctx.Err()};
  int64_t total = 0;
  for (auto& f : kept) total += f.Size;
  if (total > kLimit) {
    std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.Mod < b.Mod; });
    for (auto& f : kept) {
      if (total <= kTrimTo) break;
      if (++w.steps % 256 == 0 && ctx.Done()) return {removed, ctx.Err()};
      // A file that cannot be deleted stays in the total, and the next oldest goes in its place.
      if (!DeleteFileW(base::ToUTF16(f.Path).c_str())) continue;
      ++removed;
      total -= f.Size;
    }
  }
  return {removed, w.err};
}

Cache NewCache(const std::string& dataDir) {
  return Cache{.dir = dataDir + "\\thumbs",
               .now = [] { return std::chrono::system_clock::now(); },
               .size = [](const CacheFile& f) { return f.Size; }};
}

}  // namespace velkor::thumbs
