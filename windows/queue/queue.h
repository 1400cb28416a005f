// The queue of local operations that still have to reach the service (new
// files and folders, new content, renames and moves, trash and restore), kept in
// tables of the index database beside the index's own ("windows_…").
//
// The queue owns no task, lock or connection: every operation here runs inside
// a write transaction of the index that the caller opened (index::Tx), so an
// operation's queue rows and the index rows it changes commit or roll back
// together. Every write marks the transaction durable: queued local work is
// synced to disk at commit. The read-only status connection is reader.h; what
// the queue knows of an entry is known.h; the side tables are side.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/api/entry.h"
#include "core/index/index.h"

namespace velkor::queue {

// The operation's row is gone; wrapped as "операции нет в очереди: <seq>".
inline const base::Error ErrNotQueued = base::Error::New("операции нет в очереди");

// What an operation asks of the service; compared as exact texts. A stored kind
// the program does not know reads back as it is (the sender defers it).
using Kind = std::string;
inline const Kind KindCreateFile = "CreateFile";      // a new file from the local file
inline const Kind KindCreateFolder = "CreateFolder";  // a new folder
inline const Kind KindEdit = "Edit";                  // new content of a server file
inline const Kind KindRename = "Rename";              // another name in the same folder
inline const Kind KindMove = "Move";                  // another folder under the same name
inline const Kind KindRelocate = "Relocate";          // another folder and another name
inline const Kind KindTrash = "Trash";                // the entry and its subtree to the trash
inline const Kind KindRestore = "Restore";            // back from the server's trash

bool IsCreate(std::string_view k);        // CreateFile, CreateFolder
bool IsPlace(std::string_view k);         // Rename, Move, Relocate
bool CarriesContent(std::string_view k);  // CreateFile, Edit
bool CarriesPlace(std::string_view k);    // the creates, the place kinds and Restore

inline constexpr std::string_view StateReady = "ready";
inline constexpr std::string_view StateWaiting = "waiting";

// The version of no known content: 64 zeros.
inline const std::string NoVersion(64, '0');

// One queued operation (a row of windows_ops).
struct Op {
  int64_t Seq = 0;        // the order of enqueueing, never reused
  queue::Kind Kind;
  std::string ID;         // the entry: a server id, or a local id until it is created
  std::string Parent;     // the folder the entry is to stand in ("" the top)
  std::string Name;       // the local name it is to have there
  std::string Rel;        // its path relative to the sync root, with backslashes
  std::string FromParent; // place changes and trash: where the server still has it
  std::string FromName;
  std::string BaseSHA;    // the version the change is based on
  std::string CopyOf;     // a create made from a server entry: that entry's id
  int64_t Size = 0;       // the file when enqueued or last merged
  int64_t WriteTime = 0;  // file-system ticks (100 ns since 1601)
  int64_t USN = 0;
  std::string State;      // "ready" or "waiting"
  int Attempts = 0;       // times deferred
  base::Time NextAt{};    // not due before; the zero time is due at once
  std::string Words;      // why it waits, in the user's language
  bool Taken = false;     // the sender works on it
  bool Cancelled = false; // its purpose went away while it was taken (1 or 2)
  bool Again = false;     // taken before, not stored: set by Next and Take
  std::string Aside;      // the temporary server name of a swap of names
};

// A member of a trashed folder's subtree, below the folder itself.
struct TrashPart {
  std::string ID;
  bool Folder = false;
  std::string Base;  // a file's version the trash is based on; "" for a folder
};

// The index option that registers the queue's tables (extension "windows").
index::Option Schema();

// The entry's operations in seq order.
base::Result<std::vector<Op>> Of(index::Tx& tx, std::string_view id);
// Every operation in seq order.
base::Result<std::vector<Op>> Ops(index::Tx& tx);
// One operation; ErrNotQueued (wrapped with the seq) when its row is gone.
base::Result<Op> Get(index::Tx& tx, int64_t seq);
// The members recorded for a Trash, by id.
base::Result<std::vector<TrashPart>> TrashParts(index::Tx& tx, int64_t seq);

// The relative path of an entry from index rows: local names joined with
// backslashes from the top down ("" for the top itself). None (no failure) when a
// row is missing, an ancestor is "#hidden" or "#trash", or the walk is too long.
using LookupFn = std::function<base::Result<std::optional<index::Placed>>(std::string_view id)>;
base::Result<std::optional<std::string>> LocalPathBy(const LookupFn& lookup, std::string_view id);
base::Result<std::optional<std::string>> LocalPath(index::Tx& tx, std::string_view id);

}  // namespace velkor::queue
