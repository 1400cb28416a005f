// Shared by the index's own sources: the transaction handle's state and the row
// and state statements that run on any statement runner (the writer inside or
// outside a transaction, or a reader connection).
#pragma once

#include <optional>
#include <set>

#include "core/index/index.h"

namespace velkor::index {

struct Tx::State {
  sqlite::Conn* q = nullptr;
  std::shared_ptr<const NameRule> rule;
  Index* x = nullptr;  // absent for extension migrations
  std::atomic<bool> done = false;
  base::Error err;     // a failure recorded for the transaction
  bool durable = false;  // it records local work: its commit is synced
  bool unsynced = false;  // its commit waits for the next synced one all the same
  bool view = false;      // a read view on a reader connection
  std::optional<std::pair<int64_t, int64_t>> mark;  // a view's: where the index stood when it began
  // The walk generation and the tag key as read once in this transaction: only
  // the index's own transactions write them (a walk's start, a new tag key),
  // never a Tx, and a burst of new rows or of the sender's answers would
  // otherwise read them again for every row.
  std::optional<int64_t> walk;
  std::optional<std::optional<std::string>> tagKey;
};

struct TxAccess {
  static Tx make(sqlite::Conn* q, std::shared_ptr<const NameRule> rule, Index* x) {
    auto s = std::make_shared<Tx::State>();
    s->q = q;
    s->rule = std::move(rule);
    s->x = x;
    return Tx(std::move(s));
  }
  static Tx::State& state(Tx& tx) { return *tx.s_; }
};

NameRule withDefaults(NameRule rule);

// Every read of rows selects these columns in this order (scanPlaced).
#define VELKOR_PLACED_COLUMNS \
  "entry, local_name, parent, content, content_sha, pinned, last_open, held, seen_sha "
#define VELKOR_PLACED_SELECT "SELECT " VELKOR_PLACED_COLUMNS "FROM items "

// Rows.
// One row as selected by VELKOR_PLACED_SELECT (columns 0 to 8).
base::Result<Placed> scanPlaced(const sqlite::Rows& r);
base::Result<std::vector<Placed>> allPlaced(base::Result<sqlite::Rows> rows);
// The rows of those ids that exist, by id; an empty list asks nothing.
base::Result<std::map<std::string, Placed>> placedManyOn(sqlite::Conn& q,
                                                         std::span<const std::string> ids);
base::Result<std::optional<Placed>> placedOn(sqlite::Conn& q, std::string_view id);
base::Result<std::vector<Placed>> childrenOn(sqlite::Conn& q, std::string_view parent);
base::Error setContentOn(sqlite::Conn& q, std::string_view id, std::string_view state,
                         std::string_view version);
base::Error setSeenOn(sqlite::Conn& q, std::string_view id, std::string_view version);

// State keys.
base::Result<std::string> stateValue(sqlite::Conn& q, std::string_view key);
base::Error setState(sqlite::Conn& q, std::string_view key, std::string_view value);
// The walk generation: the key "walk" as a decimal number, 0 when missing.
base::Result<int64_t> walkGeneration(sqlite::Conn& q);
// The service's tag key, absent while none is known.
base::Result<std::optional<std::string>> tagKey(sqlite::Conn& q);

// The first column of the first row, as text; none when there is no row.
base::Result<std::optional<std::string>> firstText(base::Result<sqlite::Rows> rows);
// The first column of every row, as text.
base::Result<std::vector<std::string>> texts(base::Result<sqlite::Rows> rows);

// A list of texts as one JSON array, the form in which id lists reach SQL
// (json_each); an empty list is "[]", which matches nothing.
std::string jsonList(std::span<const std::string> texts);

// --- Storing server rows ---

// What the stores of one applying operation share: the statement runner, the
// naming rule, and the tag key and walk generation, read once at first use (the
// stores never write them).
class Batch {
 public:
  Batch(sqlite::Conn& q, const NameRule& rule) : q(q), rule(rule) {}
  // Inside a Tx: the values are the transaction's, read at most once in it.
  Batch(sqlite::Conn& q, const NameRule& rule, std::optional<std::optional<std::string>>* tagKey,
        std::optional<int64_t>* walk)
      : q(q), rule(rule), tagKey_(tagKey), walk_(walk) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  sqlite::Conn& q;
  const NameRule& rule;

  base::Result<const std::optional<std::string>*> tagKey();
  base::Result<int64_t> walk();

 private:
  std::optional<std::optional<std::string>> ownTagKey_;
  std::optional<int64_t> ownWalk_;
  std::optional<std::optional<std::string>>* tagKey_ = &ownTagKey_;
  std::optional<int64_t>* walk_ = &ownWalk_;
};

// What the row of a server entry holds that depends on the entry alone, the
// naming rule and the tag key: made before the index lock is taken, and used by
// store when the row goes to the place it was made for under the same tag key.
struct Prepared {
  const api::Entry* entry = nullptr;
  std::string place;     // the entry's live place
  std::string local;     // the local name it asks for there, before any numbering
  std::string key;       // the name key of local
  bool reserved = false;  // local is reserved at the top
  std::string json;      // the stored entry
  std::optional<std::string> tag;
};

struct PreparedPage {
  std::vector<Prepared> rows;  // in batch order
  // The tag key the tags were made under; none when it was not known.
  std::optional<std::optional<std::string>> tagKey;
};

PreparedPage prepare(const NameRule& rule, std::optional<std::optional<std::string>> tagKey,
                     std::span<const api::Entry> entries);

// Why store refuses a server entry: no id, or an id of the index's own.
base::Error checkServerID(const api::Entry& e);
// Stores one server entry at a place (for a held row: where it stands). Records
// the row as it was in before (when given) at its first store.
base::Result<Placed> store(Batch& b, std::string_view place, const api::Entry& e,
                           std::map<std::string, Placed>* before, const Prepared* pre = nullptr);
// The local name of a server entry at a place, free there.
base::Result<std::string> serverLocalName(Batch& b, std::string_view place, const api::Entry& e);
// The first numbered variant of candidate that is free at place (and at
// secondPlace when given) for the row ownID.
base::Result<std::string> freeName(Batch& b, std::string_view candidate, bool folder,
                                   std::string_view place, std::string_view ownID,
                                   std::optional<std::string_view> secondPlace = std::nullopt);
// The batch order: entries with a creation time first, earliest first; then by
// id in byte order; stable otherwise (a repeated entry keeps its page order).
std::vector<const api::Entry*> ordered(std::span<const api::Entry> entries);
// Stores every entry at its live place, in batch order.
base::Result<ChangesResult> acceptOn(Batch& b, std::span<const api::Entry> entries);
base::Result<ChangesResult> acceptOn(Batch& b, const PreparedPage& page);

// Queues a walk step for the folder's listing unless it has one.
base::Error queueListing(sqlite::Conn& q, std::string_view folder);

// --- Places and removals ---

// The place of an untrashed entry: the top for a received root, else its parent.
std::string liveParent(const api::Entry& e);
// The place of a trashed entry: its parent when that is among folders or is a
// trashed folder of the index, else "#trash".
base::Result<std::string> trashParent(Batch& b, const api::Entry& e,
                                      const std::set<std::string, std::less<>>& folders);
// Where the server puts a stored entry.
base::Result<std::string> serverPlace(Batch& b, const api::Entry& e);
// Whether a place can hold a row: the top, "#trash", or an existing row.
base::Result<bool> placeExists(Batch& b, std::string_view place);
// The id and every id below it, trashed children of trashed folders included.
base::Result<std::vector<std::string>> subtreeIDs(Batch& b, std::string_view id);
// Deletes the rows and their partial-download records, recording them in Before.
base::Error removeIDs(Batch& b, ChangesResult& r, std::span<const std::string> ids);
// Removes the ids, rescuing held rows (not removal roots) whose server place
// survives: those return to it with everything under them.
base::Error removeDoomed(Batch& b, const std::set<std::string, std::less<>>& roots,
                         ChangesResult& r, std::span<const std::string> ids);
// Removes one row with everything below it.
base::Error removeSubtree(Batch& b, ChangesResult& r, std::string_view id);
// Adds a row to Updated: in the place of a row of the same id, else at the end.
void putUpdated(ChangesResult& r, Placed p);
// Adds a row at the end of Updated, taking out any row of the same id.
void putLast(ChangesResult& r, Placed p);

// A non-negative decimal version ("" is 0); nothing when the text is not one.
std::optional<int64_t> parseVersion(std::string_view text);

}  // namespace velkor::index
