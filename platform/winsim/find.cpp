// Folder listings (FindFirstFileW, FindFirstFileExW, FindNextFileW, FindClose)
// and the rule for Linux names Windows cannot hold. A listing is read whole when
// it starts and handed out one entry per call, in the case-insensitive order
// NTFS keeps; "." and ".." come first below the top of a volume, as on Windows.
// Patterns hold * and ? and match case-insensitively ("*.*" matches every name).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/watch.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/placeholder.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {

using namespace winapi;

namespace {

class FindObj : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
  uint32_t Wait(uint32_t) override {
    SetErr(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
};

bool matches(std::u16string_view p, std::u16string_view n) {
  if (p.empty()) return n.empty();
  if (p[0] == u'*') {
    for (size_t i = 0; i <= n.size(); ++i) {
      if (matches(p.substr(1), n.substr(i))) return true;
    }
    return false;
  }
  if (n.empty()) return false;
  if (p[0] != u'?' && p[0] != n[0]) return false;
  return matches(p.substr(1), n.substr(1));
}

std::mutex hiddenMu;
std::set<std::string> hidden;  // host paths already recorded

FILETIME ft(int64_t v) { return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)}; }

// The listing record of one host item under the name shown; false when it is gone.
bool describe(const std::string& host, std::u16string_view name, WIN32_FIND_DATAW& d) {
  // Opened for reading where it can be, its attributes then read through the
  // descriptor; a link (or what may not be read) as a path.
  int fd = OpenForState(AT_FDCWD, host.c_str());
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) {
    d = {};
    auto a = S_ISLNK(st.st_mode) ? StoredAttrs{} : LoadAttrs(fd);
    bool cloud = false;
    d.dwFileAttributes = AttributesOf(fd, st, a, &cloud);
    d.dwReserved0 = S_ISLNK(st.st_mode) ? IO_REPARSE_TAG_SYMLINK : cloud ? IO_REPARSE_TAG_CLOUD : 0;
    int64_t mtime = FiletimeFromNs(MtimeNs(st));
    d.ftCreationTime = ft(a.creation ? a.creation : mtime);
    d.ftLastAccessTime = ft(FiletimeFromNs(st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec));
    d.ftLastWriteTime = ft(mtime);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    d.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
    d.nFileSizeLow = static_cast<uint32_t>(size);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 259), d.cFileName);
  }
  close(fd);
  return ok;
}

HANDLE failed(uint32_t code) {
  SetErr(code);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

namespace {
// Every listing asks it of each name: the forbidden units are looked up in a
// table, and only a name with bytes past ASCII is decoded to be checked.
constexpr auto kForbidden = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  for (char c : std::string_view("\\<>:\"|?*")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool plainBytes(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
    } else if (kForbidden[c]) {
      return false;
    }
  }
  return ascii || base::ValidUTF8(name);
}
}  // namespace

bool Holdable(std::string_view name) {
  // Device names and what else Windows refuses as a name (CheckName).
  return plainBytes(name) && winsim::CheckName(base::ToUTF16(name)) == 0;
}

bool Holdable(std::string_view name, std::u16string_view wide) {
  return plainBytes(name) && winsim::CheckName(wide) == 0;
}

void NoteHidden(const std::string& host) {
  {
    std::lock_guard lk(hiddenMu);
    if (!hidden.insert(host).second) return;
  }
  RecordCall("HiddenName", host, ERROR_INVALID_NAME);
}

void ForgetHiddenNames() {
  std::lock_guard lk(hiddenMu);
  hidden.clear();
}

}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

HANDLE FindFirstFileExW(PCWSTR fileName, int infoLevel, WIN32_FIND_DATAW* data, int searchOp, void*, uint32_t) {
  if (!fileName || !data || searchOp != FindExSearchNameMatch ||
      (infoLevel != FindExInfoStandard && infoLevel != FindExInfoBasic)) {
    return failed(ERROR_INVALID_PARAMETER);
  }
  std::u16string p(fileName);
  auto slash = p.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return failed(ERROR_INVALID_PARAMETER);
  auto loc = winsim::Resolve(p.substr(0, slash));
  if (!loc) return failed(ErrnoOf(loc.error()) ? ErrnoOf(loc.error()) : ERROR_ACCESS_DENIED);
  if (!loc->exists) return failed(ERROR_PATH_NOT_FOUND);
  std::u16string pattern = p.substr(slash + 1);
  if (pattern == u"*.*") pattern = u"*";
  std::u16string key = winsim::FoldKey(base::FromUTF16(pattern));
  std::string dir = loc->Host();
  DIR* d = opendir(dir.c_str());
  if (!d) return failed(errno == ENOTDIR ? ERROR_DIRECTORY : WinCode(errno));
  // Each name with its fold key, made once for both the match and the order.
  std::vector<std::pair<std::u16string, std::string>> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (!Holdable(n)) {
      NoteHidden(dir + "/" + n);
      continue;
    }
    auto k = winsim::FoldKey(n);
    if (matches(key, k)) names.emplace_back(std::move(k), std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  auto obj = std::make_shared<FindObj>();
  WIN32_FIND_DATAW w;
  if (!loc->parts.empty() && matches(key, u".")) {
    if (describe(dir, u".", w)) obj->entries.push_back(w);
    if (describe(loc->ParentHost(), u"..", w)) obj->entries.push_back(w);
  }
  for (auto& [_, n] : names) {
    if (describe(dir + "/" + n, base::ToUTF16(n), w)) obj->entries.push_back(w);
  }
  if (obj->entries.empty()) return failed(ERROR_FILE_NOT_FOUND);
  *data = obj->entries[obj->next++];
  SetErr(0);
  return AddObject(obj);
}

HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data) {
  return FindFirstFileExW(pattern, FindExInfoStandard, data, FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto obj = ObjectAs<FindObj>(find);
  if (!obj || !data) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (obj->next >= obj->entries.size()) {
    SetErr(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = obj->entries[obj->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!ObjectAs<FindObj>(find)) {
    SetErr(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseObject(find);
}

}  // namespace velkor::winapi
