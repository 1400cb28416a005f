// The local index: one SQLite database that holds the server tree as rows
// (items), a key-value table of state, the queue of a full walk and the versions
// of partial downloads; other components add tables of their own as named
// schema extensions. Every local name in it was made by one naming rule, recorded
// in the file.
//
// Thread-safety: any thread may call any operation. Writes happen one at a time
// for the whole process, under the index lock: a write transaction (Update) holds
// it from BEGIN to COMMIT, and each single-statement operation of Index holds it
// for its statement. Inside an Update function every read and write goes through
// the Tx; an Index operation called there by the same thread is refused with
// ErrInsideTx (waiting would never end). The Reader takes no lock: it reads on up
// to four read-only connections beside a write transaction and sees the last
// commit; so does a read view (View), one read transaction on such a connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/api/changes.h"
#include "core/api/entry.h"
#include "core/sqlite/sqlite.h"

namespace velkor::index {

inline const base::Error ErrInsideTx = base::Error::New("Указатель вызван изнутри своей транзакции");
inline const base::Error ErrIndexClosed = base::Error::New("Указатель закрыт");
inline const base::Error ErrTxDone = base::Error::New("транзакция указателя уже завершена");
inline const base::Error ErrNewerIndex =
    base::Error::New("Указатель создан более новой версией клиента");
inline const base::Error ErrNameRuleMismatch =
    base::Error::New("Указатель создан с другим правилом имён");
// A local row of that name key already sits in the folder; callers compare by identity.
inline const base::Error ErrNameTaken = base::Error::New("Имя в этой папке уже занято");

// The version of the shared schema this program writes.
inline constexpr int kSchemaVersion = 5;

// Content state of a row: only on the server, partly or wholly downloaded.
using ContentState = std::string;
inline constexpr std::string_view kContentCloud = "cloud";
inline constexpr std::string_view kContentPartial = "partial";
inline constexpr std::string_view kContentLocal = "local";

// The places that are not rows: trashed rows, and rows deleted here whose trash
// operation is still queued.
inline constexpr std::string_view kTrash = "#trash";
inline constexpr std::string_view kHidden = "#hidden";

// How server names become local names in this index. Fields left empty take the
// default rule "linux": names::LocalName, the name itself as key, names::ReservedInRoot.
struct NameRule {
  std::string Name;
  std::function<std::string(std::string_view)> Local;
  std::function<std::string(std::string_view)> Key;
  std::function<bool(std::string_view)> ReservedInRoot;
};

// A fresh local id: "#new:" and a random version-4 UUID in lower-case hex.
std::string NewLocalID();
// Whether id begins with "#new:": an item not yet created on the server.
bool IsLocal(std::string_view id);

// The Windows rule ("windows"): names::WindowsName, names::FoldKey and
// names::WindowsReservedInRoot, the rule of this client's index.
NameRule WindowsNameRule();

// One row as read.
struct Placed {
  api::Entry Entry;
  std::string LocalName;
  std::string Parent;      // "", a folder's id, "#trash" or "#hidden"
  ContentState Content;
  std::string ContentSHA;
  std::string SeenSHA;
  bool Pinned = false;
  base::Time LastOpen{};   // the zero time when never opened
  bool Held = false;
};

// The row's entry metadata version, local name and place in one hex SHA-256.
std::string MetadataVersion(const Placed& p);

// What one applied batch of server data did.
struct ChangesResult {
  std::vector<Placed> Updated;
  std::vector<std::string> Deleted;
  std::map<std::string, Placed> Before;
  bool FirstWalk = false;
  std::map<std::string, Placed> Superseded;
};

// One step of a full walk as read: a place still to be listed ("" the top, a
// folder's id, or "#trash") and the cursor of its next listing page ("" for its
// first page).
struct WalkStep {
  int64_t Position = 0;
  std::string Place;
  std::string Cursor;
};

class Index;
struct Options;
class checkpointer;
struct PreparedPage;

// A listing page made ready for Index::AcceptWalkPage by PrepareWalkPage: the
// work on its entries that needs no row of the index (their order, local names,
// name keys, tags and stored text). It points into the entries, which must
// outlive it.
class WalkPage {
 public:
  WalkPage();
  ~WalkPage();
  WalkPage(WalkPage&&) noexcept;
  WalkPage& operator=(WalkPage&&) noexcept;

 private:
  friend class Index;
  std::unique_ptr<PreparedPage> p_;
};

// A place's row as a walk down the tree needs it (Index::ChildNames).
struct ChildName {
  std::string ID, LocalName;
  bool Folder = false;
};

// A row as the table holds it, its entry still JSON text: the texts are the
// statement's and stay valid only until the next row is read.
struct StoredRow {
  std::string_view Entry, LocalName, Parent, Content, ContentSHA, SeenSHA;
  bool Pinned = false;
  int64_t LastOpenNs = 0;
  bool Held = false;
};

// The row as Tx::Children has it, its entry decoded; or into out, which a
// caller filling a list has in place already.
base::Result<Placed> DecodeRow(const StoredRow& r);
base::Error DecodeRow(const StoredRow& r, Placed& out);

// A row Tx::AddLocals inserts: what AddLocal is given. The views and the
// entry must outlive the call.
struct NewLocal {
  std::string_view Place, LocalName;
  const api::Entry* Entry = nullptr;
};
// How far a run of inserts went: the rows stored, in order, before the first
// one refused, and that refusal (empty when all went in).
struct Stored {
  size_t Count = 0;
  base::Error Err;
};

// One write transaction as handed to an Update function (or to an extension's
// migration). A copy kept after the function returned refuses with ErrTxDone.
class Tx {
 public:
  base::Result<sqlite::ExecResult> Exec(std::string_view sql, std::initializer_list<sqlite::Arg> args = {}) {
    return Exec(sql, sqlite::Args(args.begin(), args.size()));
  }
  base::Result<sqlite::ExecResult> Exec(std::string_view sql, sqlite::Args args);
  // The rows must be read before the function returns.
  base::Result<sqlite::Rows> Query(std::string_view sql, std::initializer_list<sqlite::Arg> args = {}) {
    return Query(sql, sqlite::Args(args.begin(), args.size()));
  }
  base::Result<sqlite::Rows> Query(std::string_view sql, sqlite::Args args);
  // The first row, already stepped to (sqlite::ErrNoRows when there is none).
  // After the transaction has ended it fails with the database layer's
  // sqlite::ErrTxEnded rather than ErrTxDone.
  base::Result<sqlite::Rows> QueryRow(std::string_view sql, std::initializer_list<sqlite::Arg> args = {}) {
    return QueryRow(sql, sqlite::Args(args.begin(), args.size()));
  }
  base::Result<sqlite::Rows> QueryRow(std::string_view sql, sqlite::Args args);

  base::Result<std::optional<index::Placed>> Placed(std::string_view id);
  // The row's place and local name, read without its entry; none without a row.
  base::Result<std::optional<std::pair<std::string, std::string>>> PlaceOf(std::string_view id);
  // Rows of a place ordered by local name (byte order).
  base::Result<std::vector<index::Placed>> Children(std::string_view parent);
  // The ids, names and kinds of a place's rows, as Index::ChildNames.
  base::Result<std::vector<ChildName>> ChildNames(std::string_view parent);
  // The rows of every place but the trash and the hidden, in the table's order
  // and undecoded: one pass over the table for a caller that reads the whole
  // tree (reading place by place looks each row up on its own) and keeps the
  // rows until it needs them whole; an error from fn ends the pass and is
  // returned.
  base::Error EachStoredRow(const std::function<base::Error(const StoredRow&)>& fn);
  // The row of the place whose name key equals the rule's key of name.
  base::Result<std::optional<index::Placed>> Lookup(std::string_view parent, std::string_view name);
  // Whether any row has the place, read without reading one.
  base::Result<bool> HasChildren(std::string_view parent);
  // The rows of those ids that exist.
  base::Result<std::map<std::string, index::Placed>> PlacedMany(std::span<const std::string> ids);
  // An empty version takes the entry's own; the state "cloud" always stores none.
  base::Error SetContent(std::string_view id, std::string_view state, std::string_view version);
  base::Error SetSeen(std::string_view id, std::string_view version);
  // SetContent(id, "local", version) and SetSeen(id, version) in one write: a
  // file sent from here is on disk in the version the server now has.
  base::Error SetLocalVersion(std::string_view id, std::string_view version);
  // Stores server entries as rows inside this transaction, in batch order, each
  // at its live place; returns the stored rows. An entry without an id, or with
  // an id of the index's own (a pseudo-place or a local id), fails the whole call.
  base::Result<std::vector<index::Placed>> Accept(std::span<const api::Entry> entries);

  // Local rows (local.cpp): items made or changed here before the service has
  // seen them. A refusal is decided before anything is written, so a caller
  // that handles it may go on with the transaction. Each marks the
  // transaction as recording local work (Durable).
  //
  // Inserts the held row of an item made here; the entry's id must be local.
  base::Result<index::Placed> PutLocal(std::string_view place, std::string_view localName,
                                       const api::Entry& e);
  // PutLocal for a caller that needs no row back: the entry just written is not
  // decoded again.
  base::Error AddLocal(std::string_view place, std::string_view localName, const api::Entry& e);
  // AddLocal of each row in turn, many rows to a statement. Stops at the first
  // row AddLocal would refuse, the rows before it stored, and tells it as
  // AddLocal would.
  Stored AddLocals(std::span<const NewLocal> rows);
  // Puts a row at a local place and name and marks it held (ErrNameTaken when a
  // sibling has that name key; a place inside the row itself is refused).
  base::Result<index::Placed> Hold(std::string_view id, std::string_view place, std::string_view localName);
  // Holds the row under "#hidden" with its own id as local name.
  base::Error Hide(std::string_view id);
  // Returns a held row to its server place and a free name there; name is the
  // local name as the user sees it (NFC). A row that is not held stays as it is,
  // and so does a row whose server place lies inside it (a folder moved into it
  // here that the server does not know of yet).
  base::Result<index::Placed> Release(std::string_view id, std::string_view name);
  // Release under the name the row has here, as the server would spell it
  // (names::ForServer of its local name), with one read of the row; none when
  // there is no row.
  base::Result<std::optional<index::Placed>> ReleaseAsNamed(std::string_view id);
  // The row of a local id becomes the row of the server's entry, merged with a
  // row the feed may already have stored under that id (whose children are
  // renumbered where they clash with the local row's), with the server's entry
  // stored as Accept stores it: a held row stays where the user put it, and
  // stays held; local content of another version is no longer current.
  base::Result<index::Placed> Rekey(std::string_view localID, const api::Entry& server);
  // Rekey, then ReleaseAsNamed of the row, as one call: where the release
  // leaves the row at its place and name, one write does both, and with a
  // (non-empty) localVersion that write also does SetLocalVersion of it;
  // *laid (when given) tells whether it did, so whether the row kept its
  // place and name.
  base::Result<index::Placed> RekeyReleased(std::string_view localID, const api::Entry& server,
                                            std::string_view localVersion = {}, bool* laid = nullptr);
  // Gives the row the next free numbered variant of its local name above the
  // number it carries.
  base::Result<index::Placed> Renumber(std::string_view id);
  // The name Renumber would give an item called localName at place that has no
  // row yet; a candidate alsoTaken reports (in use outside the index, such as
  // on disk) is passed over as well.
  base::Result<std::string> NumberedName(std::string_view place, std::string_view localName, bool folder,
                                         const std::function<bool(std::string_view)>& alsoTaken = {});
  // Deletes the row and everything below it with their partial-download
  // records; returns their ids, the row's own first. The queue's tables are the
  // caller's to clean.
  base::Result<std::vector<std::string>> Forget(std::string_view id);
  // The row and everything below it, by depth and then local name (byte order);
  // empty for a missing id.
  base::Result<std::vector<index::Placed>> Subtree(std::string_view id);
  // Subtree of each id that has a row, in one query.
  base::Result<std::map<std::string, std::vector<index::Placed>>> SubtreeMany(
      std::span<const std::string> ids);

  // Marks the transaction as recording local work (a queued operation, a local
  // row, a stamp, an unsent mark): nothing would restore it after a power
  // failure, so its commit is synced to disk. Server-row transactions keep the
  // index's faster commits, which the next walk or feed read can redo.
  void Durable();
  // Leaves the commit without a sync of its own even where it records local
  // work: it reaches the disk with the next synced commit, as the log is
  // written in order, and a power failure before that loses it whole. For a
  // caller that holds back every effect of it outside the index until
  // Index::Synced has moved past the count read after the commit.
  void Unsynced();

  // Where the index stands as this transaction reads it: equal marks, of write
  // transactions or read views, read the same rows. It moves with every commit
  // that changes rows: this process's own, and another connection's once a
  // write transaction has asked for its mark since. None where that cannot be
  // told: a write transaction that has changed rows itself, a view that began
  // while a commit was under way.
  std::optional<std::pair<int64_t, int64_t>> Mark();

  // For the index's own operations: runs an applying step inside this transaction.
  base::Result<ChangesResult> change(
      const std::function<base::Result<ChangesResult>(sqlite::Conn&)>& apply);

  // For the index's own operations: the statement runner while the transaction
  // is open, and the naming rule.
  base::Result<sqlite::Conn*> runner() const;
  const NameRule& rule() const;

 private:
  friend struct TxAccess;
  struct State;
  base::Result<index::Placed> rekey(std::string_view localID, const api::Entry& server, bool release,
                                    std::string_view localVersion = {}, bool* laid = nullptr);
  base::Result<std::string> insertLocal(std::string_view place, std::string_view localName, const api::Entry& e);
  explicit Tx(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// One schema step of an extension.
using Migration = std::function<base::Error(Tx&)>;
// A migration that runs the statements in order, stopping at the first failure.
Migration SQL(std::vector<std::string> statements);

// The options of Open, filled by the option functions.
struct Options {
  struct Extension {
    std::string name;
    std::vector<Migration> migrations;
  };
  NameRule rule;
  std::vector<Extension> exts;
  base::Error err;  // the first option failure
  void fail(base::Error e) {
    if (!err) err = std::move(e);
  }
};
using Option = std::function<void(Options&)>;
Option WithNameRule(NameRule rule);
// Registers an extension: a name of a–z, 0–9 and _, given once, with its
// migrations in order (their number is the extension's version).
Option WithSchema(std::string name, std::vector<Migration> migrations);

// Reads rows without the index lock, on read-only connections. A copy stays
// safe after the index is closed or gone: it then fails with sqlite::ErrClosed.
class Reader {
 public:
  Reader() = default;
  base::Result<std::optional<index::Placed>> Placed(std::string_view id) const;
  // As Children of Index.
  base::Result<std::vector<index::Placed>> Children(std::string_view parent) const;
  // As Lookup of Tx: the row of the place whose name key is the rule's key of name.
  base::Result<std::optional<index::Placed>> Lookup(std::string_view parent, std::string_view name) const;
  // The read-only pool, for components that read the same file.
  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }

 private:
  friend base::Result<std::unique_ptr<Index>> Open(std::string_view, std::vector<Option>);
  std::shared_ptr<sqlite::Pool> pool_;
  std::shared_ptr<const NameRule> rule_;
};

class Index {
 public:
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Runs fn in one write transaction: committed when fn returns no failure,
  // rolled back when it fails or throws (the exception then goes on to the caller).
  // A transaction marked Durable is synced to disk after its commit; a failed
  // sync is returned although the work has committed.
  base::Error Update(const std::function<base::Error(Tx&)>& fn);
  // Runs fn in one read transaction on a reader connection, without the index
  // lock: it sees the last commit as of its start and nothing after, and its
  // writes fail. For a run of reads that would hold the lock from the writers
  // for long; may be called inside an Update (it does not see that one's rows).
  base::Error View(const std::function<base::Error(Tx&)>& fn);
  // How many commits have been synced to disk so far; every commit made
  // before one of them is on disk with it.
  int64_t Synced() const { return synced_.load(); }

  base::Result<std::optional<index::Placed>> Placed(std::string_view id);
  base::Result<std::vector<index::Placed>> Children(std::string_view parent);
  // A place's rows as a walk down the tree needs them, ordered by local name
  // (byte order): no entry is decoded, where a whole tree's would cost more
  // than reading its rows.
  using Child = ChildName;
  base::Result<std::vector<Child>> ChildNames(std::string_view parent);
  // The value of a state key; empty when missing.
  base::Result<std::string> State(std::string_view key);
  // Writes a state key; an empty value deletes it.
  base::Error SetState(std::string_view key, std::string_view value);
  base::Result<bool> WalkCompleted();
  base::Error SetContent(std::string_view id, std::string_view state, std::string_view version);
  // Records the service's tag key and tags every server row that has no tag yet.
  base::Error SetTagKey(std::string_view key);
  base::Result<bool> Empty();
  base::Result<std::string> PartialVersion(std::string_view id);
  base::Error SetPartialVersion(std::string_view id, std::string_view version);
  // The files under pinned rows (not in the trash); with needingContent only
  // those whose content is not local but that have a server version.
  base::Result<std::vector<index::Placed>> PinnedFiles(bool needingContent);
  // A failed probe counts as yes.
  bool AnyPinned();

  // Storing server data, each in one write transaction that leaves nothing behind
  // when it fails. A held row keeps its local place and name; a row whose server
  // version differs from its local content goes back to "cloud"; local names that
  // would clash are numbered, earlier entries (by creation time, then id) first.
  //
  // A listing page: every entry at its live place (the top for a received root).
  base::Result<ChangesResult> AcceptChanges(std::span<const api::Entry> entries);
  // A change-feed page: removes the rows of the gone tags with everything below
  // them (held rows whose server place survives are released to it instead),
  // stores the changed entries (trashed ones under "#trash" or their trashed
  // folder), and queues walk steps for folders whose contents the page does not
  // carry. The page's cursor is the caller's to store.
  base::Result<ChangesResult> Apply(const api::ChangesPage& page);
  // The whole trash listing: each entry under its trashed folder when that folder
  // is in the listing or already a trashed folder of the index, else "#trash".
  base::Result<ChangesResult> AcceptTrashChanges(std::span<const api::Entry> entries);

  // The full walk. Its steps are rows of the table walk, taken in the order of
  // stage (folders, then the trash) and position; its progress lives in state keys.
  //
  // Raises the walk generation, marks the walk open and replaces the steps with
  // the top listing and the trash, in one transaction.
  base::Error BeginWalk();
  // The first step; none when no step is left.
  base::Result<std::optional<WalkStep>> WalkHead();
  // The first step whose position is not among those in flight, as last
  // committed (read without the index lock).
  base::Result<std::optional<WalkStep>> WalkNext(std::span<const int64_t> inFlight);
  // Moves a step to its next page (or ends it when next is empty) and queues a
  // step for each folder that has none yet, in one transaction.
  base::Error AdvanceWalk(const WalkStep& step, std::string_view next,
                          std::span<const std::string> folders);
  // A listing page of a step stored (AcceptChanges) and the step advanced past
  // it with the page's folders (AdvanceWalk), in one transaction: a page's rows
  // never commit without its advance, and an interrupted walk never lists a
  // stored page again.
  base::Result<ChangesResult> AcceptWalkPage(std::span<const api::Entry> entries, const WalkStep& step,
                                             std::string_view next);
  // The same with the page made ready beforehand. PrepareWalkPage takes no lock
  // (it reads the tag key on the reader), so a walk's workers prepare their
  // pages side by side and hold the index lock for the storing alone.
  WalkPage PrepareWalkPage(std::span<const api::Entry> entries) const;
  base::Result<ChangesResult> AcceptWalkPage(const WalkPage& page, const WalkStep& step, std::string_view next);
  // Several prepared pages, each stored and its step advanced as AcceptWalkPage
  // does, in order and in one transaction (one commit for them all; a crash
  // keeps all or none of them, so each page's rows still go with its advance).
  // One result a page, in order.
  struct WalkPageStore {
    const WalkPage* Page = nullptr;
    WalkStep Step;
    std::string Next;
  };
  base::Result<std::vector<ChangesResult>> AcceptWalkPages(std::span<const WalkPageStore> pages);
  // Removes the server rows the walk did not see with the local and held rows
  // inside them (held rows the walk saw return to their server place when it
  // survives), and closes the walk, in one transaction.
  base::Result<ChangesResult> FinishWalkChanges();
  // Received roots at the top that the current walk has not stored (none before
  // the second walk).
  base::Result<std::vector<std::string>> UnseenReceivedRoots();
  // Removes those of ids that are still unseen received roots, with their
  // subtrees, in one transaction.
  base::Result<ChangesResult> SweepReceivedRootsChanges(std::span<const std::string> ids);
  base::Result<bool> WalkOpen();
  // The change-feed cursor; empty until the feed has been started.
  base::Result<std::string> FeedCursor();
  // An empty cursor deletes it.
  base::Error SetFeedCursor(std::string_view cursor);

  index::Reader Reader() const { return reader_; }

  // Gives back the page caches of the connections that no read or transaction
  // holds now; never waits for one.
  void ReleaseMemory();

  // Closes the index: every later operation fails with ErrIndexClosed. Waits
  // for reads on the reader pool and for a running transaction to end first.
  base::Error Close();

  // For the applying operations of the index: runs apply in one write transaction.
  base::Result<ChangesResult> changes(
      const std::function<base::Result<ChangesResult>(sqlite::Conn&)>& apply);

 private:
  friend base::Result<std::unique_ptr<Index>> Open(std::string_view, std::vector<Option>);
  Index() = default;

  // The index lock, held until the guard ends; a statement lock counts as a
  // commit under way for the views until then (a transaction counts from its
  // COMMIT, when it changed rows).
  class Held {
   public:
    Held(Index* x, std::unique_lock<std::mutex> lk) : x_(x), lk_(std::move(lk)) {}
    Held(Held&& o) noexcept : x_(std::exchange(o.x_, nullptr)), lk_(std::move(o.lk_)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    Index* x_;
    std::unique_lock<std::mutex> lk_;
  };
  base::Result<Held> lock(bool statement = true);
  // Before a COMMIT: a transaction that changed rows is under way for the views.
  void committing();
  friend class Tx;
  bool insideTx();
  void enterTx();
  void leaveTx();
  // When durable points to true once fn has run, the commit is synced to disk.
  base::Error transaction(const std::function<base::Error(sqlite::Conn&)>& fn,
                          const bool* durable = nullptr);
  base::Result<bool> none(std::string_view sql);

  std::mutex mu_;
  std::unique_ptr<sqlite::Conn> db_;
  std::unique_ptr<checkpointer> ckpt_;  // folds the writer's log back, beside it
  std::shared_ptr<const NameRule> rule_;
  std::mutex txMu_;
  int txDepth_ = 0;
  std::thread::id txG_;
  index::Reader reader_;
  std::atomic<bool> closed_ = false;
  std::atomic<int64_t> synced_ = 0;
  // The marks: commits that changed rows begun and ended (equal while none is
  // under way), and other connections' commits noticed; with, under mu_, the
  // writer's count of changed rows and its data version when last looked at.
  std::atomic<int64_t> begun_ = 0, ended_ = 0, others_ = 0;
  int64_t totalSeen_ = 0;
  int64_t versionSeen_ = -1;
};

// Opens (creating when missing) and migrates the index at path. A file written
// by a newer client fails with ErrNewerIndex, one written under another naming
// rule with ErrNameRuleMismatch (the caller deletes and rebuilds it).
base::Result<std::unique_ptr<Index>> Open(std::string_view path, std::vector<Option> opts = {});

}  // namespace velkor::index
