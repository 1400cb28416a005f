// Reading rows and state keys, and the content and seen versions of rows.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "base/text.h"
#include "core/arkel/sha256.h"
#include "core/index/internal.h"
#include "core/names/names.h"

namespace velkor::index {

// Reads rows of the items table into Placed records and writes back their content and seen
// versions, along with the key/value state, the tag key and the partials' versions. A row passes
// by column position through storedOf into DecodeRow; eachPlaced hands on every row of a query,
// firstPlaced at most one. The functions ending in On hold the work on a given connection. Tx,
// Reader and Index call them and differ in where that connection comes from: Tx refuses once its
// transaction is done, Reader borrows one from a pool, and Index takes its lock first. A read that
// finds no row mostly gives an empty value, while a version update for an unknown id is an error.
NameRule WindowsNameRule() {
  return {"windows", names::WindowsName, names::FoldKey, names::WindowsReservedInRoot};
}

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kPlacedByID = VELKOR_PLACED_SELECT "WHERE id = ?";
// A bare parameter compared with parent would tie the plan to its value (the
// trash's partial index is chosen by it), so SQLite would compile the statement
// again at every call; the unary plus keeps one plan.
// In the order of the place's index, sorted by name after: SQLite's sort of the
// whole rows (entries and all) cost more than reading them.
constexpr std::string_view kChildren = VELKOR_PLACED_SELECT "WHERE parent = +?";
// Fetches no whole entry, only whether it is a folder, so the rows are small and SQLite can do the
// sorting here, unlike kChildren.
constexpr std::string_view kChildNames =
    "SELECT id, local_name, json_extract(entry, '$.type') = 'folder' FROM items WHERE parent = +? ORDER BY local_name";
// A full pass in the table's order, the pseudo-places left out by their names.
constexpr std::string_view kStoredRows = VELKOR_PLACED_SELECT "WHERE parent NOT IN ('#trash', '#hidden')";
// The second parameter is a key made by the name rule, not the name itself.
constexpr std::string_view kLookup = VELKOR_PLACED_SELECT "WHERE parent = +? AND name_key = ?";
constexpr std::string_view kHasChildren = "SELECT EXISTS (SELECT 1 FROM items WHERE parent = +?)";
// The ids travel as one JSON array in a single parameter, so the statement's text stays the same
// for one id or thousands and SQLite's limit on parameters is not met. Ids without a row are
// simply missing from the result.
constexpr std::string_view kPlacedMany =
    VELKOR_PLACED_SELECT "WHERE id IN (SELECT value FROM json_each(?))";

// The rows under pinned rows that are not in the trash, as one set.
#define VELKOR_PINNED_FILES                                                                    \
  "WITH RECURSIVE marked(id) AS ("                                                             \
  " SELECT id FROM items WHERE pinned = 1 AND json_extract(entry, '$.deletedAt') IS NULL"      \
  " UNION"                                                                                     \
  " SELECT i.id FROM items i JOIN marked m ON i.parent = m.id"                                 \
  " WHERE json_extract(i.entry, '$.deletedAt') IS NULL) " VELKOR_PLACED_SELECT                 \
  "WHERE id IN (SELECT id FROM marked) AND json_extract(entry, '$.type') = 'file'"
// A row in the trash is neither marked nor walked through: with a pinned folder A holding a
// trashed folder B, a file inside B is not reached by way of A. A pinned file marks itself. UNION
// drops ids already marked, so the recursion ends even if parents form a loop.
constexpr std::string_view kPinnedFiles = VELKOR_PINNED_FILES;
// The extra conditions are glued onto the macro's text, so the macro has to end inside its WHERE
// clause. Files whose entry has no sha256 are left out.
constexpr std::string_view kPinnedFilesNeedingContent =
    VELKOR_PINNED_FILES " AND content != 'local' AND json_extract(entry, '$.sha256') IS NOT NULL";

// Takes the query's Result as it is, so callers pass q.Query(...) straight in and a failed query
// comes back as the error. The first step or decode failure ends the loop; rows handed to add
// before it stay with the caller, who has to discard them, as allPlaced does.
template <class Add>
Error eachPlaced(Result<sqlite::Rows> rows, Add add) {
  if (!rows) return rows.error();
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return {};
    auto p = scanPlaced(*rows);
    if (!p) return p.error();
    add(std::move(*p));
  }
}

// The first row only: the point reads' statements yield one row at most, and a
// further step would only look for another.
Result<std::optional<Placed>> firstPlaced(Result<sqlite::Rows> rows) {
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  // No row is an empty optional, not an error, so callers can tell an absent item from a failed
  // read.
  if (!*more) return std::optional<Placed>();
  auto p = scanPlaced(*rows);
  if (!p) return Fail(p.error());
  return std::optional<Placed>(std::move(*p));
}

// Only ErrNoRows gets the id added to its text; other errors pass through unchanged.
Error unknownID(std::string_view id, const Error& err) {
  if (base::Is(err, sqlite::ErrNoRows)) return base::Errorf("запись {} не в указателе: {}", id, err);
  return err;
}

}  // namespace

// The entry is decoded first, so when it can't be read the fields below are not touched. The error
// names the row by its local name, as the id is inside the entry that failed.
Error DecodeRow(const StoredRow& r, Placed& p) {
  if (Error err = api::DecodeStoredEntry(r.Entry, p.Entry)) {
    return base::Errorf("запись указателя {} не читается: {}", base::Quote(r.LocalName), err);
  }
  p.LocalName = r.LocalName;
  p.Parent = r.Parent;
  p.Content = r.Content;
  p.ContentSHA = r.ContentSHA;
  p.Pinned = r.Pinned;
  // Zero stands for no recorded opening, as store inserts it for a new row, and becomes a default
  // Time instead of a moment at the epoch.
  p.LastOpen = r.LastOpenNs ? base::Time(std::chrono::nanoseconds(r.LastOpenNs)) : base::Time{};
  p.Held = r.Held;
  p.SeenSHA = r.SeenSHA;
  return {};
}

// Builds the Placed inside the Result and decodes into it there, which spares moving a large
// record.
Result<Placed> DecodeRow(const StoredRow& r) {
  Result<Placed> p(std::in_place);
  if (Error err = DecodeRow(r, *p)) return Fail(err);
  return p;
}

namespace {
// The numbers are positions in the column list of VELKOR_PLACED_SELECT. Reordering or inserting a
// column there means changing them here too, since nothing checks the two against each other.
StoredRow storedOf(const sqlite::Rows& r) {
  StoredRow s;
  s.Entry = r.TextView(0);
  s.LocalName = r.TextView(1);
  s.Parent = r.TextView(2);
  s.Content = r.TextView(3);
  s.ContentSHA = r.TextView(4);
  s.Pinned = r.Int(5) != 0;
  s.LastOpenNs = r.Int(6);
  s.Held = r.Int(7) != 0;
  s.SeenSHA = r.TextView(8);
  return s;
}
}  // namespace

Result<Placed> scanPlaced(const sqlite::Rows& r) { return DecodeRow(storedOf(r)); }

// All or nothing: an error in a later row drops the rows already gathered.
Result<std::vector<Placed>> allPlaced(Result<sqlite::Rows> rows) {
  std::vector<Placed> out;
  if (Error err = eachPlaced(std::move(rows), [&](Placed&& p) { out.push_back(std::move(p)); })) {
    return Fail(err);
  }
  return out;
}

// With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
// library's default would throw from dump instead.
std::string jsonList(std::span<const std::string> texts) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : texts) list.push_back(t);
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keyed by the id inside the entry. An empty list returns at once without a query, and a repeated
// id still gives one record, because IN matches a row once.
Result<std::map<std::string, Placed>> placedManyOn(sqlite::Conn& q, std::span<const std::string> ids) {
  std::map<std::string, Placed> out;
  if (ids.empty()) return out;
  Error err = eachPlaced(q.Query(kPlacedMany, {jsonList(ids)}), [&](Placed&& p) {
    std::string id = p.Entry.ID;
    out.emplace(std::move(id), std::move(p));
  });
  if (err) return Fail(err);
  return out;
}

// Empty text is version 0. One leading sign is skipped before the digits: "+7" gives 7, "-0" gives
// 0, "-7" gives nothing. Trailing characters, as in "7x", and numbers beyond int64 give nothing as
// well.
std::optional<int64_t> parseVersion(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end has to be compared to
  // catch "7x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (text.front() == '-' && v != 0) return std::nullopt;
  return v;
}

// Fills only what the rule leaves unset, so code holding a completed rule can call Local, Key and
// ReservedInRoot without checking them. The default key is the name itself: names then clash only
// when their bytes are equal.
NameRule withDefaults(NameRule rule) {
  if (rule.Name.empty()) rule.Name = "linux";
  if (!rule.Local) rule.Local = [](std::string_view n) { return names::LocalName(n); };
  if (!rule.Key) rule.Key = [](std::string_view n) { return std::string(n); };
  if (!rule.ReservedInRoot) rule.ReservedInRoot = [](std::string_view n) { return names::ReservedInRoot(n); };
  return rule;
}

// Covers the local name and the parent besides the entry, so a local move or rename changes the
// version even when the server's entry is the same. The zero bytes keep the parts apart: name "ab"
// under "c" and name "a" under "bc" would otherwise join to the same text.
std::string MetadataVersion(const Placed& p) {
  std::string joined = api::MetadataVersion(p.Entry);
  joined += '\0';
  joined += p.LocalName;
  joined += '\0';
  joined += p.Parent;
  return arkel::Sha256Hex(joined);
}

Result<std::optional<Placed>> placedOn(sqlite::Conn& q, std::string_view id) {
  return firstPlaced(q.Query(kPlacedByID, {id}));
}

namespace {

// By bytes, as SQLite's own collation compares text; a place holds one row a
// name. Rows mostly come nearly in this order already, and a row is big to
// move: the order is found on positions, and the rows move once.
void orderByName(std::vector<Placed>& kids) {
  if (kids.size() < 2) return;
  auto byName = [&](uint32_t a, uint32_t b) { return kids[a].LocalName < kids[b].LocalName; };
  std::vector<uint32_t> order(kids.size());
  std::iota(order.begin(), order.end(), 0u);
  if (std::is_sorted(order.begin(), order.end(), byName)) return;
  // Sorts positions, not rows: names b, a, c give the order 1, 0, 2. The comparison reads kids, so
  // no row may be moved before the order is complete.
  std::sort(order.begin(), order.end(), byName);
  std::vector<Placed> out;
  out.reserve(kids.size());
  for (uint32_t i : order) out.push_back(std::move(kids[i]));
  kids = std::move(out);
}

}  // namespace

// The statement has no ORDER BY; the order by local name is made here, and a failed read is
// returned as it is.
Result<std::vector<Placed>> childrenOn(sqlite::Conn& q, std::string_view parent) {
  auto kids = allPlaced(q.Query(kChildren, {parent}));
  if (kids) orderByName(*kids);
  return kids;
}

// An empty version means the content version of the stored entry, which costs a read and a decode
// before the update. Callers hold a transaction or the index lock, so the entry read is the one
// the update then applies to.
Error setContentOn(sqlite::Conn& q, std::string_view id, std::string_view state,
                   std::string_view version) {
  std::string v(version);
  if (v.empty()) {
    auto json = firstText(q.Query("SELECT entry FROM items WHERE id = ?", {id}));
    if (!json) return json.error();
    if (!*json) return unknownID(id, sqlite::ErrNoRows);
    auto entry = api::DecodeStoredEntry(**json);
    if (!entry) return base::Errorf("запись {} в указателе не читается: {}", id, entry.error());
    v = api::ContentVersion(*entry);
  }
  // A cloud row has no local content, so its version is cleared whatever was passed or derived
  // above.
  if (state == kContentCloud) v.clear();
  auto res = q.Exec("UPDATE items SET content = ?, content_sha = ? WHERE id = ?", {state, v, id});
  if (!res) return res.error();
  // SQLite counts a matched row as affected even when the values stay the same, so zero means
  // there is no such id.
  if (res->RowsAffected == 0) return unknownID(id, sqlite::ErrNoRows);
  return {};
}

// Unlike setContentOn, an empty version is stored as it is, not replaced by the entry's own.
Error setSeenOn(sqlite::Conn& q, std::string_view id, std::string_view version) {
  auto res = q.Exec("UPDATE items SET seen_sha = ? WHERE id = ?", {version, id});
  if (!res) return res.error();
  if (res->RowsAffected == 0) return unknownID(id, sqlite::ErrNoRows);
  return {};
}

// A missing key reads as empty text. setState deletes the key for an empty value, so the two
// states are one and the same to callers.
Result<std::string> stateValue(sqlite::Conn& q, std::string_view key) {
  auto value = firstText(q.Query("SELECT value FROM state WHERE key = ?", {key}));
  if (!value) return Fail(value.error());
  return value->value_or(std::string());
}

Error setState(sqlite::Conn& q, std::string_view key, std::string_view value) {
  if (value.empty()) return base::ErrorOf(q.Exec("DELETE FROM state WHERE key = ?", {key}));
  return base::ErrorOf(q.Exec(
      "INSERT INTO state (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value}));
}

// No stored value is generation 0, but text that is not wholly a number is an error: store marks
// rows with this number, and quietly starting again from 0 would mark them with a wrong one.
Result<int64_t> walkGeneration(sqlite::Conn& q) {
  auto text = stateValue(q, "walk");
  if (!text) return Fail(text.error());
  if (text->empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) {
    return Fail(Error::New(fmt::format("номер обхода указателя {} не читается", base::Quote(*text))));
  }
  return v;
}

// Three outcomes: an error when the state can't be read or decoded, an empty optional when no key
// is set, or the decoded key. Without a key, store writes rows with no tag, and SetTagKey fills
// those in later.
Result<std::optional<std::string>> tagKey(sqlite::Conn& q) {
  auto text = stateValue(q, "tagKey");
  if (!text) return Fail(text.error());
  if (text->empty()) return std::optional<std::string>();
  auto key = api::Base64URLDecode(*text);
  if (!key) return Fail(base::Wrap(key.error(), "ключ меток указателя"));
  return std::optional<std::string>(std::move(*key));
}

// --- Tx ---

Result<sqlite::Conn*> Tx::runner() const {
  if (s_->done) return Fail(ErrTxDone);
  return s_->q;
}

const NameRule& Tx::rule() const { return *s_->rule; }

Result<sqlite::ExecResult> Tx::Exec(std::string_view sql, sqlite::Args args) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return (*q)->Exec(sql, args);
}

Result<sqlite::Rows> Tx::Query(std::string_view sql, sqlite::Args args) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return (*q)->Query(sql, args);
}

Result<sqlite::Rows> Tx::QueryRow(std::string_view sql, sqlite::Args args) {
  // The writer connection is shared by every transaction: a handle kept past its
  // end must not reach it, so the ended transaction shows as the database's own failure.
  if (s_->done) return Fail(sqlite::ErrTxEnded);
  auto rows = s_->q->Query(sql, args);
  if (!rows) return rows;
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  // Here a missing row is the error ErrNoRows, unlike Placed and Lookup. On success the Rows
  // already stands on its first row: read the columns directly, as another Next would step past
  // it.
  if (!*more) return Fail(sqlite::ErrNoRows);
  return rows;
}

Result<std::optional<Placed>> Tx::Placed(std::string_view id) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return placedOn(**q, id);
}

// Gives the parent first, then the local name. The entry is not decoded, so this also works for a
// row whose entry can't be read.
Result<std::optional<std::pair<std::string, std::string>>> Tx::PlaceOf(std::string_view id) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  auto q = runner();
  if (!q) return Fail(q.error());
  auto rows = (*q)->Query("SELECT parent, local_name FROM items WHERE id = ?", {id});
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  if (!*more) return Out();
  return Out(std::pair{rows->Text(0), rows->Text(1)});
}

Result<std::vector<Placed>> Tx::Children(std::string_view parent) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return childrenOn(**q, parent);
}

// Hands over rows undecoded, so fn decides whether to pay for DecodeRow. An error from fn stops
// the pass and is returned as the result.
Error Tx::EachStoredRow(const std::function<Error(const StoredRow&)>& fn) {
  auto q = runner();
  if (!q) return q.error();
  auto rows = (*q)->Query(kStoredRows);
  if (!rows) return rows.error();
  for (;;) {
    auto more = rows->Next();
    if (!more) return more.error();
    if (!*more) return {};
    if (Error err = fn(storedOf(*rows))) return err;
  }
}

Result<std::optional<Placed>> Tx::Lookup(std::string_view parent, std::string_view name) {
  auto q = runner();
  if (!q) return Fail(q.error());
  // The key is made from the name as given. store writes name_key from the local name, so pass a
  // local name here, not the server's.
  std::string key = s_->rule->Key(name);
  return firstPlaced((*q)->Query(kLookup, {parent, key}));
}

Result<bool> Tx::HasChildren(std::string_view parent) {
  auto q = runner();
  if (!q) return Fail(q.error());
  auto rows = (*q)->Query(kHasChildren, {parent});
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  return *more && rows->Int(0) != 0;
}

Result<std::map<std::string, Placed>> Tx::PlacedMany(std::span<const std::string> ids) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return placedManyOn(**q, ids);
}

Error Tx::SetContent(std::string_view id, std::string_view state, std::string_view version) {
  auto q = runner();
  if (!q) return q.error();
  return setContentOn(**q, id, state, version);
}

Error Tx::SetSeen(std::string_view id, std::string_view version) {
  auto q = runner();
  if (!q) return q.error();
  return setSeenOn(**q, id, version);
}

Error Tx::SetLocalVersion(std::string_view id, std::string_view version) {
  auto q = runner();
  if (!q) return q.error();
  // An empty version is the stored entry's own for the content, as SetContent has it.
  if (version.empty()) {
    // Content takes the stored entry's version while the seen version becomes empty, so the two
    // differ after this branch.
    if (Error err = setContentOn(**q, id, kContentLocal, version)) return err;
    return setSeenOn(**q, id, version);
  }
  // With a version given, both versions are set in one statement and the row is written once.
  auto res = (*q)->Exec("UPDATE items SET content = ?, content_sha = ?, seen_sha = ? WHERE id = ?",
                        {kContentLocal, version, version, id});
  if (!res) return res.error();
  if (res->RowsAffected == 0) return unknownID(id, sqlite::ErrNoRows);
  return {};
}

// --- Reader ---

Result<std::optional<Placed>> Reader::Placed(std::string_view id) const {
  if (!pool_) return Fail(sqlite::ErrClosed);
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  return placedOn(**conn, id);
}

// The rows are read into the vector in full before the borrowed connection goes out of scope, so
// the result doesn't depend on it.
Result<std::vector<Placed>> Reader::Children(std::string_view parent) const {
  if (!pool_) return Fail(sqlite::ErrClosed);
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  return childrenOn(**conn, parent);
}

Result<std::optional<Placed>> Reader::Lookup(std::string_view parent, std::string_view name) const {
  if (!pool_) return Fail(sqlite::ErrClosed);
  // The key is worked out before a connection is taken, so none is held from the pool meanwhile.
  std::string key = rule_->Key(name);
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  return firstPlaced((*conn)->Query(kLookup, {parent, key}));
}

// --- Index: single statements under the index lock ---

Result<std::optional<Placed>> Index::Placed(std::string_view id) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return placedOn(*db_, id);
}

Result<std::vector<Placed>> Index::Children(std::string_view parent) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return childrenOn(*db_, parent);
}

namespace {
Result<std::vector<ChildName>> childNamesOn(sqlite::Conn& q, std::string_view parent) {
  auto rows = q.Query(kChildNames, {parent});
  if (!rows) return Fail(rows.error());
  std::vector<ChildName> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) return out;
    // The folder test is NULL when an entry has no type; SQLite reads that as integer 0, so such a
    // row counts as not a folder.
    out.push_back(ChildName{rows->Text(0), rows->Text(1), rows->Int(2) != 0});
  }
}
}  // namespace

Result<std::vector<Index::Child>> Index::ChildNames(std::string_view parent) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return childNamesOn(*db_, parent);
}

Result<std::vector<ChildName>> Tx::ChildNames(std::string_view parent) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return childNamesOn(**q, parent);
}

Result<std::string> Index::State(std::string_view key) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return stateValue(*db_, key);
}

Error Index::SetState(std::string_view key, std::string_view value) {
  auto lk = lock();
  if (!lk) return lk.error();
  return setState(*db_, key, value);
}

// Anything but "1", a missing key included, means not completed. State takes the index lock
// itself.
Result<bool> Index::WalkCompleted() {
  auto v = State("walkCompleted");
  if (!v) return Fail(v.error());
  return *v == "1";
}

Error Index::SetContent(std::string_view id, std::string_view state, std::string_view version) {
  auto lk = lock();
  if (!lk) return lk.error();
  return setContentOn(*db_, id, state, version);
}

// Stores the key and tags the untagged rows in one transaction, so the key is not stored apart
// from the tags made with it. Rows that already have a tag keep it, and "#new:" rows, made locally
// and not by the server, get none.
Error Index::SetTagKey(std::string_view key) {
  std::string k(key);
  return transaction([&](sqlite::Conn& q) -> Error {
    if (Error err = setState(q, "tagKey", api::Base64URLEncode(k))) return err;
    // The ids are collected before the first update, because SQLite doesn't define what a running
    // SELECT sees when the rows it walks are changed.
    auto ids = texts(q.Query("SELECT id FROM items WHERE tag IS NULL AND id NOT LIKE '#new:%'"));
    if (!ids) return ids.error();
    for (const auto& id : *ids) {
      auto res = q.Exec("UPDATE items SET tag = ? WHERE id = ?", {api::Tag(k, id), id});
      if (!res) return res.error();
    }
    return {};
  });
}

// True when the statement yields no row. Only the first step is made, so the statements passed in
// end with LIMIT 1.
Result<bool> Index::none(std::string_view sql) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  auto rows = db_->Query(sql);
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  return !*more;
}

Result<bool> Index::Empty() { return none("SELECT 1 FROM items LIMIT 1"); }

// A failed read counts as something pinned, since the bool can't carry an error. Empty, by
// contrast, returns the failure.
bool Index::AnyPinned() {
  auto none = this->none("SELECT 1 FROM items WHERE pinned = 1 LIMIT 1");
  return !none || !*none;
}

// Empty text means no version is recorded for the id, which matches SetPartialVersion deleting the
// row when given an empty one.
Result<std::string> Index::PartialVersion(std::string_view id) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  auto version = firstText(db_->Query("SELECT sha256 FROM partials WHERE id = ?", {id}));
  if (!version) return Fail(version.error());
  return version->value_or(std::string());
}

Error Index::SetPartialVersion(std::string_view id, std::string_view version) {
  auto lk = lock();
  if (!lk) return lk.error();
  if (version.empty()) return base::ErrorOf(db_->Exec("DELETE FROM partials WHERE id = ?", {id}));
  return base::ErrorOf(db_->Exec(
      "INSERT INTO partials (id, sha256) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET sha256 = excluded.sha256",
      {id, version}));
}

// With needingContent, only the pinned files whose content is not local and whose entry has a
// sha256; otherwise every pinned file outside the trash.
Result<std::vector<Placed>> Index::PinnedFiles(bool needingContent) {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return allPlaced(db_->Query(needingContent ? kPinnedFilesNeedingContent : kPinnedFiles));
}

}  // namespace velkor::index
