// Folder listings (FindFirstFileExW, FindNextFileW, FindClose) and the rule for
// Linux names Windows cannot hold. A listing is read whole when it starts and
// handed out one item per call, in the case-insensitive order NTFS keeps.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

namespace {

struct Finds {
  std::mutex mu;
  // Handle value to the listing's records and the index of the next one to hand out.
  std::map<uintptr_t, std::pair<std::vector<winapi::WIN32_FIND_DATAW>, size_t>> open;
  std::set<std::string> hidden;  // host paths already recorded
};

Finds& F() {
  static Finds f;
  return f;
}

// Splits a 64-bit time into its low and high halves: 0x100000002 gives low 2, high 1.
winapi::FILETIME ft(int64_t v) {
  return winapi::FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)};
}

// The listing record of one host item under the name shown; false when it is gone.
bool describe(const std::string& host, std::u16string_view name, winapi::WIN32_FIND_DATAW& d) {
  // O_PATH needs no read permission on the item, and with O_NOFOLLOW it opens a symbolic link
  // itself, so the record describes the link and not its target.
  int fd = open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    d = {};
    d.dwFileAttributes = AttributesOf(fd, st);
    // A link gets empty stored attributes, so its creation time falls back to the write time
    // below.
    auto a = S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd);
    int64_t mtime = FiletimeFromNs(MtimeNs(st));
    d.ftCreationTime = ft(a.creation ? a.creation : mtime);
    d.ftLastAccessTime = ft(FiletimeFromNs(st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec));
    d.ftLastWriteTime = ft(mtime);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    d.nFileSizeLow = static_cast<uint32_t>(size);
    // Cuts the name to leave one unit for the terminating null, which the zeroed record already
    // holds.
    size_t n = std::min<size_t>(name.size(), winapi::MAX_PATH - 1);
    std::copy_n(name.begin(), n, d.cFileName);
  }
  close(fd);
  return ok;
}

}  // namespace

// Refuses empty names, invalid UTF-8, a trailing dot or space, control bytes and the reserved
// punctuation: "a:b" and "a." fail, "a.b" passes. Bytes are compared unsigned, so those of a
// multi-byte character never fall below 0x20.
bool Holdable(std::string_view name) {
  if (name.empty() || !base::ValidUTF8(name) || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void NoteHidden(const std::string& host) {
  {
    // The insert decides which caller records the name, so each host path is recorded once until
    // CloseAllFinds clears the set. The lock ends before RecordCall runs.
    std::lock_guard lk(F().mu);
    if (!F().hidden.insert(host).second) return;
  }
  RecordCall("HiddenName", host, winapi::ERROR_INVALID_NAME);
}

// Handles from earlier listings become invalid, and hidden names will be recorded afresh.
void CloseAllFinds() {
  std::lock_guard lk(F().mu);
  F().open.clear();
  F().hidden.clear();
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim;
using namespace winsim::detail;

namespace {

HANDLE failed(uint32_t code) {
  SetErr(code);
  return INVALID_HANDLE_VALUE;
}

// An error that maps to no Windows code becomes access denied, so a failure never reports code 0.
uint32_t codeOf(const base::Error& e) {
  uint32_t c = ErrnoOf(e);
  return c ? c : ERROR_ACCESS_DENIED;
}

}  // namespace

// "*" and "*.*" read the whole folder; a last part without wildcards looks up that single item;
// other patterns are refused as unsupported.
HANDLE FindFirstFileExW(PCWSTR fileName, int infoLevel, WIN32_FIND_DATAW* data, int searchOp, void*, uint32_t) {
  if (!fileName || !data || searchOp != FindExSearchNameMatch ||
      (infoLevel != FindExInfoStandard && infoLevel != FindExInfoBasic)) {
    return failed(ERROR_INVALID_PARAMETER);
  }
  std::u16string path(fileName);
  size_t cut = path.find_last_of(u"\\/");
  std::u16string last = cut == std::u16string::npos ? path : path.substr(cut + 1);
  std::vector<WIN32_FIND_DATAW> items;
  if (last == u"*" || last == u"*.*") {
    auto loc = Resolve(path.substr(0, cut == std::u16string::npos ? 0 : cut));
    if (!loc) return failed(codeOf(loc.error()));
    if (!loc->exists) return failed(ERROR_PATH_NOT_FOUND);
    std::string dir = loc->Host();
    DIR* d = opendir(dir.c_str());
    if (!d) return failed(errno == ENOTDIR ? ERROR_DIRECTORY : WinCode(errno));
    std::vector<std::string> names;
    while (auto* e = readdir(d)) {
      std::string n = e->d_name;
      // Skipped here because they are added at the head of the list below, outside the sort.
      if (n == "." || n == "..") continue;
      if (!Holdable(n)) {
        NoteHidden(dir + "/" + n);
        continue;
      }
      names.push_back(n);
    }
    closedir(d);
    // Names with equal fold keys, such as "a" and "A", are ordered by their bytes, which keeps the
    // result independent of the order readdir gives.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      auto ka = winsim::FoldKey(a), kb = winsim::FoldKey(b);
      return ka != kb ? ka < kb : a < b;
    });
    WIN32_FIND_DATAW w;
    if (!loc->parts.empty()) {
      if (describe(dir, u".", w)) items.push_back(w);
      if (describe(loc->ParentHost(), u"..", w)) items.push_back(w);
    }
    // An item deleted since the folder was read fails describe and is left out.
    for (auto& n : names) {
      if (describe(dir + "/" + n, base::ToUTF16(n), w)) items.push_back(w);
    }
  } else {
    if (last.find_first_of(u"*?") != std::u16string::npos) return failed(ERROR_NOT_SUPPORTED);
    auto loc = Resolve(path, false);
    if (!loc) return failed(codeOf(loc.error()));
    WIN32_FIND_DATAW w;
    if (!loc->exists || !describe(loc->Host(), base::ToUTF16(loc->Name()), w)) return failed(ERROR_FILE_NOT_FOUND);
    items.push_back(w);
  }
  if (items.empty()) return failed(ERROR_FILE_NOT_FOUND);
  *data = items[0];
  uintptr_t h = NewHandleValue();
  std::lock_guard lk(F().mu);
  // The first record has already been copied to the caller, so the next index starts at 1.
  F().open[h] = {std::move(items), 1};
  SetErr(0);
  return reinterpret_cast<HANDLE>(h);
}

// The lock is held through the copy, so a concurrent FindClose cannot free the records, and two
// threads sharing a handle get different items.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  std::lock_guard lk(F().mu);
  auto it = F().open.find(reinterpret_cast<uintptr_t>(find));
  if (it == F().open.end() || !data) return SetErr(ERROR_INVALID_HANDLE), FALSE;
  auto& [items, next] = it->second;
  // The index stays at the end, so further calls keep answering ERROR_NO_MORE_FILES until the
  // handle is closed.
  if (next >= items.size()) return SetErr(ERROR_NO_MORE_FILES), FALSE;
  *data = items[next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  std::lock_guard lk(F().mu);
  // Erasing frees the records; a second close of the same handle finds nothing and fails.
  if (F().open.erase(reinterpret_cast<uintptr_t>(find)) == 0) return SetErr(ERROR_INVALID_HANDLE), FALSE;
  return TRUE;
}

}  // namespace velkor::winapi
