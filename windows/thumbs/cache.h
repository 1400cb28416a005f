// The on-disk cache of the node's WebP thumbnails, in the data folder's
// "thumbs": one file per content version and size word under a sub-folder of
// the version's first two characters, written through a temporary file and a
// replacing move, its modification time the last use (refreshed at most once a
// day). Sweep keeps it within 30 days and 2 GiB (trimmed to 1.5 GiB). Paths are
// Windows paths. No lock: writers of one key each write their own temporary
// file and the last move wins; readers see a whole old or new file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace velkor::thumbs {

// One cache file as Sweep sees it.
struct CacheFile {
  std::string Path;
  base::Time Mod;
  int64_t Size = 0;
};

// Whether (sha, size) names a cache file: sha of at least 4 hexadecimal
// characters, size "tile" or "preview".
bool ValidKey(std::string_view sha, std::string_view size);

struct Cache {
  std::string dir;
  std::function<base::Time()> now;
  // The bytes a file counts for in the size limit (its size; tests count more).
  std::function<int64_t(const CacheFile&)> size;

  // The cached bytes; nothing for an invalid key or any failure.
  std::optional<std::string> Get(std::string_view sha, std::string_view sz) const;
  base::Error Put(std::string_view sha, std::string_view sz, std::string_view bytes) const;
  void Drop(std::string_view sha, std::string_view sz) const;
  // Removes old files, stale temporary files and the oldest beyond the size
  // limit; the number removed and the context's failure when it ended.
  std::pair<int, base::Error> Sweep(const base::Context& ctx) const;

  std::string Path(std::string_view sha, std::string_view sz) const;
};

// The cache over dataDir\thumbs with the wall clock.
Cache NewCache(const std::string& dataDir);

}  // namespace velkor::thumbs
