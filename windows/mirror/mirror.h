// The mirror keeps the sync root equal to the index. It holds in memory a tree
// of the entries it has placed on disk (one Node per placeholder), the per-file
// facts others ask for without waiting (placed size and version), the disk steps
// that failed and are retried later (marks, pins), and the callbacks through
// which it reaches the rest of the engine. It has no task of its own: its
// operations run on their callers' tasks (only its requests that the detector
// look at a file run on tasks it starts and waits for when it goes).
//
// Before it replaces, removes or moves away a file it placed, it judges whether
// the file holds work of the user the server does not have yet (local.cpp);
// such a file is left, or, when the server deleted its entry, moved into the
// unsent folder under a mark that a later reconciliation follows (unsent.cpp).
//
// Locks: mu_ first; inside it sizeMu_, the expectations' lock or the index's
// transaction lock. sizeMu_ and the expectations' lock are leaves. foreignMu_ is
// never held together with mu_. Public operations take the lock they name and
// hold it to their end; the internal steps below (paths, tree, disk) expect the
// caller to hold mu_ (Lock()).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/entry.h"
#include "core/index/index.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/expect.h"
#include "windows/queue/known.h"
#include "windows/queue/side.h"
#include "windows/watch/watch.h"

namespace velkor::mirror {

// A placed server version, as compact as a tree of a hundred thousand files
// wants it: lower-case hex SHA-256 (what the service gives) is held as its 32
// bytes, any other text as it is; empty when none.
class Version {
 public:
  Version() = default;
  Version(std::string_view v) { set(v); }  // NOLINT: stands for the text it holds
  Version(const std::string& v) { set(v); }  // NOLINT
  Version(const char* v) { set(v); }         // NOLINT
  Version(const Version& o) { *this = o; }
  Version& operator=(const Version& o) {
    if (this != &o) {
      drop();
      kind_ = o.kind_;
      if (kind_ == Kind::Text) {
        text_ = new std::string(*o.text_);
      } else {
        bytes_ = o.bytes_;
      }
    }
    return *this;
  }
  ~Version() { drop(); }
  Version& operator=(std::string_view v) {
    set(v);
    return *this;
  }
  Version& operator=(const std::string& v) { return *this = std::string_view(v); }
  Version& operator=(const char* v) { return *this = std::string_view(v); }
  bool empty() const { return kind_ == Kind::None; }
  void clear() { set({}); }
  std::string str() const {
    if (kind_ == Kind::Text) return *text_;
    if (kind_ == Kind::None) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t i = 0; i < 32; ++i) {
      out[2 * i] = kHex[bytes_[i] >> 4];
      out[2 * i + 1] = kHex[bytes_[i] & 15];
    }
    return out;
  }
  operator std::string() const { return str(); }  // NOLINT
  friend bool operator==(const Version& a, std::string_view b) {
    Version v(b);
    if (a.kind_ != v.kind_) return false;
    if (a.kind_ == Kind::Packed) return a.bytes_ == v.bytes_;
    return a.kind_ == Kind::None || *a.text_ == *v.text_;
  }
  friend bool operator==(const Version& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const Version& a, const char* b) { return a == std::string_view(b); }

 private:
  enum class Kind : uint8_t { None, Packed, Text };
  // By table: every placed file's version is read through here.
  static int nibble(char c) {
    static constexpr auto kTable = [] {
      std::array<int8_t, 256> t{};
      t.fill(-1);
      for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<int8_t>(d);
      for (int d = 0; d < 6; ++d) t['a' + d] = static_cast<int8_t>(10 + d);
      return t;
    }();
    return kTable[static_cast<unsigned char>(c)];
  }
  void drop() {
    if (kind_ == Kind::Text) delete text_;
    kind_ = Kind::None;
  }
  void set(std::string_view v) {
    drop();
    std::array<uint8_t, 32> b{};
    bool hex = v.size() == 64;
    for (size_t i = 0; hex && i < 32; ++i) {
      int hi = nibble(v[2 * i]), lo = nibble(v[2 * i + 1]);
      if (hi < 0 || lo < 0) hex = false;
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (v.empty()) return;
    if (hex) {
      kind_ = Kind::Packed;
      bytes_ = b;
    } else {
      kind_ = Kind::Text;
      text_ = new std::string(v);
    }
  }
  // One of the two, as kind_ says: a node holds two versions, and a pointer
  // beside the 32 bytes would cost each of them 8 more.
  union {
    std::array<uint8_t, 32> bytes_{};
    std::string* text_;  // only for a version that is not hex SHA-256
  };
  Kind kind_ = Kind::None;
};

struct Node;

// A node's children by fold key of their names. Most nodes are files and have
// none: they hold a pointer, not an empty map. Hashed, not ordered: nothing
// walks a folder's children in name order, and the keys of one folder share
// long prefixes, which an ordered map compares byte by byte at every level of
// every look-up (a page of moves looks up each of its rows in two folders).
class Kids {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<Node>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  Kids() = default;
  Kids(const Kids& o) : m_(o.m_ ? std::make_unique<Map>(*o.m_) : nullptr) {}
  Kids& operator=(const Kids& o) {
    if (this != &o) m_ = o.m_ ? std::make_unique<Map>(*o.m_) : nullptr;
    return *this;
  }
  Kids(Kids&&) = default;
  Kids& operator=(Kids&&) = default;

  iterator begin() { return map().begin(); }
  iterator end() { return map().end(); }
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  bool empty() const { return !m_ || m_->empty(); }
  size_t size() const { return m_ ? m_->size() : 0; }
  size_t count(const std::string& key) const { return m_ ? m_->count(key) : 0; }
  iterator find(const std::string& key) { return m_ ? m_->find(key) : end(); }
  void erase(iterator it) { m_->erase(it); }
  size_t erase(const std::string& key) { return m_ ? m_->erase(key) : 0; }
  std::shared_ptr<Node>& operator[](std::string key) {
    if (!m_) m_ = std::make_unique<Map>();
    return (*m_)[std::move(key)];
  }

 private:
  // An empty node's iterators come from one shared empty map, never written.
  static Map& none() {
    static Map m;
    return m;
  }
  Map& map() { return m_ ? *m_ : none(); }
  const Map& view() const { return m_ ? *m_ : none(); }
  std::unique_ptr<Map> m_;
};

// One placed entry. The top of the tree is the sync root: no id, no name.
struct Node {
  std::string id;
  Node* parent = nullptr;
  std::string name;  // on disk: the Windows-valid local name
  bool folder = false;
  // files: the placed server version. PlacedVersion reads it once the node is
  // shown, so from then on it is written under the mirror's sizeMu_ (setSha).
  Version sha;
  int64_t size = -1;  // files: the placed size; -1 when not recorded
  bool readOnly = false;
  // What PlacedSize and PlacedVersion answer for the file, written under the
  // mirror's sizeMu_ only, so that they answer during a reconciliation without
  // waiting for it: shown once told, its size then, and whether its version
  // was then none.
  bool shown = false;
  bool shownNone = false;
  // The tree's version is none, while sha keeps what is still shown.
  bool shaGone = false;
  int64_t shownSize = 0;
  Kids kids;  // by fold key of their names
};

// The tree's nodes by entry id. Each key is a view of its own node's id, which
// the node keeps for its life (the map holds the node): an id is held once.
// Hashed, not ordered: nothing walks it in id order, and a page of changes
// looks up each of its rows several times, which in an ordered map of a large
// tree costs a comparison per level for every look-up.
using NodesByID = std::unordered_map<std::string_view, std::shared_ptr<Node>>;

// A placeholder's state as read from disk.
struct PlaceholderState {
  bool placeholder = false;
  std::string id;  // its identity: the entry id it was made for
  bool inSync = false;
  int64_t onDisk = 0;
  uint32_t pin = 0;  // 0 unspecified, 1 pinned, 2 unpinned, 3 excluded, 4 inherit
  uint32_t attrs = 0;
  int64_t size = 0;
  int64_t write = 0;  // FILETIME ticks
  int64_t usn = 0;    // 0 for folders or when unreadable

  bool hydrated() const { return placeholder && !(attrs & 0x10) && onDisk > 0; }
  bool whole() const { return hydrated() && onDisk >= size; }
};

struct Stamp {
  int64_t size = 0;
  int64_t write = 0;
};

// One item found on disk by a full reconciliation (build.cpp).
struct DiskItem;

// One placeholder to create: the index row and the name to create it under.
struct Creation {
  index::Placed p;
  std::string name;
  std::string key;  // the fold key of name, when the caller has it already
};

// The rows of a whole tree for a pass that lays or finds all of it: one pass
// over the index in the table's order as one read view saw it, not a read a
// folder that looks each of its rows up on its own. A row is kept as the table
// holds it, its entry undecoded and its texts packed in its place's one buffer,
// and decoded only when its place is taken: a decoded row is a few times the
// size, and all would wait for the walk to reach their folders. Each place's
// rows are handed over once and let go. Past keptBytes held (a tree far
// larger than most) or when the pass does not read, each place is read on its own
// instead; a stop ends the pass.
class TreeRows {
 public:
  static constexpr size_t kKeptBytes = size_t{96} << 20;
  TreeRows(index::Index& idx, const base::Context& ctx, size_t keptBytes = kKeptBytes);
  // The place's rows as Index::Children has them; each place once.
  base::Result<std::vector<index::Placed>> Take(const std::string& place);
  // The rows the one pass read; none when it did not read them all.
  size_t Count() const { return count_; }
  // Whether the one pass holds the rows (else each place is read on its own).
  bool Whole() const { return whole_; }

 private:
  index::Index& idx_;
  bool whole_ = false;
  size_t count_ = 0;
  std::unordered_map<std::string, std::string> byPlace_;
  std::vector<index::StoredRow> views_;
};

struct AdoptedAt {
  std::string parent;
  std::string name;
};

// The sign-out plan's item (signout.h), and the hasher it is given: the content
// version of the file at an absolute path, lower-case hex SHA-256 of all of it.
struct SignOutFile;
using HashFn = std::function<base::Result<std::string>(const std::string& absPath)>;
// A placeholder whose content is not all on disk is not moved into the unsent
// folder; callers compare with it by identity.
inline const base::Error ErrNotWhole = base::Error::New("файл скачан не целиком");
// Moving into the unsent folder before one is set.
inline const base::Error ErrNoUnsentDir = base::Error::New("папка «не отправлено» не задана");

// What removing an item came to, from best to worst.
enum Removal : int {
  RemovedGone = 0,       // removed now, or nothing was there
  RemovedUnchecked = 1,  // kept until the file has been compared with the server
  RemovedFailed = 2,     // a disk step failed; a later reconciliation retries
  RemovedHoldsWork = 3,  // holds unsent work: kept where it is
};

// Whether the retry of an unsent mark of the mirror moves the file again (else
// the mark goes): live, whether its entry is live in the index; st, what is at
// the mark's path (none when nothing is).
bool UnsentRetry(bool live, const std::optional<PlaceholderState>& st, const std::string& id, int64_t size,
                 int64_t write);

// The names in a folder (plain path), "." and ".." left out, in byte order;
// none and no failure for an empty one.
base::Result<std::vector<std::string>> ListNames(const std::string& folder);

// The N-th alternative of a name in the unsent folder: "stem (N).ext" for a
// file with an extension, else "name (N)".
std::string Numbered(std::string_view name, int n, bool folder);
// The highest N tried for a free name in the unsent folder.
inline constexpr int kMaxNumbered = 10000;

class Mirror {
 public:
  using LookFn = std::function<void(const std::string& rel)>;
  using NotifyFn = std::function<void(const std::string& title, const std::string& text)>;
  using MovedFn = std::function<void(const std::string& newPath, const std::string& reason)>;
  using CreatedFn = std::function<void(const std::vector<std::string>& rels)>;

  // root: the sync root (a Windows path, cleaned here). clock: the expectations'
  // clock (the wall clock unless a test gives another).
  static std::unique_ptr<Mirror> New(std::string_view root, index::Index* idx, base::LogFn log,
                                     base::Clock& clock = base::RealClock());

  void SetUnsentDir(std::string dir);
  void SetLook(LookFn fn);
  // Asks for no more looks and waits for those running: the detector they
  // call into may go once this returns.
  void StopLooks();
  void SetNotify(NotifyFn fn);
  void SetUnsentMoved(MovedFn fn);
  void SetOnCreated(CreatedFn fn);
  // Another party's table in which each placeholder the mirror is about to make
  // is announced (ADDED at its path), withdrawn when making it fails: the pin
  // manager's, which takes that watcher event for the mirror's own and
  // examines the placeholders from the created list instead.
  void SetCreationsTold(std::shared_ptr<mirror::Expectations> x);

  // The table the sender and the detector announce their own changes in.
  mirror::Expectations& Expectations() { return *exp_; }

  // Steps left for a later reconciliation, or marks still pending.
  bool Undone();
  // (-1, true) for a file changed here whose in-sync state could not be cleared.
  std::pair<int64_t, bool> PlacedSize(const std::string& id);
  std::pair<std::string, bool> PlacedVersion(const std::string& id);
  // The node's relative path; not found for a node whose placeholder is missing.
  std::pair<std::string, bool> PathOf(const std::string& id);
  // The pin manager's note that a placed file may have been changed here: a
  // file that differs from what was placed is marked not in sync.
  void NoteLocalChange(const std::string& id);

  // Where a file is about to go in the unsent folder: told before the move, so
  // that the place can be saved; a failure leaves the file where it is.
  using UnsentChosen = std::function<base::Error(const std::string& dst)>;

  // Moves a file into the unsent folder (the sender's files it must give up);
  // returns its new path. chosen, when given, hears of that path first.
  base::Result<std::string> ToUnsent(const std::string& rel, const UnsentChosen& chosen = {});
  // The folder inside the unsent folder for a relative folder path, created.
  base::Result<std::string> UnsentFolder(const std::string& relFolder);
  // Where a file of that relative path would go in that unsent folder.
  static base::Result<std::string> UnsentPath(const std::string& unsentDir, const std::string& rel);

  // Full reconciliation (build.cpp): rebuilds the tree from the index and makes
  // the disk agree with it. Fails only when the pass could not start or was cut
  // short; every other failed step is logged and counted (Undone).
  base::Error Build(const base::Context& ctx);
  // The tree as the previous run left the disk, from the index alone (recall.cpp),
  // laying nothing: every entry the mirror had placed (its placeholder is on disk
  // somewhere, or a version was recorded as laid there, or, for a folder,
  // something below it was placed) stands at its index place. What the user did
  // while the program was stopped then shows as a difference from this tree, so
  // the detector's scan can send it before Build makes the disk agree.
  base::Error Recall(const base::Context& ctx);
  // One applied page of server changes (apply.cpp): the errors of the rows that
  // could not be placed, joined.
  base::Error Apply(const index::ChangesResult& r);
  // Removes the placeholder at rel when its entry is no longer live in the
  // index; true when it went.
  bool Tidy(const std::string& rel);

  // The sender's operations (sender.cpp). The local item at rel has become entry id.
  void Adopt(const std::string& id, const std::string& rel);
  // Drops the entries from the tree and the pending lists; the disk stays.
  void Forget(const std::vector<std::string>& ids);
  // Puts the entry back at its index place, moving the placeholder found at rel
  // (empty: the file is not elsewhere) or creating it again.
  base::Error PutBack(const std::string& id, const std::string& rel);
  // The sender's test that the file open on the handle is still the one it judged.
  using CheckFn = std::function<bool(winapi::HANDLE)>;
  // Replaces the unchanged local file at rel by the placeholder of the row's
  // server version. (false, none): nothing done now; (true, error): the local
  // file went and the next reconciliation creates the placeholder.
  std::pair<bool, base::Error> TakeServerVersion(const std::string& id, const std::string& rel, const CheckFn& check,
                                                 const index::Placed& row);

  // Subscribes the mirror's event function to the watcher (cancelling an earlier
  // subscription); foreign receives the events no expectation matched. The
  // returned function detaches once, and never a later Attach.
  std::function<void()> Attach(watch::Subscriber& w, watch::Handler foreign);

  // Sign-out (signout.h): every file and empty folder of the user's own in the
  // sync root planned, the failure with what was gathered so far; and one
  // planned move into the unsent folder (where the item now is; empty when
  // nothing was there any more).
  std::pair<std::vector<SignOutFile>, base::Error> SignOutPlan(const base::Context& ctx, const HashFn& hash,
                                                               const std::vector<queue::Unsent>& marks);
  base::Result<std::string> SignOutMove(const SignOutFile& item);

  // ---- Internal steps of the mirror's operations (caller holds Lock()) ----
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  std::string abs(std::string_view rel) const;
  static std::string longForm(std::string_view path);
  static std::string relOf(const Node* n);
  static std::string parentOf(std::string_view rel);
  static std::string joinRel(std::string_view folder, std::string_view name);
  // The name a row has on disk, its server version (empty when none), and a
  // node made from it under a name.
  static std::string diskName(const index::Placed& p);
  static std::string shaOf(const api::Entry& e);
  static std::shared_ptr<Node> newNode(const index::Placed& p, const std::string& name);
  // The same from a creation that is done with: its id and name move into the node.
  static std::shared_ptr<Node> newNode(Creation&& c);
  // Whether a moved placeholder may be marked in sync again.
  static bool markable(const PlaceholderState& st);

  Node* top() { return top_.get(); }
  Node* node(std::string_view id);
  void attach(Node* parent, std::shared_ptr<Node> n);
  // The same when the caller holds the fold key of the node's name already.
  void attach(Node* parent, std::shared_ptr<Node> n, std::string key);
  // Files a node the tree holds already (by its id) under parent, by key, the
  // fold key of its name.
  void refile(Node* parent, std::shared_ptr<Node> n, std::string key);
  void detach(const std::shared_ptr<Node>& n);
  // The file node's size and version are what PlacedSize and PlacedVersion
  // now answer (a reconciliation shows its tree at its end).
  void setSize(Node& n);
  void setSha(Node& n, std::string_view sha);
  bool isSuspect(const std::string& id);
  void setSuspect(const std::string& id, bool on);

  // withUsn false: usn left 0, for a caller that judges nothing by it (a
  // move's in-sync mark), which spares the platform call that reads it.
  base::Result<PlaceholderState> stateOf(std::string_view absPath, bool withUsn = true);
  base::Result<PlaceholderState> stateThrough(winapi::HANDLE h, bool withUsn);
  // A file's state read through the exclusive, oplocked open that may also
  // delete it, which held then keeps; a folder, or a file that another program
  // holds open (or that the open refuses), is read as stateOf reads it, and
  // nothing is held.
  base::Result<PlaceholderState> stateHeld(const std::string& rel, cf::Protected& held);
  static cf::FsMetadata metaOf(uint32_t attrs, bool useNow, const api::Entry& e);
  std::vector<mirror::Expectations::Token> expectTouch(std::string_view rel);
  // through: a handle of the item at from opened with DELETE access; the move
  // is then made by it, without the platform opening the item again.
  base::Error move(std::string_view from, std::string_view to, winapi::HANDLE through = nullptr);
  base::Error markInSync(std::string_view rel);
  base::Error clearInSync(std::string_view rel);
  // The in-sync mark of the item at rel, through a handle of it with write
  // access to its attributes when one is open (the mark then needs no open of
  // its own); a mark that fails is left for retryMarks.
  void marked(const std::string& id, std::string_view rel, winapi::HANDLE through = nullptr);
  void retryMarks();
  base::Error setReadOnly(std::string_view rel, bool on);
  base::Error setPin(std::string_view rel, uint32_t state);
  void retryRepins();
  // After mu_ is released: hands the created paths to onCreated.
  void tellCreated();

  // Stands each entry the server moved at its recorded place before the move
  // where the disk still has its placeholder (onDisk: id, folder, fold key of
  // the path).
  void standBehind(const std::map<std::string, queue::DiskPlace>& behind,
                   const std::function<bool(const std::string&, bool, const std::string&)>& onDisk);
  // The recorded places before server moves that the disk has now followed
  // (all of ids, and those of entries gone from the index) are dropped.
  void followed(const std::vector<std::string>& ids);

  // Full reconciliation's steps (build.cpp).
  base::Result<std::shared_ptr<DiskItem>> scanDisk(const base::Context& ctx,
                                                   std::map<std::string, std::vector<DiskItem*>>& byID);
  std::vector<Creation> create(const std::string& folder, std::vector<Creation> list);
  base::Error createBatch(const std::string& folder, std::span<const Creation> list);
  bool aside(DiskItem& item);
  bool itemHoldsWork(DiskItem& item);
  bool replacedHere(const index::Placed& row, const DiskItem& occupant);
  void reconcileFile(DiskItem& item, Node& n, const NodesByID& prev,
                     const index::Placed& row);
  void sweep(DiskItem& item);
  base::Error buildLocked(const base::Context& ctx);
  static std::string randomHex();
  bool exists(std::string_view rel);

  // Applying server changes (apply.cpp).
  // A page's changed rows by id, viewed in the page.
  using Updated = std::unordered_map<std::string_view, const index::Placed*>;
  // Ids of a page, looked up by the views the page and the tree hold.
  using IDSet = std::set<std::string, std::less<>>;
  base::Error place(const Updated& updated, const IDSet& deleted, const IDSet& placed, const index::Placed& row);
  void populate(Node* parent, std::vector<index::Placed> rows);
  void removeNode(Node* n);
  base::Result<bool> liveInIndex(const std::string& id);

  // The sender's steps (sender.cpp).
  Node* nodeAt(std::string_view rel);
  void removeTwin(const std::string& rel, const std::string& id);
  std::pair<bool, base::Error> replacePlain(const std::string& id, const std::string& rel, const CheckFn& check,
                                            const api::Entry& e);
  void removeAside(const std::string& rel);
  // The placeholder at the entry's place now holds the server version e.
  void tookVersion(const std::string& id, const api::Entry& e);

  // The sign-out plan's steps (signout.cpp).
  base::Error signOutWalk(const base::Context& ctx, const std::string& folder, const HashFn& hash,
                          std::vector<SignOutFile>& plan);
  SignOutFile signOutJudge(const std::string& rel, const HashFn& hash, const PlaceholderState& st);
  bool emptyDir(std::string_view rel);

  // Versions in the queue's tables, each in an index transaction of its own.
  // A failure is logged and left to a later reconciliation (undone).
  void recordVersions(std::map<std::string, std::string> versions);
  // Inside a page of changes or a reconciliation the mirror's own records
  // (versions laid, stamps of files gone) commit without a sync each: a killed
  // process keeps every one of them, and a power failure loses at most those
  // since the last synced commit, which comes at the pass's end or once
  // kDeferredSyncs records (or one commit of a folder's creations, if more)
  // wait for it. What they record is already on disk, and a record lost with
  // its placeholder still there is what a crash just after the disk step
  // leaves: the scan finds the placeholder by its identity and lays the
  // version again. (A record synced before the placeholder it speaks of
  // would be the worse loss: the placeholder would read as deleted here.)
  // Inside a page of changes they do not even commit one by one: they wait,
  // and go in one commit at the page's end (or with the next transaction of
  // the mirror's, or once kDeferredSyncs wait), which is synced before the
  // page's cursor is stored. A killed process loses at most the records of
  // the page it was applying, which the page, read again, lays again.
  static constexpr int kDeferredSyncs = 500;
  base::Error commitRecord(size_t records, const std::function<base::Error(index::Tx&)>& fn);
  void deferSyncs(bool batched = false);
  void syncDeferred();
  // Commits the records that wait; with an id, only when one of them is that
  // entry's (a read of the entry's rows comes next).
  void commitWaiting();
  void commitWaitingOf(const std::string& id);
  size_t waitingCount() const { return waitingVersions.size() + waitingGone.size(); }
  // The records that wait (a page of changes only).
  bool batching = false;
  std::map<std::string, std::string> waitingVersions;
  std::vector<std::string> waitingGone;
  bool keepSeen(const std::string& id, std::string_view rel);
  std::pair<std::string, bool> diskVersion(const std::string& id);
  // Starts a pass: what the queue knows, read once (none when that fails, and
  // the pass reads it file by file), and an empty `asked`. The returned
  // function ends the pass. With `only`: what the queue knows of those ids
  // alone, read when a judgement first needs it (a page of renames judges
  // nothing), and an id outside them read on its own; the whole queue would
  // cost every page as much as a reconciliation.
  std::function<void()> loadKnown(std::optional<std::vector<std::string>> only = std::nullopt);
  void readKnown();

  // Local work and new server versions (local.cpp).
  queue::Verdict judge(const PlaceholderState& st);
  queue::Verdict holdsWork(const std::string& rel, const PlaceholderState& st);
  // What holdsWork does on a verdict: the question to the server, the mark of a change.
  void actOn(const std::string& rel, const PlaceholderState& st, queue::Verdict v);
  void markChanged(const std::string& rel, const PlaceholderState& st);
  // Lays a new server version into a clean placeholder, its pin kept: true when placed.
  base::Result<bool> newContent(const std::string& rel, const api::Entry& e);
  // held: the exclusive handle the state was read through, when there is one.
  base::Result<bool> update(const std::string& rel, const api::Entry& e, const PlaceholderState& st,
                            const cf::Protected& held = cf::Protected());
  bool unchangedUnder(const std::string& rel, winapi::HANDLE h, bool checkPlaceholder, const PlaceholderState& st);

  // Removal and the unsent folder (unsent.cpp).
  Removal removeWhy(const std::string& rel);
  // The same, for a caller that has just read the item's state.
  // held: the handle st was read through (stateHeld), when one is open; the
  // removal closes it.
  Removal removeRead(const std::string& rel, const base::Result<PlaceholderState>& st,
                     cf::Protected* held = nullptr);
  bool removeTree(const std::string& rel) { return removeWhy(rel) == RemovedGone; }
  bool occupantHoldsWork(const std::string& rel);
  void retryUnsent();
  void tellMoved(const std::string& rel, const std::string& dst);
  bool toUnsent(const std::string& rel, const std::string& id, int64_t size, int64_t write);
  base::Result<std::string> moveToUnsent(const std::string& unsentDir, const std::string& rel,
                                         const UnsentChosen& chosen = {});
  base::Error dropRows(index::Tx& tx, const std::string& id);
  void unsentDone(const std::string& id);
  void forgetGone(const std::string& id);
  // True when the file stays.
  bool deleteJudged(const std::string& rel, const std::string& longPath, const PlaceholderState& st,
                    cf::Protected* held = nullptr);

  // State the other mirror operations keep (under mu_ unless said).
  std::map<std::string, Stamp> unmarked;
  std::set<std::string> asided;
  std::vector<std::string> created;
  std::shared_ptr<mirror::Expectations> creationsTold;
  int undone = 0;
  std::string unsent;
  std::set<std::string> signOutMarked;
  std::set<std::string> repin;
  std::set<std::string> missing;
  std::map<std::string, AdoptedAt> adopted;
  bool building = false;
  bool recalled = false;  // the tree came from Recall: its sizes are not what was laid
  std::optional<std::set<std::string>> asked;  // inside a pass only
  std::optional<std::map<std::string, queue::Known>> known;  // inside a pass only
  bool knownLazy = false;  // the pass reads `known` at its first judgement
  // The ids `known` covers, when it is not the whole queue (inside a pass only).
  std::optional<std::unordered_set<std::string>> knownFor;
  std::vector<std::string> knownWanted;  // read at the first judgement
  // Records committed unsynced since the last synced commit; none outside a
  // page of changes or a reconciliation, where every record is synced at its
  // commit.
  std::optional<int> deferred;
  LookFn lookAt;
  NotifyFn tell;
  MovedFn moved;
  std::function<base::Error(std::string_view)> mark;    // markInSync
  std::function<base::Error(std::string_view)> unsync;  // clearInSync

 private:
  Mirror(std::string root, index::Index* idx, base::LogFn log, base::Clock& clock);
  void event(const watch::Event& e);
  void onForeign(const watch::Event& e);

  const std::string root_;
  index::Index* const idx_;
  const base::LogFn log_;
  base::Clock& clock_;
  std::unique_ptr<mirror::Expectations> exp_;

  std::mutex mu_;
  std::shared_ptr<Node> top_;
  NodesByID byID_;

  std::mutex foreignMu_;
  watch::Handler foreign_;
  std::function<void()> attached_;
  uint64_t attachGen_ = 0;
  CreatedFn onCreated_;

  std::mutex sizeMu_;
  // The tree before a reconciliation or a recall that is under way (or was cut
  // short): its shown files answer for the ids the new tree has not shown yet.
  // byID_ changes and the nodes' shown fields are written under sizeMu_ too.
  NodesByID before_;
  const Node* shownFile(const std::string& id) const;  // under sizeMu_
  // The tree's nodes step aside for a new tree, which shows itself at show().
  void retire();
  // Makes the table of nodes by id hold n without growing.
  void reserveNodes(size_t n);
  void show();
  std::set<std::string> suspect_;

  // The detector's looks, each on a task of its own; last, so that they end first.
  base::Group looks_;
};

}  // namespace velkor::mirror
