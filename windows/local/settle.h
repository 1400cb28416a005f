// The rule book: what the user did in the sync root. Settle takes what one
// detector pass saw on disk, what the index and the queue expect there, and the
// deletes and renames that Explorer's verdicts allowed, and returns the local
// changes in the order in which they must be queued. A pure function: it reads
// no file, index or clock and keeps nothing between calls; its answer does not
// depend on the order of the Seen and Known lists. Safe on any thread.
//
// Paths are relative to the sync root with "\" between names; two paths are the
// same place when their keys (names::FoldKey of the path trimmed of "\") are equal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::local {

// One item as a pass read it on disk.
struct Seen {
  std::string Rel;           // as spelled on disk
  bool Exists = false;       // false: the path was read and found empty
  bool Placeholder = false;  // a placeholder of this sync root
  bool InSync = false;
  bool Folder = false;
  std::string ID;            // the placeholder's entry id; empty for plain items
  int64_t Size = 0;
  int64_t WriteTime = 0;     // 100-ns ticks since 1601, as the file system reports it
  bool Steady = false;       // looked the same at the pass's previous look
  bool operator==(const Seen&) const = default;
};

// One entry as the index and the queue expect it.
struct Known {
  std::string ID;  // a server id or "#new:…"
  std::string Rel;
  bool Folder = false;
  int64_t Size = 0;
  int64_t WriteTime = 0;  // 0: none known
  bool Trashed = false;   // remembered as trashed here, not a live entry
  bool operator==(const Known&) const = default;
};

using NoticeKind = std::string;
inline constexpr std::string_view kNoticeDelete = "Delete";
inline constexpr std::string_view kNoticeRename = "Rename";

// A delete or rename that the verdicts allowed in Explorer.
struct Notice {
  NoticeKind Kind;
  std::string ID;
  std::string From;
  std::string To;  // after a rename; may lie outside the sync root
  bool Folder = false;
  bool operator==(const Notice&) const = default;
};

using ChangeKind = std::string;
inline constexpr std::string_view kRename = "Rename";        // same folder, new name (or case)
inline constexpr std::string_view kMove = "Move";            // another folder
inline constexpr std::string_view kEdit = "Edit";            // content or, TimeOnly, write time
inline constexpr std::string_view kDelete = "Delete";        // gone from the sync root
inline constexpr std::string_view kNewFile = "NewFile";      // to create; ID: an unclaimed placeholder's
inline constexpr std::string_view kNewFolder = "NewFolder";
inline constexpr std::string_view kRestored = "Restored";    // a plain file where a trashed entry was
inline constexpr std::string_view kHold = "Hold";            // not settled yet: nothing queued now
inline constexpr std::string_view kSkip = "Skip";            // needs nothing

// Why a change is held.
inline constexpr std::string_view kRenameBesideNew = "rename-beside-new";
inline constexpr std::string_view kRenameWithNewFile = "rename-with-new-file";
inline constexpr std::string_view kServiceName = "service-name";
inline constexpr std::string_view kCopyOfEdited = "copy-of-edited";

// One settled change.
struct Change {
  ChangeKind Kind;
  std::string ID;  // empty for a new plain item and for the Skip of an empty path
  // Rename, Move, Delete and the Hold of a live entry: where the entry is
  // expected now; the other kinds: where the item is on disk.
  std::string Rel;
  std::string To;  // Rename, Move: the new path; Hold: the other path involved
  bool TimeOnly = false;  // Edit: only the write time differs
  std::string Reason;     // Hold
  bool operator==(const Change&) const = default;
};

// The changes, in queueing order. known mixes live and trashed entries; a later
// notice about the same item or target replaces an earlier one. Never fails.
std::vector<Change> Settle(const std::vector<Seen>& seen, const std::vector<Known>& known,
                           const std::vector<Notice>& notices);
// The same for readings the caller is done with: they move into the changes
// rather than being copied (a burst's thousands).
std::vector<Change> Settle(std::vector<Seen>&& seen, const std::vector<Known>& known,
                           const std::vector<Notice>& notices);

// The building blocks, open for their tests.

// The path names no place inside the sync root: empty, rooted, with a drive or
// stream colon, "..", or beginning with "..\".
bool outside(std::string_view path);
// The key of everything before the last "\" (empty when there is none).
std::string parentKey(std::string_view path);
// The order of live entries: fewer "\" first, then key, then path, then id.
bool lessPath(std::string_view a, std::string_view aID, std::string_view b, std::string_view bID);

}  // namespace velkor::local
