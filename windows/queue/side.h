// The queue's side tables: the resumable state of uploads, the disk stamps and
// versions of files, the trash memory (30 days), the files that wait to become
// placeholders, and the marks of files moved to the folder of unsent files.
//
// Like the rest of the queue every operation runs inside the caller's index
// transaction; writes mark it durable. Lookups that find no row are no failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/index/index.h"
#include "core/sqlite/sqlite.h"
#include "windows/queue/queue.h"

namespace velkor::queue {

// The trash memory and its look-ups reach back this far.
inline constexpr std::chrono::seconds TrashMemory{2'592'000};  // 30 days

// The saved state of a chunked upload of one operation.
struct Upload {
  int64_t Op = 0;
  std::string UploadID;
  std::string Node;
  int NextPart = 0;
  int64_t Size = 0;
  int64_t WriteTime = 0;
  int64_t USN = 0;
  std::string HashState;  // the sender's saved SHA-256 state, bytes
  std::string SHA256;
};

// A file's state on disk as last recorded.
struct Stamp {
  int64_t Size = 0;
  int64_t WriteTime = 0;
  int64_t USN = 0;
  std::string SHA;
  // Two stamps with equal keys describe the same state of the file.
  std::tuple<int64_t, int64_t, int64_t> Key() const { return {Size, WriteTime, USN}; }
  bool operator==(const Stamp&) const = default;
};

// An entry this client trashed, remembered by place and content.
struct Trashed {
  std::string ID;
  std::string Rel;
  std::string SHA256;
  base::Time At{};
};

// A plain file or folder of the sync root that waits to become a placeholder.
struct Conversion {
  std::string ID;
  bool Folder = false;
  int64_t Size = 0;
  int64_t WriteTime = 0;
  int64_t USN = 0;
  base::Time At{};
};

// The mark of a file moved to the folder of unsent files, per entry and owner
// ("mirror" or "sender").
struct Unsent {
  std::string ID;
  std::string Rel;
  std::string Owner;
  std::string Reason;
  base::Time Since{};
  int64_t Size = 0;
  int64_t WriteTime = 0;
  // Where the file goes in the unsent folder, saved before it is moved there;
  // empty until then.
  std::string Dst;
};


// The place key of a relative path: the fold key without leading and trailing backslashes.
std::string RelKey(std::string_view rel);

// Uploads.
base::Error SetUpload(index::Tx& tx, const Upload& u, Sync sync = Sync::Now);
base::Result<std::optional<Upload>> UploadOf(index::Tx& tx, int64_t op);
base::Error ClearUpload(index::Tx& tx, int64_t op);

// Stamps and disk versions. An entry has at most one row: a keyed stamp, or a
// bare disk version (size, write time and USN 0). StampOf sees only stamps;
// DiskVersion reads the version of either.
base::Result<std::optional<Stamp>> StampOf(index::Tx& tx, std::string_view id);
// StampOf for many entries in one query: the stamps found, by id.
base::Result<std::map<std::string, Stamp>> StampsOf(index::Tx& tx, std::span<const std::string> ids);
// An empty SHA keeps the version already recorded.
base::Error SetStamp(index::Tx& tx, std::string_view id, const Stamp& s, Sync sync = Sync::Now);
base::Error ClearStamp(index::Tx& tx, std::string_view id);
base::Result<std::optional<std::string>> DiskVersion(index::Tx& tx, std::string_view id);
// Records only the version written to disk: a stamp stops being one.
base::Error SetDiskVersion(index::Tx& tx, std::string_view id, std::string_view sha);
// SetDiskVersion, or NoteLaid where the version is empty, for each entry, in
// the order given.
base::Error SetLaid(index::Tx& tx, const std::map<std::string, std::string>& versions);
// Gives a file row without a seen version the disk version, or 64 zeros.
base::Error KeepSeen(index::Tx& tx, std::string_view id);
// Notes that a placeholder was laid for an entry that has no version to record
// (a folder, a file the server gave no version): a bare row without a version,
// left as it is when the entry already has one.
base::Error NoteLaid(index::Tx& tx, std::string_view id);
// The entries with a row of either kind: each had its placeholder on disk.
base::Result<std::set<std::string>> LaidIDs(index::Tx& tx);

// Where the disk still has entries the server moved: the place a row had
// before the transaction that moved it for the server, kept (recorded by the
// schema, the first place only) until the mirror says the disk followed.
struct DiskPlace {
  std::string Parent;
  std::string Name;  // the row's local name there
};
base::Result<std::map<std::string, DiskPlace>> DiskPlaces(index::Tx& tx);
base::Error ClearDiskPlaces(index::Tx& tx, std::span<const std::string> ids);

// Trash memory.
base::Error RememberTrashed(index::Tx& tx, std::string_view id, std::string_view rel, std::string_view sha,
                            base::Time at);
// The newest entry trashed at that place with that content within 30 days.
base::Result<std::optional<std::string>> TrashedAt(index::Tx& tx, std::string_view rel, std::string_view sha,
                                                   base::Time now);
base::Result<std::vector<Trashed>> TrashedList(index::Tx& tx, base::Time now);
base::Error ForgetTrashed(index::Tx& tx, std::string_view id);
// Drops the trash memory older than 30 days and the trash-part and upload rows
// whose operation is gone.
base::Error Prune(index::Tx& tx, base::Time now);
// Forgets an entry the server trashed with its folder (its index rows and queue
// rows), remembering it when rel and sha are given.
base::Error TrashedInside(index::Tx& tx, std::string_view id, std::string_view rel, std::string_view sha,
                          base::Time at);

// Conversions.
base::Error SetConversion(index::Tx& tx, const Conversion& c);
base::Result<std::vector<Conversion>> Conversions(index::Tx& tx);
base::Error ClearConversion(index::Tx& tx, std::string_view id, Sync sync = Sync::Now);

// Unsent marks. A mark set again keeps its first Since, and its saved
// destination unless it brings one.
base::Error SetUnsent(index::Tx& tx, const Unsent& u);
base::Error ClearUnsent(index::Tx& tx, std::string_view id, std::string_view owner);
// Saves the destination of the marked file's move ("" forgets it); a missing mark is left missing.
base::Error SetUnsentDst(index::Tx& tx, std::string_view id, std::string_view owner, std::string_view dst);
// Every mark by Since, id, owner.
base::Result<std::vector<Unsent>> Unsents(index::Tx& tx);

// Runs a query on some connection (a transaction or the status reader).
using QueryFn = std::function<base::Result<sqlite::Rows>(std::string_view sql)>;
base::Result<std::vector<Unsent>> unsentsBy(const QueryFn& query);

}  // namespace velkor::queue
