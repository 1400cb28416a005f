#include "core/cache/cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace velkor::cache {

namespace fs = std::filesystem;

base::Error MakeDirs(const std::string& folder) {
  fs::path path(folder), at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int e = errno;
    return base::Errorf("папка {} не создана: {}", base::Quote(at.string()), std::strerror(e));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Errorf("папка {} не создана: на её месте не папка", base::Quote(path.string()));
  }
  return {};
}

bool ValidVersion(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidID(std::string_view id) {
  // The backslash and the colon matter on Windows: there they would leave the
  // folder or name an alternate stream.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\:\0", 4)) ==
                                                       std::string_view::npos;
}

std::string Cache::Path(std::string_view v) const {
  if (!ValidVersion(v)) return "";
  return (fs::path(dir_) / v.substr(0, 2) / v.substr(2, 2) / v).string();
}

std::string Cache::PartialPath(std::string_view id) const {
  if (!ValidID(id)) return "";
  return (fs::path(dir_) / "partial" / id).string();
}

base::Error Cache::Commit(std::string_view id, std::string_view version) const {
  std::string from = PartialPath(id);
  if (from.empty()) return ErrBadID;
  std::string to = Path(version);
  if (to.empty()) return ErrBadVersion;
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    int e = errno;
    return base::Errorf("частичный файл {}: {}", base::Quote(from), std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  if (base::Error err = MakeDirs(fs::path(to).parent_path().string())) return err;
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return base::Errorf("частичный файл {} не перенесён в кэш: {}", base::Quote(from), std::strerror(e));
  }
  return {};
}

}  // namespace velkor::cache
