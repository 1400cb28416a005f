// Placeholder state and Windows attributes as the substitute keeps them: in one
// short user extended attribute of the file (short enough to stay inside the
// inode on ext4, so writing it touches no other block), so they follow renames
// and vanish with it; a copy is a plain file. A dehydrated file is a sparse file of its full size with
// no hydrated ranges; hydration and dehydration keep the write time. Reading
// state never writes (a write would move the USN). Thread-safe.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velkor::winsim {

using Range = std::pair<int64_t, int64_t>;  // [from, to)

struct PlaceholderState {
  std::string identity;
  bool inSync = false;        // as marked; see InSync for the effective value
  int64_t syncSize = 0;       // size and write time when it was marked
  int64_t syncMtimeNs = 0;
  uint32_t pin = 0;           // CF_PIN_STATE
  bool noOnDemand = false;    // folder created with DISABLE_ON_DEMAND_POPULATION
  std::vector<Range> ranges;  // hydrated bytes, sorted and merged

  // In sync: marked so, and neither size nor write time moved since.
  bool InSync(const struct stat& st) const;
  // Every byte of the file is on disk.
  bool Whole(const struct stat& st) const;
  int64_t OnDisk(const struct stat& st) const;
};

// The state of a file; nullopt for a plain file. fd may be an O_PATH descriptor.
std::optional<PlaceholderState> LoadPlaceholder(int fd);
// usn: when given, the change's USN is also taken (as BumpUsn does) and set.
// before: the file's stat taken since its last change, when the caller holds
// one; the write then carries the USN past every one handed out by itself.
base::Error StorePlaceholder(int fd, const PlaceholderState& st, int64_t* usn = nullptr,
                             const struct stat* before = nullptr);
base::Error RemovePlaceholder(int fd);

// The attributes the substitute keeps (read-only, hidden, system, archive, …) and
// the creation time as a FILETIME (0 when unknown). usnAhead: how far the
// file's USN runs ahead of its ctime (see UsnFrom). They and the placeholder
// state are one record, read in one call: whoever reads the one mostly wants
// the other.
struct StoredAttrs {
  uint32_t bits = 0;
  int64_t creation = 0;
  int64_t usnAhead = 0;
  std::optional<PlaceholderState> placeholder;  // as read with them
};
// creation: whether a missing creation time is to be taken from the file's
// birth time (one more call); callers that want the bits only say false.
// A file without a record is also looked at for the attributes an older
// substitute kept; noOld, kept by the caller for one handle, saves that look
// once it found none.
StoredAttrs LoadAttrs(int fd, bool creation = true, std::atomic<bool>* noOld = nullptr);
// The same read by the item's host path, a last link not followed (a link
// holds none); the creation time only as stored.
StoredAttrs LoadAttrsAt(const std::string& path);
// The bits, the creation time and the advance; the placeholder state on disk
// stays as it is (a.placeholder is not written).
base::Error StoreAttrs(int fd, const StoredAttrs& a);
// The whole record as given, placeholder state included, for a file the
// caller alone knows (one being created). Every write of the record also
// carries the USN's advance past every USN handed out, so that the BumpUsn
// after the change finds nothing more to write; rec.usnAhead is updated.
base::Error StoreRecord(int fd, StoredAttrs& rec);

// A descriptor for reading an item's state (lstat and extended attributes)
// relative to dirfd (AT_FDCWD for a whole path), never following a last link:
// opened for reading where it can be, so its extended attributes are read
// through it in one call each; a link (or what may not be read) for its path
// only. -1 with errno when it cannot be opened at all.
int OpenForState(int dirfd, const char* path);

// The attributes a listing or file information reports: stored bits plus folder,
// reparse point, recall and pin bits; NORMAL when nothing else is set.
// A symbolic link (a folder link also has the folder bit, as a junction or
// directory link has on Windows) is a reparse point with the link tag.
uint32_t AttributesOf(int fd, const struct stat& st);
// The same from stored attributes the caller has already read (a listing reads
// them once for both); cloud, when given, is told whether the item is a placeholder.
uint32_t AttributesOf(int fd, const struct stat& st, const StoredAttrs& stored, bool* cloud = nullptr);
// The same for the item at a host path, its lstat and stored attributes read.
uint32_t AttributesAt(const std::string& path, const struct stat& st, const StoredAttrs& stored,
                      bool* cloud = nullptr);
// The reparse tag a listing reports: the link tag for a symbolic link, the
// Cloud Files tag for a placeholder, 0 for anything else.
uint32_t ReparseTagOf(int fd, const struct stat& st);

// FILETIME ↔ nanoseconds since 1970.
int64_t FiletimeFromNs(int64_t ns);
int64_t NsFromFiletime(int64_t ft);
int64_t MtimeNs(const struct stat& st);
int64_t CtimeNs(const struct stat& st);
// The USN of a file: its ctime in nanoseconds plus the advance its attributes
// keep (0 for a link, which holds no attributes).
int64_t UsnFrom(const struct stat& st, const StoredAttrs& a);

// Sets the write time (nanoseconds since 1970), leaving the access time.
void SetMtime(int fd, int64_t ns);

// Adds [from, to) to ranges, merging.
void AddRange(std::vector<Range>& ranges, int64_t from, int64_t to);
bool Covered(const std::vector<Range>& ranges, int64_t from, int64_t to);

// Drops a file's content, keeping its size and write time (sparse).
base::Error Dehydrate(int fd);

}  // namespace velkor::winsim
