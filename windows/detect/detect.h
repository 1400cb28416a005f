// The detector: turns what a person does inside the sync root into queued local
// operations. Watcher events mark paths pending; once a path has been quiet for
// 2 s a pass reads every pending path on disk (listing folders the index does not
// describe), reads the index and asks the mirror what it placed, leaves out what
// cannot be judged yet (a path still changing, a file open for writing, a place
// the mirror has not settled, an unsent mark, a file to hash first, and
// everything tied to these) and commits the rest through the rule book as queue
// operations and disk stamps in one index transaction. What was left out stays
// pending with a retry time of its own. A second task hashes files in the
// background when a commit needs their content's SHA-256 (a time-only edit, a
// restored file, a download the index does not place yet, content placed by the
// client that must be confirmed); a pass never hashes. The full scan compares the
// whole sync root with the index through the same machinery.
//
// Threads: New starts the loop task and the hashing task; Close ends both and
// waits. The disk, the index and the mirror are never asked while mu_ or
// hashMu_ is held. Lock order: work_, mu_, hashMu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/index/index.h"
#include "windows/local/settle.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"
#include "windows/watch/watch.h"

namespace velkor::mirror {
class Mirror;
}

namespace velkor::detect {

inline const base::Error ErrDiskRaced = base::Error::New("detect: the index or the mirror changed while the disk was read");
inline const base::Error ErrHashFirst = base::Error::New("detect: a file must be hashed first");

// "/" to "\", "\" trimmed at both ends.
std::string CleanRel(std::string_view rel);
// The fold key of the cleaned path.
std::string PathKey(std::string_view rel);

// What a folder's listing tells of a child without opening it. A reading of
// the child stays good while the listing gives the same stamp: a change of its
// content, attributes or placeholder state moves its change time, and a file
// made in its place has another id.
struct ListStamp {
  uint32_t Attributes = 0;
  int64_t Size = 0, WriteTime = 0, ChangeTime = 0;
  int64_t Allocated = 0;  // bytes the file system holds for it: a dehydration frees them
  int64_t FileID = 0;     // 0: the listing gave none
  bool Told = false;   // false: the listing gave none
  bool operator==(const ListStamp&) const = default;
};

// The detector's reading of one path.
struct Item : local::Seen {
  int64_t OnDisk = 0;  // bytes of content on disk
  int64_t USN = 0;     // 0 for folders and when unreadable
  bool Link = false;   // a reparse point that is no placeholder
  ListStamp Listed;    // as the listing that found it gave it, taken before the reading
  // The listing's stamp can stand for this reading later: it has a file id,
  // and the change time it shows lies far enough before the listing that any
  // change since has moved it.
  bool Lasting = false;
  bool Recalled = false;  // taken from an earlier reading by its stamp, not read now
  std::string key() const { return PathKey(Rel); }
  bool whole() const { return !Placeholder || OnDisk >= Size; }
};

// How the detector reads the sync root. A missing path is no error: Stat
// answers Exists false. Rename is its one change: it gives a file made here a
// free name and never replaces an item at the target.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual base::Result<bool> Busy(std::string_view rel) = 0;
  virtual base::Result<std::string> Hash(const base::Context& ctx, std::string_view rel) = 0;
  virtual base::Result<std::vector<Item>> List(std::string_view rel) = 0;
  // An earlier reading of the file a listing stamps so, with its path left
  // empty; none when it must be read.
  using Recall = std::function<std::optional<Item>(const ListStamp&)>;
  // List, taking what recall gives in place of a reading; a probe that cannot
  // tell stamps reads every child.
  virtual base::Result<std::vector<Item>> ListRecalling(std::string_view rel, const Recall& recall) {
    (void)recall;
    return List(rel);
  }
  virtual base::Result<Item> Stat(std::string_view rel) = 0;
  virtual base::Error Rename(std::string_view from, std::string_view to) = 0;
  // The stamps of a folder's children, by name as spelled, from one listing;
  // none where the probe cannot tell them.
  virtual base::Result<std::vector<std::pair<std::string, ListStamp>>> Stamps(std::string_view rel) {
    (void)rel;
    return std::vector<std::pair<std::string, ListStamp>>{};
  }
  // Stat and, where the same open tells it, Busy: for a path no placed entry
  // holds, so an open that reads data can disturb none of the client's own.
  // busy is empty when not told; the caller then asks Busy.
  struct Look {
    Item item;
    std::optional<base::Result<bool>> busy;
  };
  virtual base::Result<Look> StatBusy(std::string_view rel) {
    auto it = Stat(rel);
    if (!it) return base::Fail(it.error());
    return Look{std::move(*it), std::nullopt};
  }
};
// The Windows probe of the sync root folder. A reading is Lasting where the
// change time its listing gives lies settled or more before the listing: far
// past the tick of the clock a file system stamps change times with, so that
// any change after the reading stamps the file otherwise.
inline constexpr std::chrono::milliseconds kSettled{200};
std::unique_ptr<Disk> NewDisk(std::string_view root, base::LogFn log,
                              std::chrono::nanoseconds settled = kSettled);

// What the mirror placed and expects.
class Placement {
 public:
  virtual ~Placement() = default;
  virtual bool Expecting(std::string_view rel) = 0;
  virtual std::pair<std::string, bool> PathOf(const std::string& id) = 0;
  virtual std::pair<int64_t, bool> PlacedSize(const std::string& id) = 0;
  virtual std::pair<std::string, bool> PlacedVersion(const std::string& id) = 0;
  // Shows the entry at its place in the index: its placeholder moved there from
  // rel (empty: it has none elsewhere) or made there.
  virtual base::Error PutBack(const std::string& id, const std::string& rel) = 0;
};
std::unique_ptr<Placement> PlacementOf(mirror::Mirror* m);

struct Config {
  index::Index* idx = nullptr;
  Disk* disk = nullptr;
  Placement* place = nullptr;
  // Delete and rename notices recorded since a time; empty when no verdicts.
  std::function<std::vector<local::Notice>(base::Time)> recent;
  base::LogFn log;
  base::Clock* clock = nullptr;  // the wall clock when none
  // How many index rows the full scan's walk reads whole and keeps for its
  // batches (a folder read whole is kept whole); past them it reads names
  // only. Some 30 MB of rows by default; tests lower it to walk both ways.
  size_t scanKeptRows = 25'000;
};

// The state of a file a hash belongs to: two readings with equal keys are taken
// to hold the same content.
struct HashKey {
  std::string key;
  int64_t size = 0, wt = 0, usn = 0, local = 0;
  auto operator<=>(const HashKey&) const = default;
};
HashKey KeyOf(const Item& it);

class Detect {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(2);
  static constexpr auto kDoubt = std::chrono::seconds(30);
  static constexpr auto kBusy = std::chrono::seconds(120);
  static constexpr auto kFloor = std::chrono::milliseconds(10);
  // With more paths pending than kGatherFrom, a pass waits (at most kGather)
  // until an eighth of them are ready.
  static constexpr size_t kGatherFrom = 64;
  static constexpr auto kGather = std::chrono::seconds(1);
  static constexpr size_t kBatch = 2000;       // children per full-scan batch
  static constexpr size_t kHashCache = 4096;   // cached hashes at most

  // Builds the probe for root and the placement over the mirror, then starts.
  static std::unique_ptr<Detect> New(std::string_view root, index::Index* idx, mirror::Mirror* m,
                                     std::function<std::vector<local::Notice>(base::Time)> recent,
                                     base::LogFn log, base::Clock* clock = nullptr);
  static std::unique_ptr<Detect> Start(Config c);
  ~Detect();

  // Subscribes to the watcher; the returned function detaches once.
  std::function<void()> Attach(watch::Subscriber& w);
  void SetNotify(std::function<void(const std::string& title, const std::string& text)> tell);
  // Looks again at the local paths of queued new files and edits.
  void Kick();
  // Ends the subscription and both tasks; a pass in progress runs to its end, a
  // scan or a hash in progress at its next cancellation check.
  void Close();

  // The whole sync root against the whole index, in batches; one scan or pass at
  // a time. Ends early when ctx or the detector is cancelled.
  base::Error Scan(const base::Context& ctx);
  // Asks that the content the client placed at rel be confirmed by the next pass.
  void Look(std::string_view rel);
  // Told each path whose placed content a pass confirmed; called on the loop task.
  void SetConfirmed(std::function<void(const std::string&)> fn);
  // Told after each commit that wrote changes (queued work, most often); called
  // on the detector's tasks. Once SetWrote returns, the previous function is
  // neither running nor called again.
  void SetWrote(std::function<void()> fn);
  // The entry's content is being hashed now.
  bool Hashing(const std::string& id);

  // The watcher callback.
  void event(const watch::Event& e);
  // Passes ended so far (for tests).
  int Passes();

  // Gone: listed by the full scan and gone when read again a moment later.
  enum Reason : int { Quiet = 1, Busy = 2, Doubt = 3, Hash = 4, Tied = 5, Gone = 6 };

  struct Pending {
    std::string rel;
    base::Time first{}, last{}, retryAt{};
    std::optional<Item> snap;
    base::Time busySince{};
    Item busyKey;
    int failures = 0;
    bool hashWait = false, linked = false;
    bool confirm = false;  // its placed content is to be confirmed
    bool ready(base::Time now) const { return now >= last + kQuiet && now >= retryAt; }
    base::Time next() const { return std::max(last + kQuiet, retryAt); }
  };

  struct Cand {
    index::Placed p;
    std::string rel;
    bool local = false;
    std::optional<queue::Op> content;
    queue::Stamp stamp;
    bool stamped = false;
  };
  struct PlacedOf {
    std::string path;
    bool known = false;
    int64_t size = 0;
    bool sizeKnown = false;
  };
  // A file made here renamed on disk to a free numbered name, because a server
  // entry the mirror does not show holds its name.
  struct Numbered {
    std::string from, to;  // relative paths
    std::string holder;    // the server entry's id
    std::string shownAt;   // where the mirror shows the entry instead, if anywhere
  };
  // Where the index stood when a transaction or read view of a pass read it
  // (index::Tx::Mark): while it stays, what was read still holds. Empty when
  // not read or not told.
  using Mark = std::optional<std::pair<int64_t, int64_t>>;
  struct Pass {
    std::map<std::string, Item> items;
    std::map<std::string, Cand> cands;
    std::map<std::string, PlacedOf> place;
    std::vector<local::Known> trash;
    std::vector<std::string> ids;
    std::map<std::string, Item> snap;
    std::vector<local::Notice> notices;
    std::map<std::string, int> exKeys;
    std::set<std::string> exIDs;
    std::map<std::string, std::string> mirror;
    std::set<std::string> confirm;       // keys whose placed content is to be confirmed
    std::vector<std::string> confirmed;  // paths the commit confirmed
    std::vector<Numbered> numbered;      // files the commit renamed
    std::map<std::string, base::Result<bool>> busy;  // open for writing, as read with the item
    std::map<std::string, PlacedOf> saw;             // the mirror's answers of the reading after the disk
    std::vector<std::string> whole;                  // folders whose index rows are read whole (a scan's batch)
    // A scan's rows of those folders as its walk read them, in their order
    // (null where not read so): they stand for the query while the index
    // stays at wholeAt, and are taken by the one reading that uses them.
    std::vector<std::vector<index::Placed>*> wholeRows;
    Mark wholeAt;
    Mark before;                  // the index as the look-ups before the disk read it
    std::unordered_set<std::string> vacant;  // paths (as spelled) at which those found no row
    Mark after;                   // the index as readIndex read it
    // Each item's key is the key of its path as read: the pass's own reading
    // (no item found under another spelling) says so; a pass built otherwise
    // has its keys made again where a path's key is needed.
    bool keysExact = false;
    // The items by path as read, over items, where keysExact: a change names
    // its item by path, and the path's key would be made for each look-up.
    const std::unordered_map<std::string_view, const Item*>* byRel = nullptr;
    void leave(const std::string& key, int reason) { exKeys.emplace(key, reason); }
    void close();
  };

 private:
  explicit Detect(Config c);
  void loop();
  base::Time step();
  void poke();
  void touch1(const std::string& rel, base::Time now);
  void touch(const std::string& rel, base::Time now);
  Pending& pendingAt(const std::string& rel, base::Time now);
  void passLocked();
  void kickLocked();
  // The keys of the paths a pass read, viewed in its snapshot of them, with
  // the time each was last touched then; in key order.
  using Lasts = std::vector<std::pair<std::string_view, base::Time>>;
  void retryAll(const Lasts& lasts, base::Time at, bool count);
  std::optional<Pass> read(const std::map<std::string, std::string>& paths, const std::vector<local::Notice>& notices,
                           base::Time now);
  void leaveDoubts(Pass& p, base::Time now);
  void leaveBusy(Pass& p, base::Time now);
  bool doubtHolds(const std::string& key, base::Time now);
  base::Error commit(Pass& p, base::Time now, std::vector<local::Change>& changes);
  base::Error write(Pass& p, base::Time now, std::vector<local::Change>& changes, std::vector<Item>& toHash);
  base::Error apply1(index::Tx& tx, Pass& p, const local::Change& c, const std::set<std::string>& held,
                     const std::map<std::string, int64_t>& sizes, const std::map<std::string, std::string>& hashes,
                     base::Time now);
  // The creation of a plain file whose name a server entry the mirror does not
  // show holds: the file is renamed to a free numbered name and queued under it.
  // ErrNameTaken when the name is held otherwise.
  base::Error numberAside(index::Tx& tx, Pass& p, const local::Change& c);
  // Renames the file back after its commit did not stand.
  void unnumber(const Numbered& n);
  void finish(Pass& p, const std::vector<local::Change>& changes, const Lasts* lasts,
              base::Time now);
  base::Error confirm(index::Tx& tx, Pass& p, const std::vector<local::Change>& changes,
                      const std::map<std::string, int64_t>& sizes, const std::map<std::string, int64_t>& placedSizes,
                      base::Time now, std::vector<Item>& toHash);
  // The index ids at rels and the mirror's view of them and of extraIDs.
  // placed, when given, receives the path keys of rels that the index places an entry at.
  // whole: folders (a scan's batch) whose rows are read in one query each.
  // pass, when given, receives the index's mark and the rels at which no row stands.
  // keys, when given, holds the path key of each of rels, in their order.
  std::map<std::string, std::string> mirrorBefore(const std::vector<std::string>& rels, std::vector<std::string> ids,
                                                  std::set<std::string>* placed = nullptr,
                                                  const std::vector<std::string>& whole = {}, Pass* pass = nullptr,
                                                  const std::vector<std::string>* keys = nullptr);
  // The same over views of the paths and keys, which a pass has in its maps
  // already (a burst's thousands are not copied for the call).
  using Views = std::vector<std::string_view>;
  std::map<std::string, std::string> mirrorBefore(const Views& rels, std::vector<std::string> ids,
                                                  std::set<std::string>* placed, const std::vector<std::string>& whole,
                                                  Pass* pass, const Views* keys);
  // The pass's index reading and the mirror after the disk: ErrDiskRaced when
  // the mirror moved since before, else the index's failure if any.
  base::Error readIndex(Pass& p, base::Time now, const std::map<std::string, std::string>& before);
  // The full scan.
  struct Reading;
  struct ScanTree;
  // The readings kept by earlier scans, by file id; none when unreadable.
  std::unordered_map<int64_t, Reading> loadReadings();
  // The readings of the batch's placeholders that their stamps can stand
  // for, where they differ from the kept ones; keepReadings writes them in
  // one transaction.
  std::vector<Reading> readingsOf(const Pass& p, const ScanTree& t);
  void keepReadings(const std::vector<Reading>& readings);
  base::Error scanLocked(const base::Context& ctx);
  base::Error scanBatch(const base::Context& ctx, const std::vector<std::string>& folders, ScanTree& t);
  // walked, when given: the ids at the items' paths are taken from the walk's
  // reading of the index. The items move into the pass.
  base::Result<Pass> scanRead(std::map<std::string, Item> items, const std::vector<std::string>& folders,
                              base::Time now, base::Time began, const ScanTree* walked);
  // Hashing.
  void hashLoop();
  void hashAll();
  int hash1(const HashKey& key, const std::string& rel);
  void wantHash(const Item& it);
  std::chrono::seconds hashBackoff(const std::string& key);
  void wakeHashed(const std::string& key);
  void hashPoke();
  void tellConfirmed(const std::vector<std::string>& paths);
  void link(const std::string& rel);
  void once(const std::string& key, const std::string& text);
  bool onceLocked(const std::string& key);
  PlacedOf mirrorOf(const std::string& id);
  // saw, when given, keeps each id's answer; keys, when given, holds the path
  // key of each of rels, in their order.
  std::map<std::string, std::string> mirrorState(const std::vector<std::string>& ids,
                                                 const std::vector<std::string>& rels,
                                                 std::map<std::string, PlacedOf>* saw = nullptr,
                                                 const std::vector<std::string>* keys = nullptr);
  std::map<std::string, std::string> mirrorState(const std::vector<std::string>& ids, const Views& rels,
                                                 std::map<std::string, PlacedOf>* saw, const Views* keys);
  std::optional<std::string> hashOf(const Item& it);
  void later(const std::string& a, const std::string& b);

  Config c_;
  std::mutex mu_;
  std::map<std::string, Pending> pend_;
  std::map<std::string, std::pair<std::string, std::string>> service_;
  std::map<std::string, base::Time> doubt_;
  std::map<std::string, base::Time> statRetry_;  // failing state reads: next look
  std::map<std::string, std::chrono::seconds> statDelay_;
  bool scanWanted_ = false, kickWanted_ = false;
  std::set<std::string> logged_;
  std::function<void(const std::string&, const std::string&)> tell_;
  std::function<void(const std::string&)> onConfirmed_;
  std::mutex wroteMu_;
  std::function<void()> onWrote_;
  std::vector<std::string> laterRels_;
  std::function<void()> unsub_;
  int attachGen_ = 0;
  int passes_ = 0;
  base::Time wakeAt_{};  // when the loop's timer wakes it next; zero: only a poke does

  std::mutex hashMu_;
  std::map<HashKey, std::string> hashCache_;
  std::map<HashKey, std::string> hashWant_;
  std::set<HashKey> hashBusy_;
  std::map<std::string, int> hashFails_;
  std::map<std::string, int> hashingIDs_;

  std::mutex work_;
  std::mutex wmu_;
  std::condition_variable wcv_, hcv_;
  bool woken_ = false, hashWoken_ = false, quit_ = false;
  base::Context ctx_;
  std::function<void()> stop_;
  std::once_flag once_;
  std::thread loop_, hash_;
  std::unique_ptr<Disk> ownDisk_;
  std::unique_ptr<Placement> ownPlace_;
};

}  // namespace velkor::detect
