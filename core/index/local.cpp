// Local rows: items made here under local ids, rows held at the place and name
// the user gave them while their move or rename is queued, hidden rows of local
// deletions, their release to the server's place, the exchange of a local id
// for the server's, renumbering, and the removal and reading of subtrees.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "core/arkel/random.h"
#include "core/index/internal.h"
#include "core/names/names.h"

namespace velkor::index {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kLocalPrefix = "#new:";
// A row whose place climbs further than this has no root.
constexpr int kMaxClimb = 100000;

// parent = +?: one plan, not one per parent (see rows.cpp).
constexpr std::string_view kNameTaken = "SELECT 1 FROM items WHERE parent = +? AND name_key = ? AND id <> ?";
constexpr std::string_view kParentOf = "SELECT parent FROM items WHERE id = ?";
#define VELKOR_INSERT_LOCAL_HEAD \
  "INSERT INTO items (id, parent, local_name, name_key, name, access, tag, seen, entry, held) VALUES "
#define VELKOR_INSERT_LOCAL_ROW "(?, ?, ?, ?, ?, ?, NULL, ?, ?, 1)"
constexpr std::string_view kInsertLocal = VELKOR_INSERT_LOCAL_HEAD VELKOR_INSERT_LOCAL_ROW;
// The rows a statement of AddLocals carries, largest first. A statement per
// row pays SQLite's start and end of a statement (cursors on the table and its
// four indexes opened and freed, the statement's journal) for each; one with
// many rows pays them once, and the fixed sizes keep every text prepared once
// per connection.
constexpr size_t kLocalRuns[] = {64, 16, 4};
constexpr size_t kLocalArgs = 8;  // values bound for each row

const sqlite::RowsText& insertLocalSQL() {
  static const sqlite::RowsText texts(VELKOR_INSERT_LOCAL_HEAD, VELKOR_INSERT_LOCAL_ROW, "", kLocalRuns);
  return texts;
}
constexpr std::string_view kHold =
    "UPDATE items SET parent = ?, local_name = ?, name_key = ?, held = 1 WHERE id = ?";
constexpr std::string_view kHoldHere = "UPDATE items SET held = 1 WHERE id = ?";
constexpr std::string_view kRelease =
    "UPDATE items SET parent = ?, local_name = ?, name_key = ?, name = ?, access = ?, held = 0 WHERE id = ?";
constexpr std::string_view kRename = "UPDATE items SET local_name = ?, name_key = ? WHERE id = ?";
// A bare parameter compared with parent binds the plan to its value (the
// trash's partial index is chosen by it), so SQLite would compile the
// statement again at every call; the unary plus keeps one plan.
constexpr std::string_view kChildParentID =
    "UPDATE items SET entry = json_set(entry, '$.parentId', ?1) "
    "WHERE parent = +?2 AND json_extract(entry, '$.parentId') = +?3";
constexpr std::string_view kMoveChildren = "UPDATE items SET parent = ?1 WHERE parent = +?2";
constexpr std::string_view kHasChildren = "SELECT 1 FROM items WHERE parent = +? LIMIT 1";
constexpr std::string_view kDeleteRow = "DELETE FROM items WHERE id = ?";
constexpr std::string_view kDeletePartial = "DELETE FROM partials WHERE id = ?";
constexpr std::string_view kRekeyRow =
    "UPDATE items SET id = ?, name = ?, access = ?, tag = ?, seen = ?, entry = ?, content = ?, content_sha = ? "
    "WHERE id = ?";
// kRekeyRow for a held row that is released where it stands, in the same write
// (with the version the disk holds, which a file sent from here may bring).
constexpr std::string_view kRekeyReleased =
    "UPDATE items SET id = ?, name = ?, access = ?, tag = ?, seen = ?, entry = ?, content = ?, content_sha = ?, "
    "seen_sha = ?, name_key = ?, held = 0 WHERE id = ?";
constexpr std::string_view kRekeyPartial = "UPDATE partials SET id = ? WHERE id = ?";
constexpr std::string_view kForgetRows = "DELETE FROM items WHERE id IN (SELECT value FROM json_each(?))";
constexpr std::string_view kForgetPartials = "DELETE FROM partials WHERE id IN (SELECT value FROM json_each(?))";

// The rows below a start, depth by depth. The depth bound only stops a damaged
// file whose places form a loop (Hold refuses to make one).
#define VELKOR_SUBTREE_FROM(start)                                                      \
  "WITH RECURSIVE sub(root, id, depth) AS ("                                             \
  " SELECT id, id, 0 FROM items WHERE " start                                           \
  " UNION ALL"                                                                          \
  " SELECT s.root, i.id, s.depth + 1 FROM items i JOIN sub s ON i.parent = s.id"        \
  " WHERE s.depth < 100000) "
constexpr std::string_view kSubtree =
    VELKOR_SUBTREE_FROM("id = ?") VELKOR_PLACED_SELECT
    "JOIN sub ON items.id = sub.id ORDER BY sub.depth, items.local_name";
constexpr std::string_view kSubtreeMany =
    VELKOR_SUBTREE_FROM("id IN (SELECT value FROM json_each(?))") "SELECT " VELKOR_PLACED_COLUMNS
    ", sub.root FROM items JOIN sub ON items.id = sub.id ORDER BY sub.root, sub.depth, items.local_name";

// The open transaction's runner, rule and marks, for the operations below.
struct Local {
  sqlite::Conn& q;
  const NameRule& rule;

  Result<std::optional<Placed>> row(std::string_view id) { return placedOn(q, id); }

  // The row, or "запись … не в указателе" wrapping the no-row failure.
  Result<Placed> mustBe(std::string_view id) {
    auto p = placedOn(q, id);
    if (!p) return Fail(p.error());
    if (!*p) return Fail(base::Errorf("запись {} не в указателе: {}", id, sqlite::ErrNoRows));
    return std::move(**p);
  }

  // Whether another row than ownID holds name at place.
  Result<bool> nameTaken(std::string_view place, std::string_view name, std::string_view ownID) {
    if (place.empty() && rule.ReservedInRoot(name)) return true;
    auto found = firstText(q.Query(kNameTaken, {place, rule.Key(name), ownID}));
    if (!found) return Fail(found.error());
    return found->has_value();
  }

  // Refuses a place at or inside the row itself.
  Error refuseCycle(std::string_view id, std::string_view place) {
    std::string cur(place);
    for (int climbs = 0;; ++climbs) {
      if (cur.empty() || cur == kTrash || cur == kHidden) return {};
      if (cur == id) return Error::New(fmt::format("запись {} нельзя поместить в саму себя", id));
      if (climbs > kMaxClimb) return Error::New(fmt::format("у места {} нет корня", place));
      auto parent = firstText(q.Query(kParentOf, {cur}));
      if (!parent) return parent.error();
      if (!*parent) return {};
      cur = std::move(**parent);
    }
  }

  Result<Placed> hold(std::string_view id, std::string_view place, std::string_view name) {
    auto p = mustBe(id);
    if (!p) return Fail(p.error());
    if (p->Parent == place && p->LocalName == name && !(place.empty() && rule.ReservedInRoot(name))) {
      // Held where it stands: no other row can have its name there (the place
      // and key are unique) and its own place is no cycle.
      if (auto r = q.Exec(kHoldHere, {id}); !r) return Fail(r.error());
      p->Held = true;
      return std::move(*p);
    }
    auto taken = nameTaken(place, name, id);
    if (!taken) return Fail(taken.error());
    if (*taken) return Fail(ErrNameTaken);
    if (Error err = refuseCycle(id, place)) return Fail(err);
    if (auto r = q.Exec(kHold, {place, name, rule.Key(name), id}); !r) return Fail(r.error());
    // The statement changed only these columns: the row as read is the row as stored.
    p->Parent = std::string(place);
    p->LocalName = std::string(name);
    p->Held = true;
    return std::move(*p);
  }

  // Gives the server row's children that clash with the local row's children
  // the first numbered name free under both.
  Error numberTwinChildren(std::string_view localID, std::string_view serverID) {
    auto kids = childrenOn(q, serverID);
    if (!kids) return kids.error();
    std::vector<api::Entry> entries;
    entries.reserve(kids->size());
    for (const auto& k : *kids) entries.push_back(k.Entry);
    std::map<std::string, const Placed*, std::less<>> byID;
    for (const auto& k : *kids) byID.emplace(k.Entry.ID, &k);
    Batch b(q, rule);
    for (const api::Entry* e : ordered(entries)) {
      const Placed& child = *byID.at(e->ID);
      auto taken = nameTaken(localID, child.LocalName, "");
      if (!taken) return taken.error();
      if (!*taken) continue;
      std::string start = child.Held || IsLocal(e->ID) ? child.LocalName : rule.Local(e->Name);
      auto name = freeName(b, start, e->IsFolder(), serverID, e->ID, localID);
      if (!name) return name.error();
      if (auto r = q.Exec(kRename, {*name, rule.Key(*name), e->ID}); !r) return r.error();
    }
    return {};
  }
};

// Splits a local name into the name without its " (N)" ending (extension kept)
// and N; a name without such an ending, or with N of 1 or less, is itself and 1.
std::pair<std::string, int64_t> withoutNumber(std::string_view name, bool folder) {
  std::string_view stem = name, ext;
  if (!folder) std::tie(stem, ext) = names::split(name);
  if (stem.size() >= 4 && stem.back() == ')') {
    size_t open = stem.rfind(" (");
    if (open != std::string_view::npos && open > 0 && open + 3 < stem.size()) {
      std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
      bool allDigits = !digits.empty() && digits.size() <= 18 &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (allDigits) {
        int64_t n = std::stoll(std::string(digits));
        if (n > 1) return {std::string(stem.substr(0, open)) + std::string(ext), n};
      }
    }
  }
  return {std::string(name), 1};
}

}  // namespace

std::string NewLocalID() {
  // The random bytes are drawn a few hundred ids at a time: a burst of new
  // files takes thousands of ids in one transaction, and a draw of 16 bytes
  // costs the generator's locking and reseed checks each time.
  static std::mutex mu;
  static std::array<unsigned char, 4096> pool;
  static size_t used = pool.size();
  unsigned char b[16];
  {
    std::lock_guard lk(mu);
    if (used + sizeof b > pool.size()) {
      // A local id that is not random could collide with another; nothing can go on.
      if (!arkel::RandomBytes(pool)) std::abort();
      used = 0;
    }
    std::memcpy(b, pool.data() + used, sizeof b);
    used += sizeof b;
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The prefix, then the bytes in lower-case hex grouped 4-2-2-2-6, written in
  // place: one id per new file, where formatting pieces of a hex text cost as
  // much as drawing the bytes.
  constexpr char kDigits[] = "0123456789abcdef";
  std::string id(kLocalPrefix.size() + 36, '-');
  std::copy(kLocalPrefix.begin(), kLocalPrefix.end(), id.begin());
  size_t at = kLocalPrefix.size();
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dash already there
    id[at++] = kDigits[b[i] >> 4];
    id[at++] = kDigits[b[i] & 0x0F];
  }
  return id;
}

bool IsLocal(std::string_view id) { return id.starts_with(kLocalPrefix); }

void Tx::Durable() { s_->durable = true; }

void Tx::Unsynced() { s_->unsynced = true; }

Error Tx::AddLocal(std::string_view place, std::string_view localName, const api::Entry& e) {
  auto json = insertLocal(place, localName, e);
  return json ? Error{} : json.error();
}

Stored Tx::AddLocals(std::span<const NewLocal> rows) {
  Stored out;
  auto q = runner();
  if (!q) {
    out.Err = q.error();
    return out;
  }
  Local l{**q, *s_->rule};
  // The rows that the checks made before an insert let through, up to the
  // first they refuse: that one goes in alone, which tells the refusal.
  size_t checked = 0;
  for (; checked < rows.size(); ++checked) {
    const NewLocal& r = rows[checked];
    if (!IsLocal(r.Entry->ID) || (r.Place.empty() && l.rule.ReservedInRoot(r.LocalName))) break;
  }
  if (checked >= kLocalRuns[std::size(kLocalRuns) - 1] && !s_->walk) {
    auto gen = walkGeneration(l.q);
    if (!gen) {
      out.Err = gen.error();
      return out;
    }
    s_->walk = *gen;
  }
  std::vector<std::string> texts;  // each row's entry text and name key, alive for its statement
  std::vector<sqlite::Arg> args;
  auto alone = [&](size_t i) {
    const NewLocal& r = rows[i];
    auto json = insertLocal(r.Place, r.LocalName, *r.Entry);
    if (!json) return json.error();
    out.Count = i + 1;
    return Error{};
  };
  size_t at = 0;
  while (at < rows.size()) {
    size_t run = at < checked ? insertLocalSQL().Fit(checked - at) : 0;
    if (run == 0) {
      if (Error err = alone(at)) {
        out.Err = err;
        return out;
      }
      ++at;
      continue;
    }
    texts.clear();
    args.clear();
    texts.reserve(2 * run);
    args.reserve(kLocalArgs * run);
    for (size_t i = at; i < at + run; ++i) {
      texts.push_back(api::EncodeEntry(*rows[i].Entry));
      texts.push_back(l.rule.Key(rows[i].LocalName));
    }
    for (size_t i = at; i < at + run; ++i) {
      const NewLocal& r = rows[i];
      const api::Entry& e = *r.Entry;
      const std::string& json = texts[2 * (i - at)];
      const std::string& key = texts[2 * (i - at) + 1];
      for (sqlite::Arg a : {sqlite::Arg(e.ID), sqlite::Arg(r.Place), sqlite::Arg(r.LocalName), sqlite::Arg(key),
                            sqlite::Arg(e.Name), sqlite::Arg(e.Access), sqlite::Arg(*s_->walk), sqlite::Arg(json)}) {
        args.push_back(a);
      }
    }
    auto res = l.q.Exec(insertLocalSQL().For(run), args);
    if (!res) {
      if (!sqlite::IsCode(res.error(), SQLITE_CONSTRAINT)) {
        out.Err = res.error();
        return out;
      }
      // A clash refuses the whole statement, which leaves nothing behind: its
      // rows go in one at a time, those before the clash stored as AddLocal
      // would have stored them.
      for (size_t end = at + run; at < end; ++at) {
        if (Error err = alone(at)) {
          out.Err = err;
          return out;
        }
      }
      continue;
    }
    Durable();
    at += run;
    out.Count = at;
  }
  return out;
}

Result<Placed> Tx::PutLocal(std::string_view place, std::string_view localName, const api::Entry& e) {
  auto json = insertLocal(place, localName, e);
  if (!json) return Fail(json.error());
  // The new row as stored, without reading it back: its entry is the text
  // just written, every other column the given value or its default.
  auto stored = api::DecodeStoredEntry(*json);
  if (!stored) return Fail(base::Errorf("запись указателя {} не читается: {}", base::Quote(localName), stored.error()));
  index::Placed p;
  p.Entry = std::move(*stored);
  p.LocalName = std::string(localName);
  p.Parent = std::string(place);
  p.Content = std::string(kContentCloud);
  p.Held = true;
  return p;
}

// Inserts the row and gives the entry's text as stored.
Result<std::string> Tx::insertLocal(std::string_view place, std::string_view localName, const api::Entry& e) {
  auto q = runner();
  if (!q) return Fail(q.error());
  Local l{**q, *s_->rule};
  if (!IsLocal(e.ID)) {
    return Fail(Error::New(
        fmt::format("запись {} не местная: новую запись указатель принимает только с местным id", e.ID)));
  }
  if (place.empty() && l.rule.ReservedInRoot(localName)) return Fail(ErrNameTaken);
  if (!s_->walk) {
    auto gen = walkGeneration(l.q);
    if (!gen) return Fail(gen.error());
    s_->walk = *gen;
  }
  std::string json = api::EncodeEntry(e);
  auto r = l.q.Exec(kInsertLocal, {e.ID, place, localName, l.rule.Key(localName), e.Name, e.Access, *s_->walk, json});
  if (!r) {
    // The id is the key and the name key is unique in its folder, so the
    // insert itself finds a clash (refused, it leaves the transaction as it
    // was): the rows are looked at only to tell which one, as a burst of new
    // files would otherwise read twice for every row it writes.
    if (sqlite::IsCode(r.error(), SQLITE_CONSTRAINT)) {
      auto existing = l.row(e.ID);
      if (!existing) return Fail(existing.error());
      if (*existing) return Fail(Error::New(fmt::format("запись {} уже в указателе", e.ID)));
      auto taken = l.nameTaken(place, localName, e.ID);
      if (!taken) return Fail(taken.error());
      if (*taken) return Fail(ErrNameTaken);
    }
    return Fail(r.error());
  }
  Durable();
  return json;
}

Result<Placed> Tx::Hold(std::string_view id, std::string_view place, std::string_view localName) {
  auto q = runner();
  if (!q) return Fail(q.error());
  Durable();
  return Local{**q, *s_->rule}.hold(id, place, localName);
}

Error Tx::Hide(std::string_view id) {
  std::string own(id);
  return base::ErrorOf(Hold(own, kHidden, own));
}

namespace {

// Returns the row p (as read) to its server place; name is the local name as
// the user sees it.
Result<Placed> releaseRow(Tx& tx, Local& l, Batch& b, Placed p, std::string_view name) {
  if (!p.Held) return p;
  const std::string id = p.Entry.ID;
  auto place = serverPlace(b, p.Entry);
  if (!place) return Fail(place.error());
  // The server's place can lie inside the row itself, in a folder the user
  // moved into it whose move is still queued: released there the row would sit
  // inside itself and every walk down the tree would circle. It stays held where
  // it stands until that move has been settled.
  if (l.refuseCycle(id, *place)) return p;
  std::string local = p.LocalName;
  if (p.Parent != *place || name != p.Entry.Name) {
    auto fresh = serverLocalName(b, *place, p.Entry);
    if (!fresh) return Fail(fresh.error());
    local = std::move(*fresh);
  }
  tx.Durable();
  auto r = l.q.Exec(kRelease, {*place, local, l.rule.Key(local), p.Entry.Name, p.Entry.Access, id});
  if (!r) return Fail(r.error());
  // The statement changed only these columns: the row as read is the row as stored.
  p.Parent = std::move(*place);
  p.LocalName = std::move(local);
  p.Held = false;
  return p;
}

Error notOnServer(std::string_view id) {
  return Error::New(fmt::format("запись {} ещё не на сервере: ей некуда вернуться", id));
}

}  // namespace

Result<Placed> Tx::Release(std::string_view id, std::string_view name) {
  auto q = runner();
  if (!q) return Fail(q.error());
  if (IsLocal(id)) return Fail(notOnServer(id));
  Local l{**q, *s_->rule};
  auto p = l.mustBe(id);
  if (!p) return Fail(p.error());
  Batch b(*s_->q, *s_->rule, &s_->tagKey, &s_->walk);
  return releaseRow(*this, l, b, std::move(*p), name);
}

Result<std::optional<index::Placed>> Tx::ReleaseAsNamed(std::string_view id) {
  auto q = runner();
  if (!q) return Fail(q.error());
  if (IsLocal(id)) return Fail(notOnServer(id));
  Local l{**q, *s_->rule};
  auto p = l.row(id);
  if (!p) return Fail(p.error());
  if (!*p) return std::optional<index::Placed>();
  Batch b(*s_->q, *s_->rule, &s_->tagKey, &s_->walk);
  std::string name = names::ForServer((*p)->LocalName);
  auto r = releaseRow(*this, l, b, std::move(**p), name);
  if (!r) return Fail(r.error());
  return std::optional<index::Placed>(std::move(*r));
}

Result<Placed> Tx::Rekey(std::string_view localID, const api::Entry& server) {
  return rekey(localID, server, false);
}

Result<Placed> Tx::RekeyReleased(std::string_view localID, const api::Entry& server,
                                  std::string_view localVersion, bool* laid) {
  return rekey(localID, server, true, localVersion, laid);
}

Result<Placed> Tx::rekey(std::string_view localID, const api::Entry& server, bool release,
                         std::string_view localVersion, bool* laid) {
  if (laid) *laid = false;
  auto q = runner();
  if (!q) return Fail(q.error());
  Local l{**q, *s_->rule};
  if (!IsLocal(localID)) return Fail(Error::New(fmt::format("запись {} не местная", localID)));
  // The empty id is the top of the tree, never a row; "#trash" and "#hidden" are places.
  if (IsLocal(server.ID) || server.ID.empty() || server.ID == kTrash || server.ID == kHidden) {
    return Fail(Error::New(fmt::format("id сервера {} — местный", server.ID)));
  }
  if (Error err = checkServerID(server)) return Fail(err);
  auto mine = l.mustBe(localID);
  if (!mine) return Fail(mine.error());
  if (mine->Entry.IsFolder() != server.IsFolder()) {
    return Fail(Error::New(fmt::format("запись {} ({}) не может стать записью {} ({})", localID,
                                       mine->Entry.Type, server.ID, server.Type)));
  }
  auto twin = l.row(server.ID);
  if (!twin) return Fail(twin.error());
  if (*twin && (*twin)->Entry.IsFolder() != mine->Entry.IsFolder()) {
    return Fail(Error::New(fmt::format("запись {} ({}) не может заменить запись {} ({})", localID,
                                       mine->Entry.Type, server.ID, (*twin)->Entry.Type)));
  }
  Durable();
  if (*twin) {
    if (Error err = l.numberTwinChildren(localID, server.ID)) return Fail(err);
  }
  // Most rows rekeyed are new files, with nothing below them: one read finds
  // that, where the two writes cost a write statement's start and end each.
  auto child = firstText(l.q.Query(kHasChildren, {localID}));
  if (!child) return Fail(child.error());
  if (*child) {
    if (auto r = l.q.Exec(kChildParentID, {server.ID, localID, localID}); !r) return Fail(r.error());
    if (auto r = l.q.Exec(kMoveChildren, {server.ID, localID}); !r) return Fail(r.error());
  }
  if (*twin) {
    if (auto r = l.q.Exec(kDeleteRow, {server.ID}); !r) return Fail(r.error());
    if (auto r = l.q.Exec(kDeletePartial, {server.ID}); !r) return Fail(r.error());
  }
  Batch b(*s_->q, *s_->rule, &s_->tagKey, &s_->walk);
  auto key = b.tagKey();
  if (!key) return Fail(key.error());
  std::optional<std::string> tag;
  if (**key) tag = api::Tag(***key, server.ID);
  auto gen = b.walk();
  if (!gen) return Fail(gen.error());
  std::string json = api::EncodeEntry(server);
  // Local content of another version than the server's is no longer current,
  // as Accept has it.
  if (mine->Content != kContentCloud && mine->ContentSHA != api::ContentVersion(server)) {
    mine->Content = std::string(kContentCloud);
    mine->ContentSHA.clear();
  }
  if (!mine->Held) {
    if (auto r = l.q.Exec(kRekeyRow, {server.ID, server.Name, server.Access, tag, *gen, json, mine->Content,
                                      mine->ContentSHA, localID});
        !r) {
      return Fail(r.error());
    }
    if (auto r = l.q.Exec(kRekeyPartial, {server.ID, localID}); !r) return Fail(r.error());
    // A row no longer held goes where the server has the entry, as Accept
    // puts it; a release would leave it there.
    return store(b, liveParent(server), server, nullptr);
  }
  // A held row keeps its place and marks, as Accept leaves them; its entry is
  // the text about to be written.
  auto stored = api::DecodeStoredEntry(json);
  if (!stored) return Fail(base::Errorf("запись указателя {} не читается: {}", base::Quote(server.ID), stored.error()));
  mine->Entry = std::move(*stored);
  // Most rows released after their rekey are new files the server put where
  // the user did, under the same name: the release changes no place or name,
  // and the rekey's write can clear the hold itself instead of writing the
  // row a second time. The cycle is checked before the write: until then the
  // row's children already name server.ID as their parent, as they will after.
  bool here = false;
  if (release) {
    auto place = serverPlace(b, mine->Entry);
    if (!place) return Fail(place.error());
    here = *place == mine->Parent && names::ForServer(mine->LocalName) == mine->Entry.Name &&
           mine->Entry.Name == server.Name && mine->Entry.Access == server.Access &&
           !l.refuseCycle(server.ID, *place);
  }
  if (here) {
    // The version on disk is the one SetLocalVersion would write after.
    if (!localVersion.empty()) {
      mine->Content = std::string(kContentLocal);
      mine->ContentSHA = std::string(localVersion);
      mine->SeenSHA = std::string(localVersion);
    }
    if (auto r = l.q.Exec(kRekeyReleased, {server.ID, server.Name, server.Access, tag, *gen, json, mine->Content,
                                           mine->ContentSHA, mine->SeenSHA, l.rule.Key(mine->LocalName), localID});
        !r) {
      return Fail(r.error());
    }
    mine->Held = false;
    if (laid) *laid = !localVersion.empty();
  } else if (auto r = l.q.Exec(kRekeyRow, {server.ID, server.Name, server.Access, tag, *gen, json, mine->Content,
                                           mine->ContentSHA, localID});
             !r) {
    return Fail(r.error());
  }
  if (auto r = l.q.Exec(kRekeyPartial, {server.ID, localID}); !r) return Fail(r.error());
  if (!release || here) return std::move(*mine);
  std::string name = names::ForServer(mine->LocalName);
  return releaseRow(*this, l, b, std::move(*mine), name);
}

namespace {

// The next free numbered variant of name at place above the number it carries;
// ownID's own row does not count as taking a name.
Result<std::string> numberedAt(Local& l, std::string_view place, std::string_view name, bool folder,
                               std::string_view ownID, const std::function<bool(std::string_view)>& alsoTaken) {
  auto [bare, number] = withoutNumber(name, folder);
  Error failed;
  auto taken = [&](std::string_view c) {
    if (failed) return false;
    if (withoutNumber(c, folder).second <= number) return true;
    auto t = l.nameTaken(place, c, ownID);
    if (!t) {
      failed = t.error();
      return false;
    }
    return *t || (alsoTaken && alsoTaken(c));
  };
  std::string out = folder ? names::Numbered(bare, taken) : names::NumberedFile(bare, taken);
  if (failed) return Fail(failed);
  return out;
}

}  // namespace

Result<std::string> Tx::NumberedName(std::string_view place, std::string_view localName, bool folder,
                                     const std::function<bool(std::string_view)>& alsoTaken) {
  auto q = runner();
  if (!q) return Fail(q.error());
  Local l{**q, *s_->rule};
  return numberedAt(l, place, localName, folder, "", alsoTaken);
}

Result<Placed> Tx::Renumber(std::string_view id) {
  auto q = runner();
  if (!q) return Fail(q.error());
  Local l{**q, *s_->rule};
  auto p = l.mustBe(id);
  if (!p) return Fail(p.error());
  auto name = numberedAt(l, p->Parent, p->LocalName, p->Entry.IsFolder(), id, {});
  if (!name) return Fail(name.error());
  Durable();
  if (auto r = l.q.Exec(kRename, {*name, l.rule.Key(*name), id}); !r) return Fail(r.error());
  return l.mustBe(id);
}

Result<std::vector<std::string>> Tx::Forget(std::string_view id) {
  auto rows = Subtree(id);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& p : *rows) ids.push_back(p.Entry.ID);
  if (ids.empty()) return ids;
  Durable();
  std::string list = jsonList(ids);
  for (std::string_view sql : {kForgetRows, kForgetPartials}) {
    if (auto r = s_->q->Exec(sql, {list}); !r) return Fail(r.error());
  }
  return ids;
}

Result<std::vector<index::Placed>> Tx::Subtree(std::string_view id) {
  auto q = runner();
  if (!q) return Fail(q.error());
  return allPlaced((*q)->Query(kSubtree, {id}));
}

Result<std::map<std::string, std::vector<index::Placed>>> Tx::SubtreeMany(std::span<const std::string> ids) {
  auto q = runner();
  if (!q) return Fail(q.error());
  std::map<std::string, std::vector<index::Placed>> out;
  auto rows = (*q)->Query(kSubtreeMany, {jsonList(ids)});
  if (!rows) return Fail(rows.error());
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) return out;
    auto p = scanPlaced(*rows);
    if (!p) return Fail(p.error());
    out[rows->Text(9)].push_back(std::move(*p));
  }
}

}  // namespace velkor::index
