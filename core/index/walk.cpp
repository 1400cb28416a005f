// The index side of a full walk: the steps still to be listed, the generation
// that marks the rows a walk stored, the finish that removes what the walk did
// not see, and the sweep of received shares the owner closed.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/index/internal.h"

namespace velkor::index {

using base::Error;
using base::Fail;
using base::Result;

namespace {

using IDSet = std::set<std::string, std::less<>>;

// A chain of local parents longer than this counts as not inside a stale row
// (it loops or the rows are damaged).
constexpr int kMaxChain = 100'000;

constexpr std::string_view kStepColumns = "SELECT position, place, cursor FROM walk ";
// The state key of the walk's generation and the last row's rowid when it began
// ("3:1200"); a walk begun by an older client has none, or one of an earlier
// walk, and its finish looks at every row.
constexpr std::string_view kWalkLastRow = "walkLastRow";

Result<std::optional<WalkStep>> firstStep(Result<sqlite::Rows> rows) {
  if (!rows) return Fail(rows.error());
  auto more = rows->Next();
  if (!more) return Fail(more.error());
  if (!*more) return std::optional<WalkStep>();
  return std::optional<WalkStep>(WalkStep{rows->Int(0), rows->Text(1), rows->Text(2)});
}

// Local and held rows that lie inside stale rows: each climbs its chain of
// local parents; every id passed is remembered with the answer, so later chains
// stop there. Held rows the walk did not see become removal roots.
Error pendingUnder(sqlite::Conn& q, int64_t gen, const IDSet& stale, std::vector<std::string>& added,
                   IDSet& roots) {
  struct Row {
    std::string id, parent;
    bool held;
    int64_t seen;
  };
  std::vector<Row> rows;
  {
    auto r = q.Query("SELECT id, parent, held, seen FROM items WHERE (id LIKE '#new:%' OR held = 1) ORDER BY id");
    if (!r) return r.error();
    for (;;) {
      auto more = r->Next();
      if (!more) return more.error();
      if (!*more) break;
      rows.push_back({r->Text(0), r->Text(1), r->Int(2) != 0, r->Int(3)});
    }
  }
  std::map<std::string, bool, std::less<>> known;
  auto inside = [&](const std::string& start) -> Result<bool> {
    std::vector<std::string> passed;
    IDSet onPath;
    bool answer = false;
    std::string at = start;
    for (int steps = 0;; ++steps) {
      if (auto k = known.find(at); k != known.end()) {
        answer = k->second;
        break;
      }
      if (stale.contains(at)) {
        answer = true;
        break;
      }
      // A loop would only end at the step limit, with the same answer.
      if (at.empty() || at == kTrash || at == kHidden || steps >= kMaxChain || !onPath.insert(at).second) break;
      auto up = firstText(q.Query("SELECT parent FROM items WHERE id = ?", {at}));
      if (!up) return Fail(up.error());
      if (!*up) break;
      passed.push_back(at);
      at = std::move(**up);
    }
    for (auto& id : passed) known.emplace(std::move(id), answer);
    return answer;
  };
  for (const auto& row : rows) {
    auto in = inside(row.parent);
    if (!in) return in.error();
    if (!*in) continue;
    added.push_back(row.id);
    if (row.held && row.seen < gen) roots.insert(row.id);
  }
  return {};
}

}  // namespace

Error queueListing(sqlite::Conn& q, std::string_view folder) {
  return base::ErrorOf(q.Exec(
      "INSERT INTO walk (stage, place) SELECT 0, ? WHERE NOT EXISTS (SELECT 1 FROM walk WHERE place = ?)",
      {folder, folder}));
}

Error Index::BeginWalk() {
  return transaction([&](sqlite::Conn& q) -> Error {
    auto gen = walkGeneration(q);
    if (!gen) return gen.error();
    if (Error err = setState(q, "walk", std::to_string(*gen + 1))) return err;
    if (Error err = setState(q, "walkOpen", "1")) return err;
    // Every row the walk can find stale stands at or below the last row now: a
    // row keeps its rowid for life (the index is never vacuumed, which could
    // renumber them), and rows added later carry the new walk.
    auto last = firstText(q.Query("SELECT COALESCE(MAX(rowid), 0) FROM items"));
    if (!last) return last.error();
    if (Error err = setState(q, kWalkLastRow, fmt::format("{}:{}", *gen + 1, last->value_or("0")))) return err;
    if (auto r = q.Exec("DELETE FROM walk"); !r) return r.error();
    return base::ErrorOf(q.Exec("INSERT INTO walk (stage, place) VALUES (0, ''), (1, '#trash')"));
  });
}

Result<std::optional<WalkStep>> Index::WalkHead() {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  return firstStep(db_->Query(std::string(kStepColumns) + "ORDER BY stage, position LIMIT 1"));
}

Result<std::optional<WalkStep>> Index::WalkNext(std::span<const int64_t> inFlight) {
  // Never a JSON null: that would exclude every step.
  nlohmann::json list = nlohmann::json::array();
  for (int64_t p : inFlight) list.push_back(p);
  std::string positions = list.dump();
  // On a reader: every step a caller waits for was committed before it asks,
  // and the writer's lock is held by the pages of the workers the step goes to.
  if (insideTx()) return Fail(ErrInsideTx);
  if (closed_ || !reader_.pool()) return Fail(ErrIndexClosed);
  auto conn = reader_.pool()->Acquire();
  if (!conn) return Fail(conn.error());
  return firstStep((*conn)->Query(std::string(kStepColumns) +
                                      "WHERE position NOT IN (SELECT value FROM json_each(?)) "
                                      "ORDER BY stage, position LIMIT 1",
                                  {positions}));
}

namespace {

Error advanceOn(sqlite::Conn& q, const WalkStep& step, std::string_view next, std::span<const std::string> folders) {
  auto r = next.empty() ? q.Exec("DELETE FROM walk WHERE position = ?", {step.Position})
                        : q.Exec("UPDATE walk SET cursor = ? WHERE position = ?", {next, step.Position});
  if (!r) return r.error();
  for (const auto& id : folders) {
    if (Error err = queueListing(q, id)) return err;
  }
  return {};
}

}  // namespace

Error Index::AdvanceWalk(const WalkStep& step, std::string_view next, std::span<const std::string> folders) {
  return transaction([&](sqlite::Conn& q) { return advanceOn(q, step, next, folders); });
}

WalkPage::WalkPage() = default;
WalkPage::~WalkPage() = default;
WalkPage::WalkPage(WalkPage&&) noexcept = default;
WalkPage& WalkPage::operator=(WalkPage&&) noexcept = default;

WalkPage Index::PrepareWalkPage(std::span<const api::Entry> entries) const {
  // The key as last committed; the transaction makes the tags again if its own differs.
  std::optional<std::optional<std::string>> key;
  if (!closed_ && reader_.pool()) {
    if (auto conn = reader_.pool()->Acquire()) {
      if (auto k = tagKey(**conn)) key = std::move(*k);
    }
  }
  WalkPage page;
  page.p_ = std::make_unique<PreparedPage>(prepare(*rule_, std::move(key), entries));
  return page;
}

Result<ChangesResult> Index::AcceptWalkPage(std::span<const api::Entry> entries, const WalkStep& step,
                                            std::string_view next) {
  return AcceptWalkPage(PrepareWalkPage(entries), step, next);
}

namespace {

Result<ChangesResult> acceptPageOn(Batch& b, const PreparedPage& page, const WalkStep& step, std::string_view next) {
  auto r = acceptOn(b, page);
  if (!r) return r;
  std::vector<std::string> folders;
  for (const auto& p : r->Updated) {
    if (p.Entry.IsFolder()) folders.push_back(p.Entry.ID);
  }
  if (Error err = advanceOn(b.q, step, next, folders)) return Fail(err);
  return r;
}

const Error errUnprepared = Error::New("страница обхода не подготовлена");

}  // namespace

Result<ChangesResult> Index::AcceptWalkPage(const WalkPage& page, const WalkStep& step, std::string_view next) {
  if (!page.p_) return Fail(errUnprepared);
  return changes([&](sqlite::Conn& q) -> Result<ChangesResult> {
    Batch b(q, *rule_);
    return acceptPageOn(b, *page.p_, step, next);
  });
}

Result<std::vector<ChangesResult>> Index::AcceptWalkPages(std::span<const WalkPageStore> pages) {
  for (const auto& p : pages) {
    if (!p.Page || !p.Page->p_) return Fail(errUnprepared);
  }
  std::vector<ChangesResult> out;
  out.reserve(pages.size());
  Error err = transaction([&](sqlite::Conn& q) -> Error {
    Batch b(q, *rule_);
    for (const auto& p : pages) {
      auto r = acceptPageOn(b, *p.Page->p_, p.Step, p.Next);
      if (!r) return r.error();
      out.push_back(std::move(*r));
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<ChangesResult> Index::FinishWalkChanges() {
  return changes([&](sqlite::Conn& q) -> Result<ChangesResult> {
    Batch b(q, *rule_);
    auto gen = b.walk();
    if (!gen) return Fail(gen.error());
    // Only the rows that were there when the walk began, in table order (in the
    // order of ids, each row would be a seek of its own across the table): none
    // after a first walk.
    auto lastText = stateValue(q, kWalkLastRow);
    if (!lastText) return Fail(lastText.error());
    int64_t last = std::numeric_limits<int64_t>::max();
    if (const size_t colon = lastText->find(':'); colon != std::string::npos &&
                                                  parseVersion(lastText->substr(0, colon)) == *gen) {
      last = parseVersion(lastText->substr(colon + 1)).value_or(last);
    }
    auto stale = texts(q.Query(
        "SELECT id FROM items WHERE rowid <= ? AND seen < ? AND id NOT LIKE '#new:%' AND held = 0",
        {last, *gen}));
    if (!stale) return Fail(stale.error());
    std::sort(stale->begin(), stale->end());

    std::vector<std::string> doomed = *stale;
    IDSet roots;
    if (!stale->empty()) {
      IDSet staleSet(stale->begin(), stale->end());
      if (Error err = pendingUnder(q, *gen, staleSet, doomed, roots)) return Fail(err);
    }
    ChangesResult r;
    if (Error err = removeDoomed(b, roots, r, doomed)) return Fail(err);
    for (std::string_view sql : {"DELETE FROM partials WHERE id NOT IN (SELECT id FROM items)", "DELETE FROM walk"}) {
      if (auto res = q.Exec(sql); !res) return Fail(res.error());
    }
    if (Error err = setState(q, "walkOpen", "")) return Fail(err);
    if (Error err = setState(q, kWalkLastRow, "")) return Fail(err);
    if (Error err = setState(q, "walkCompleted", "1")) return Fail(err);
    return r;
  });
}

Result<std::vector<std::string>> Index::UnseenReceivedRoots() {
  auto lk = lock();
  if (!lk) return Fail(lk.error());
  auto gen = walkGeneration(*db_);
  if (!gen) return Fail(gen.error());
  if (*gen <= 1) return std::vector<std::string>();
  return texts(db_->Query(
      "SELECT id FROM items WHERE parent = '' AND seen < ? AND json_extract(entry, '$.accessRoot') = id "
      "ORDER BY id",
      {*gen}));
}

Result<ChangesResult> Index::SweepReceivedRootsChanges(std::span<const std::string> ids) {
  return changes([&](sqlite::Conn& q) -> Result<ChangesResult> {
    Batch b(q, *rule_);
    ChangesResult r;
    auto gen = b.walk();
    if (!gen) return Fail(gen.error());
    if (*gen <= 1) return r;
    for (const auto& id : ids) {
      auto still = texts(q.Query(
          "SELECT id FROM items WHERE id = ? AND parent = '' AND seen < ? AND json_extract(entry, '$.accessRoot') = id",
          {id, *gen}));
      if (!still) return Fail(still.error());
      if (still->empty()) continue;
      if (Error err = removeSubtree(b, r, id)) return Fail(err);
    }
    return r;
  });
}

Result<bool> Index::WalkOpen() {
  auto v = State("walkOpen");
  if (!v) return Fail(v.error());
  return *v == "1";
}

Result<std::string> Index::FeedCursor() { return State("cursor"); }

Error Index::SetFeedCursor(std::string_view cursor) { return SetState("cursor", cursor); }

}  // namespace velkor::index
