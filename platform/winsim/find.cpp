// FindFirstFileW over a mapped folder: the entries Windows could name, matched
// case-insensitively against * and ?, in the host's order.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/objects.h"
#include "platform/winsim/placeholder.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/objects.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {
namespace {

using namespace winapi;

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

}  // namespace
}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetErr(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string p(pattern);
  auto slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) {
    SetErr(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto loc = winsim::Resolve(p.substr(0, slash));
  if (!loc || !loc->exists) {
    SetErr(loc ? ERROR_PATH_NOT_FOUND : ErrnoOf(loc.error()));
    return INVALID_HANDLE_VALUE;
  }
  std::u16string key = winsim::FoldKey(base::FromUTF16(p.substr(slash + 1)));
  auto obj = std::make_shared<FindObj>();
  std::string host = loc->Host();
  if (DIR* d = opendir(host.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::u16string w = base::ToUTF16(name);
      if (winsim::CheckName(w) || !matches(key, winsim::FoldKey(name))) continue;
      struct stat st {};
      if (lstat((host + "/" + name).c_str(), &st) != 0) continue;
      WIN32_FIND_DATAW fd{};
      fd.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
      uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      fd.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
      fd.nFileSizeLow = static_cast<uint32_t>(size);
      auto ft = [](int64_t ns) {
        int64_t v = winsim::FiletimeFromNs(ns);
        return FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(uint64_t(v) >> 32)};
      };
      fd.ftLastWriteTime = ft(winsim::MtimeNs(st));
      fd.ftCreationTime = fd.ftLastWriteTime;
      fd.ftLastAccessTime = ft(st.st_atim.tv_sec * 1'000'000'000LL + st.st_atim.tv_nsec);
      std::copy_n(w.begin(), std::min<size_t>(w.size(), 259), fd.cFileName);
      obj->entries.push_back(fd);
    }
    closedir(d);
  }
  if (obj->entries.empty()) {
    SetErr(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->entries[obj->next++];
  SetErr(0);
  return AddObject(obj);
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
