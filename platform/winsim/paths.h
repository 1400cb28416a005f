// Windows paths on the mapped folders: parsing of the drive, UNC, long
// (`\\?\`, `\\?\UNC\`), rooted and relative forms; case-insensitive resolution
// that keeps the stored case; Windows name rules. A path never resolves outside
// the mapped folders: ".." above the top, a separator inside a name or a link
// pointing out is refused with the Windows error.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkor::winsim {

// Where a Windows path leads on this machine.
struct Location {
  std::u16string volume;           // "C:" or "\\server\share"
  std::string root;                // the mapped folder (real path)
  std::vector<std::string> parts;  // names below the root: stored case, the last as given when missing
  bool exists = false;             // the last name exists (always true for the root)
  std::string given;               // the last name as the caller wrote it
  // The last name's lstat as the walk found it (known = it was taken), so a
  // caller need not walk the path once more to learn what kind of item it is.
  bool statKnown = false;
  bool plain = false;              // no link on the way nor at the end: Host() is a real path
  struct stat st {};
  // The folder holding the last name (device, inode) when the walk took its
  // stat there; 0 when not.
  dev_t parentDev = 0;
  ino_t parentIno = 0;

  std::string Host() const;        // root + "/" + parts
  std::string ParentHost() const;  // the folder holding the last name
  std::u16string Win() const;      // "C:\Users\test" in stored case
  std::u16string VolumeRelative() const;  // "\Users\test"
  std::string Name() const { return parts.empty() ? std::string() : parts.back(); }
};

// Resolves path. Missing last name: exists = false. Errors (winapi::Errno):
// 3 when a folder on the way is missing, 123 for a name Windows rejects, 53 for
// an unmapped drive or share, 5 when a link leads outside the mapped folders.
// followLast: a link as the last name is followed (and must stay inside).
base::Result<Location> Resolve(std::u16string_view path, bool followLast = true);
// Resolve for a name most likely missing (a move's target), the last link not
// followed: the same answer, its stat mostly not taken (statKnown false).
base::Result<Location> ResolveTarget(std::u16string_view path);
// Resolve for an open of an item most likely there: when the path stands as
// given with no link on it (the last name included, whatever followLast), the
// item is opened with openFlags in the same kernel walk and *fd holds it (st
// its fstat); else *fd is -1 and the answer is Resolve's.
base::Result<Location> ResolveOpen(std::u16string_view path, bool followLast, int openFlags, int* fd);

// The Windows location of a host path inside a mapped folder (the current path
// of an open file); an error when it lies outside every mapped folder. exists
// is true without a look at the disk.
base::Result<Location> LocateHost(const std::string& hostPath);
// Only the volume and mapped folder LocateHost would find, without splitting
// the rest into names: false when the path lies outside every mapped folder.
bool LocateHostVolume(const std::string& hostPath, std::u16string* volume, std::string* root);

// The case-insensitive key of a name: the simple upper-case mapping of each
// UTF-16 unit.
std::u16string FoldKey(std::string_view name);
// The same of a name already in UTF-16, as a listing has it.
std::u16string FoldKey(std::u16string_view wide);

// 0 when name is a valid Windows file name, else ERROR_INVALID_NAME.
uint32_t CheckName(std::u16string_view name);

// True when path is root itself or lies below it (host paths, compared as text).
bool Within(const std::string& path, const std::string& root);

// The real path of a host path, links and dots resolved; empty when it has none.
std::string RealPath(const std::string& host);

// The entry of folder `dir` (a host path) whose name folds like `name`: the exact
// name when present, else the first match in byte order; empty when none.
// A name missing under the case given reads the folder once; later looks are
// answered from its names kept case-folded and watched (exact, whoever changes
// the folder). ForgetFolderNames lets them all go.
std::string FindEntry(const std::string& dir, std::string_view name);
void ForgetFolderNames();

// The substitute's own move of from (a host path) to toHost, a host path in
// the folder holding the place `to` resolved: rename(2) when replacing, else
// renameat2 without replacing; 0, or -1 with errno. The kept names of that
// folder learn that this move exchanged nothing.
int RenameOwn(const std::string& from, const Location& to, const std::string& toHost, bool replace);

}  // namespace velkor::winsim
