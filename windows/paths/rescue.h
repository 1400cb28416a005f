// Opening the index when its file may be damaged. A file SQLite cannot read
// (cut short, overwritten, spoiled inside, or marked damaged by a run that met
// the damage) is kept aside beside it for diagnosis and made anew, and every
// row the damaged file still yields is carried over first: the queue's
// operations, its unsent marks and stamps, the items with their base and seen
// versions, and the state but for what makes the next run walk the whole
// server tree again. A file that cannot be opened at all (a folder in its
// place, no rights to write it) is ErrIndexUnopenable: it is left as it is.
//
// Thread-safety: one opening of one index file at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "core/index/index.h"

namespace velkor::paths {

// The index file is there but cannot be opened for reading and writing.
inline const base::Error ErrIndexUnopenable = base::Error::New("файл указателя не открывается");

struct OpenedIndex {
  std::unique_ptr<index::Index> Index;
  // Set only when the file was damaged and made anew: where the damaged file
  // now lies (its "-wal" and "-shm" beside it, under the same name), and what
  // was wrong with it.
  std::string Aside;
  std::string Damage;
  // Rows carried over from the damaged file, and reads of it that failed.
  int64_t Salvaged = 0;
  int64_t Unread = 0;
};

// Opens the index as OpenIndexAt does, checking the file first (PRAGMA
// quick_check) and rebuilding a damaged one.
base::Result<OpenedIndex> OpenIndexChecked(std::string_view path, const base::LogFn& log,
                                           const index::Option& windowsTables);
base::Result<OpenedIndex> OpenIndexChecked(std::string_view path, const base::LogFn& log);

// Marks the index at path as damaged: its next opening rebuilds it whatever the
// check finds (a run met damage that the check may not see).
base::Error MarkIndexDamaged(std::string_view path);

// The name the damaged file at path is kept under, from the time given as
// "YYYYMMDD-HHMMSS".
std::string DamagedName(std::string_view path, std::string_view stamp);

}  // namespace velkor::paths
