/*
 * Turns versions and entry ids into paths under the cache folder and moves a partial download to
 * its content path. Both path builders answer a name that fails its check with an empty string,
 * which Commit uses to refuse it before touching the disk. The move comes last, so a failure in an
 * earlier step leaves the partial file in place.
 */
#include "core/cache/cache.h"

#include <filesystem>

#include "base/files.h"
#include "base/text.h"

namespace velkor::cache {

namespace fs = std::filesystem;

// Works from the root down, since a folder can be made only inside an existing one: "a/b/c" takes
// the steps "a", "a/b", "a/b/c".
base::Error MakeDirs(const std::string& folder) {
  fs::path path = base::FsPath(folder), at;
  for (const auto& part : path) {
    at /= part;
    // A root ("C:\\" or "/") is there already and cannot be made.
    if (at == at.root_path()) continue;
    if (base::Error err = base::MakeDir(base::PathText(at))) {
      return base::Errorf("папка {} не создана: {}", base::Quote(base::PathText(at)), err);
    }
  }
  if (!base::IsDir(folder)) {
    return base::Errorf("папка {} не создана: на её месте не папка", base::Quote(folder));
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
  // The length check above keeps both substr calls in range; a version starting "0123" lands in
  // 01/23.
  return base::PathText(base::FsPath(dir_) / v.substr(0, 2) / v.substr(2, 2) / v);
}

std::string Cache::PartialPath(std::string_view id) const {
  if (!ValidID(id)) return "";
  return base::PathText(base::FsPath(dir_) / "partial" / base::FsPath(id));
}

base::Error Cache::Commit(std::string_view id, std::string_view version) const {
  std::string from = PartialPath(id);
  if (from.empty()) return ErrBadID;
  std::string to = Path(version);
  if (to.empty()) return ErrBadVersion;
  // Tells a missing file from one of the wrong kind. symlink_status does not follow links, so a
  // dangling link counts as not regular, not as missing.
  if (!base::RegularSize(from)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base::FsPath(from), ec))) {
      return base::Errorf("частичный файл {}: {}", base::Quote(from), ec ? ec.message() : "нет такого файла");
    }
    return ErrNotRegular;
  }
  if (base::Error err = MakeDirs(base::PathText(base::FsPath(to).parent_path()))) return err;
  if (base::Error err = base::MoveReplacing(from, to)) {
    return base::Errorf("частичный файл {} не перенесён в кэш: {}", base::Quote(from), err);
  }
  return {};
}

}  // namespace velkor::cache
