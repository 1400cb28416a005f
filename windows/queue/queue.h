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
#include <map>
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
// Of for many entries in one query: each entry with operations, its own in seq order.
base::Result<std::map<std::string, std::vector<Op>>> OfMany(index::Tx& tx, std::span<const std::string> ids);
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

// --- Enqueueing (enqueue.cpp) ---

// Adds a local change, merged with the operations already queued for the entry,
// and keeps the entry's index row in step (held while work is queued, hidden
// under "#hidden" by a trash, released when its last operation goes). Returns
// the operation as stored after merging, or the zero Op (Seq 0) when the change
// left nothing to send. A taken name fails with index::ErrNameTaken; a kind the
// queue does not know with "неизвестный вид операции …".
base::Result<Op> Enqueue(index::Tx& tx, Op op);
// Enqueue of each operation in turn, the same rows as one call after another,
// with the creations among them written many rows to a statement (a burst of
// new files is thousands). Stops at the first operation that fails, the ones
// before it enqueued, each of those become what Enqueue returned for it; gives
// how many, and the failure. A failure that is no refusal leaves the
// transaction to be rolled back, as one of Enqueue's does.
struct Enqueued {
  size_t Count = 0;
  base::Error Err;
};
Enqueued EnqueueAll(index::Tx& tx, std::span<Op> ops);
// The base version of a new Edit: the seen version, else the disk version,
// else 64 zeros.
std::string EditBase(std::string_view seen, std::string_view disk);

// --- Readiness, taking and completion (take.cpp) ---

// Whether a write must reach the disk with its own commit. Local work is
// synced at commit (Now). Bookkeeping whose loss only makes a step run again
// (the progress of an upload before its last part, the end of a placeholder
// conversion, the take of a file whose upload state is synced before its last
// part, or was synced ahead without a node) may be committed without a sync of its own (Later): the log is
// written in order, so it reaches the disk with the next synced commit, and a
// power failure before that leaves the state before it.
enum class Sync { Now, Later };

// The operation that frees a name, and whether it is ready now.
struct Freed {
  queue::Op Op;
  bool Ready = false;
};

// The first operation ready now, marked taken with a snapshot of its place and
// file; Again tells that it had been taken before. None when nothing is ready.
// The take of an operation carrying a file's content, not cancelled, is
// written with contentTake; every other take is synced.
base::Result<std::optional<Op>> Next(index::Tx& tx, base::Time now, Sync contentTake = Sync::Now);
// Next with a content take of Later, when the first operation ready now
// carries content and is not cancelled; none, and nothing marked, when it is
// of another kind (whose take is synced) or nothing is ready.
base::Result<std::optional<Op>> NextContent(index::Tx& tx, base::Time now);
// Whether another operation carrying content than seq, neither taken nor
// cancelled, is due by now: a file the sender is to send next.
base::Result<bool> ContentDue(index::Tx& tx, int64_t seq, base::Time now);
// The files Next would offer after the ones taken now, in its order: up to
// limit operations carrying content, ready now, neither taken nor cancelled,
// without an upload state. The sender writes their upload states ahead, many
// in one synced commit.
base::Result<std::vector<Op>> Upcoming(index::Tx& tx, base::Time now, size_t limit);
// Marks a chosen operation taken as Next does, ready or not.
base::Result<Op> Take(index::Tx& tx, int64_t seq);
// The first queued trash or place change that takes an entry away from the
// name in the folder.
base::Result<std::optional<Freed>> FreedBy(index::Tx& tx, std::string_view parent, std::string_view name,
                                           base::Time now);
// Records that the service carried out the operation, with its answer (none
// for a Trash): created entries take the server's id, the answer is stored,
// and what changed in flight is queued again.
base::Error Done(index::Tx& tx, int64_t seq, const std::optional<api::Entry>& entry);
// Done for the operation as Get read it in the same transaction.
base::Error Done(index::Tx& tx, const Op& op, const std::optional<api::Entry>& entry);
// Done of a sent file whose disk holds localVersion (non-empty): where a
// create's row is rekeyed and released where it stands, the same write marks
// it so (index::Tx::SetLocalVersion), and *local says it did (the row kept its
// place and name); elsewhere *local is false and the row is left as Done
// leaves it.
base::Error Done(index::Tx& tx, const Op& op, const std::optional<api::Entry>& entry, std::string_view localVersion,
                 bool* local);
// The base of the entry's Trash operations and recorded trash parts.
base::Error SetTrashBase(index::Tx& tx, std::string_view id, std::string_view version);

// --- Deferring and dropping (defer.cpp) ---

// Not due before at, with the reason shown to the user; taken cleared.
base::Error Defer(index::Tx& tx, int64_t seq, base::Time at, std::string_view words);
// Makes every waiting operation due at once, except those listed.
base::Error Hurry(index::Tx& tx, std::span<const int64_t> except);
// Makes a waiting operation due at once; false for one that is not waiting.
base::Result<bool> Ready(index::Tx& tx, int64_t seq);
// The earliest due time after now, if any.
base::Result<std::optional<base::Time>> Due(index::Tx& tx, base::Time now);
base::Error SetName(index::Tx& tx, int64_t seq, std::string_view name, std::string_view rel);
base::Error SetWords(index::Tx& tx, int64_t seq, std::string_view words);
base::Error SetAside(index::Tx& tx, int64_t seq, std::string_view name);
base::Error SetKey(index::Tx& tx, int64_t seq, int64_t size, int64_t writeTime, int64_t usn);
// Removes the operation and puts the index rows it held right: a new entry
// leaves the index (server entries moved into it go back first); a server
// entry returns to its server place once nothing else is queued for it.
base::Error Drop(index::Tx& tx, int64_t seq);
// Drops every operation of the entry; a taken one is marked to be dropped when it ends.
base::Error DropEntryRows(index::Tx& tx, std::string_view id);
// Gives back every server entry the user moved into a new folder.
base::Error ReleaseInside(index::Tx& tx, std::string_view id);

}  // namespace velkor::queue
