// The content cache of the change engine: file content kept by version under a
// cache folder, and the partial downloads of entries beside it.
//
//   <dir>/<v[0:2]>/<v[2:4]>/<v>   the content of version v
//   <dir>/partial/<id>            the partial download of entry id
//
// A version is 64 lower-case hex digits; an entry id is any text that stays one
// path element on every system the client runs on. Paths of anything else are
// empty, so no outside text chooses a path outside the folder. Values only:
// thread-safe; the file operations race only with each other's files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkor::cache {

inline const base::Error ErrBadID = base::Error::New("недопустимый идентификатор загрузки");
inline const base::Error ErrBadVersion = base::Error::New("недопустимая контрольная сумма");
inline const base::Error ErrNotRegular = base::Error::New("частичный файл не обычный файл");

// Exactly 64 characters, each 0-9 or a-f.
bool ValidVersion(std::string_view version);
// Not empty, not "." or "..", and without "/", "\", ":" or NUL.
bool ValidID(std::string_view id);

// Creates a folder with its missing parents (each new one 0700).
base::Error MakeDirs(const std::string& path);

class Cache {
 public:
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  // The content file of version; empty for an invalid version.
  std::string Path(std::string_view version) const;
  // The partial download of id; empty for an invalid id.
  std::string PartialPath(std::string_view id) const;

  // Moves the partial download of id to the content file of version (replacing
  // one that is there), creating its folders (0700). The partial file must be a
  // regular file, not a link or anything else.
  base::Error Commit(std::string_view id, std::string_view version) const;

 private:
  std::string dir_;
};

}  // namespace velkor::cache
