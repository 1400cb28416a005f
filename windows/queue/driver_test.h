// For the randomized and the crash tests: a driver that plays the queue's
// callers at random on a random tree (the detector enqueueing, the sender taking,
// finishing, deferring and dropping), one index transaction per step, and the
// invariants the queue keeps after every step.
#pragma once

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/names/names.h"
#include "windows/queue/internal.h"
#include "windows/queue/queue.h"

namespace velkor::queue::testing {

// A random tree of server folders and files, stored in one listing.
inline std::vector<api::Entry> RandomTree(std::mt19937_64& rng, int folders, int files) {
  std::vector<api::Entry> out;
  std::vector<std::string> places{""};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < folders + files; ++i) {
    api::Entry e;
    bool folder = i < folders;
    e.ID = fmt::format("{}{}", folder ? "d" : "f", i);
    e.Type = folder ? "folder" : "file";
    e.Name = fmt::format("{}{}", folder ? "Папка " : "файл ", i) + (folder ? "" : ".txt");
    std::string parent = pick(places);
    if (!parent.empty()) e.ParentID = parent;
    if (!folder) e.SHA256 = std::string(64, static_cast<char>('a' + rng() % 6));
    if (folder) places.push_back(e.ID);
    out.push_back(std::move(e));
  }
  return out;
}

class Driver {
 public:
  explicit Driver(uint64_t seed) : rng_(seed) {}

  // What the last step did, for a failure message.
  const std::string& Last() const { return last_; }

  // One random step inside the caller's transaction. An enqueue the queue
  // refuses (a taken name, a move into itself, a deleted entry) is an answer,
  // not a fault: it comes back as allowed and the caller rolls back. Anything
  // else that fails is a fault of the queue.
  struct Outcome {
    base::Error err;
    bool allowed = false;
    std::optional<Op> taken;  // what Next offered
  };
  Outcome Step(index::Tx& tx, base::Time now) {
    auto rows = listRows(tx);
    if (!rows) return {rows.error()};
    int dice = static_cast<int>(rng_() % 100);
    if (dice < 18) return enqueue(tx, create(*rows));
    if (dice < 36) return enqueue(tx, edit(*rows));
    if (dice < 54) return enqueue(tx, move(*rows));
    if (dice < 62) return enqueue(tx, {.Kind = KindTrash, .ID = pickID(*rows, false)});
    if (dice < 80) return next(tx, now);
    if (dice < 92) return finish(tx);
    if (dice < 96) {
      last_ = "DropEntryRows";
      return {DropEntryRows(tx, pickID(*rows, false))};
    }
    last_ = "Hurry";
    return {Hurry(tx, {})};
  }

 private:
  struct Row {
    std::string id, parent;
    bool folder;
  };

  base::Result<std::vector<Row>> listRows(index::Tx& tx) {
    auto q = tx.Query("SELECT id, parent, json_extract(entry, '$.type') = 'folder' FROM items ORDER BY id");
    if (!q) return base::Fail(q.error());
    std::vector<Row> out;
    while (true) {
      auto more = q->Next();
      if (!more) return base::Fail(more.error());
      if (!*more) return out;
      out.push_back({q->Text(0), q->Text(1), q->Int(2) != 0});
    }
  }
  // A random entry the user can still see (nothing under "#hidden" or
  // "#trash"), or a folder ("" the top).
  std::string pickID(const std::vector<Row>& rows, bool folders) {
    std::map<std::string, std::string> parentOf;
    for (const auto& r : rows) parentOf[r.id] = r.parent;
    auto visible = [&](std::string cur) {
      for (int i = 0; i < 1000 && !cur.empty(); ++i) {
        if (cur == index::kHidden || cur == index::kTrash) return false;
        auto it = parentOf.find(cur);
        if (it == parentOf.end()) return false;
        cur = it->second;
      }
      return true;
    };
    std::vector<std::string> ids;
    for (const auto& r : rows) {
      if ((!folders || r.folder) && visible(r.id)) ids.push_back(r.id);
    }
    if (folders) ids.push_back("");
    if (ids.empty()) return "none";
    return ids[rng_() % ids.size()];
  }
  std::string name() {
    static const char* kNames[] = {"a.txt", "A.TXT", "b.txt", "Отчёт", "отчёт", "c"};
    return kNames[rng_() % std::size(kNames)];
  }
  Op create(const std::vector<Row>& rows) {
    bool folder = rng_() % 3 == 0;
    return {.Kind = folder ? KindCreateFolder : KindCreateFile, .ID = fmt::format("#new:r{}", ++made_),
            .Parent = pickID(rows, true), .Name = name(), .Size = static_cast<int64_t>(rng_() % 100)};
  }
  Op edit(const std::vector<Row>& rows) {
    int64_t v = static_cast<int64_t>(rng_() % 1000);
    return {.Kind = KindEdit, .ID = pickID(rows, false), .Size = v, .WriteTime = v, .USN = v};
  }
  Op move(const std::vector<Row>& rows) {
    return {.Kind = KindRename, .ID = pickID(rows, false), .Parent = pickID(rows, true), .Name = name()};
  }

  Outcome enqueue(index::Tx& tx, Op op) {
    last_ = fmt::format("Enqueue {} {} → {}/{}", op.Kind, op.ID, op.Parent, op.Name);
    auto r = Enqueue(tx, op);
    if (r) return {};
    // A refusal the queue decides itself; a failed statement would carry SQLite's failure.
    return {r.error(), base::As<sqlite::Failure>(r.error()) == nullptr};
  }

  Outcome next(index::Tx& tx, base::Time now) {
    last_ = "Next";
    auto r = Next(tx, now);
    if (!r) return {r.error()};
    return {{}, false, *r};
  }

  // The sender's outcome for a random queued operation: done with the
  // answer the service would give, deferred, or dropped.
  Outcome finish(index::Tx& tx) {
    auto ops = Ops(tx);
    if (!ops) return {ops.error()};
    std::vector<Op> taken;
    for (const auto& o : *ops) {
      if (o.Taken) taken.push_back(o);
    }
    if (taken.empty()) {
      last_ = "nothing taken";
      return {};
    }
    const Op op = taken[rng_() % taken.size()];
    int dice = static_cast<int>(rng_() % 10);
    if (dice == 0) {
      last_ = fmt::format("Defer {}", op.Seq);
      return {Defer(tx, op.Seq, base::Time(std::chrono::seconds(rng_() % 3)), "ждёт")};
    }
    if (dice == 1) {
      last_ = fmt::format("Drop {}", op.Seq);
      return {Drop(tx, op.Seq)};
    }
    auto answer = answerFor(tx, op);
    if (!answer) return {answer.error()};
    last_ = fmt::format("Done {} {} {}", op.Seq, op.Kind, op.ID);
    return {Done(tx, op.Seq, *answer)};
  }

  base::Result<std::optional<api::Entry>> answerFor(index::Tx& tx, const Op& op) {
    if (op.Kind == KindTrash) return std::optional<api::Entry>();
    auto sent = tx.QueryRow("SELECT sent_parent, sent_name FROM windows_ops WHERE seq = ?", {op.Seq});
    if (!sent) return base::Fail(sent.error());
    std::string parent = sent->Text(0), name = sent->Text(1);
    api::Entry e;
    auto row = tx.Placed(op.ID);
    if (!row) return base::Fail(row.error());
    if (*row) e = (*row)->Entry;
    if (IsCreate(op.Kind)) {
      e = {};
      e.ID = fmt::format("s{}", ++created_);
      e.Type = op.Kind == KindCreateFolder ? "folder" : "file";
    } else if (!*row) {
      e.ID = op.ID;
      e.Type = "file";
    }
    // The service never hears of a folder it does not have: a cancelled move
    // into a new folder is answered with the entry as it stands, a cancelled
    // create there as made at the top.
    if (!index::IsLocal(parent) || IsCreate(op.Kind)) {
      e.ParentID.reset();
      if (!parent.empty() && !index::IsLocal(parent)) e.ParentID = parent;
      e.Name = names::ForServer(name);
    }
    e.DeletedAt.reset();
    if (!e.IsFolder()) e.SHA256 = std::string(64, static_cast<char>('a' + rng_() % 6));
    return std::optional<api::Entry>(std::move(e));
  }

  std::mt19937_64 rng_;
  int made_ = 0;
  int created_ = 0;
  std::string last_;
};

// Whether the row's server place lies inside the row itself: it cannot be
// released there and stays held until the move that put it there is settled.
inline bool serverPlaceInside(index::Tx& tx, const std::string& id) {
  auto row = tx.Placed(id);
  if (!row || !*row || (*row)->Entry.DeletedAt) return false;
  const api::Entry& e = (*row)->Entry;
  std::string cur = e.AccessRoot == e.ID ? "" : e.ParentID.value_or("");
  for (int i = 0; i < 1000 && !cur.empty() && cur[0] != '#'; ++i) {
    if (cur == id) return true;
    auto up = tx.Placed(cur);
    if (!up || !*up) return false;
    cur = (*up)->Parent;
  }
  return false;
}

// The invariants of the queue; an empty text when they hold.
inline std::string Broken(index::Tx& tx, const std::optional<Op>& offered) {
  auto ops = Ops(tx);
  if (!ops) return "Ops: " + ops.error().Message();
  // No two live operations of one entry that enqueueing would have merged.
  std::map<std::string, std::map<std::string, int>> live;
  for (const auto& o : *ops) {
    if (o.Cancelled) continue;
    auto& n = live[o.ID];
    if (IsCreate(o.Kind)) ++n["create"];
    if (CarriesContent(o.Kind)) ++n["content"];
    if (IsPlace(o.Kind)) ++n["place"];
    if (o.Kind == KindTrash) ++n["trash"];
    if (index::IsLocal(o.ID) && !IsCreate(o.Kind)) ++n["local non-create"];
  }
  for (const auto& [id, counts] : live) {
    for (const auto& [what, n] : counts) {
      if (n > 1 || (what == "local non-create" && n > 0)) {
        return fmt::format("entry {}: {} live rows of {}", id, n, what);
      }
    }
  }
  // Every held row is owned by a queued operation: its own, or the trash of a
  // hidden folder above it.
  auto held = tx.Query("SELECT id, parent FROM items WHERE held = 1 ORDER BY id");
  if (!held) return held.error().Message();
  std::vector<std::pair<std::string, std::string>> heldRows;
  while (held->Next().value_or(false)) heldRows.emplace_back(held->Text(0), held->Text(1));
  for (const auto& [id, parent] : heldRows) {
    if (hasRows(tx, id)) continue;
    auto hidden = underHidden(tx, id);
    if (!hidden) return hidden.error().Message();
    if (parent != index::kHidden && *hidden) continue;
    if (serverPlaceInside(tx, id)) continue;
    return fmt::format("held row {} (in {}) has no operation", id, parent);
  }
  // Readiness never offers a child before its local parent, nor a new entry's
  // work before its create.
  if (offered) {
    if (index::IsLocal(offered->Parent) && offered->Kind != KindTrash && !offered->Cancelled) {
      return fmt::format("Next offered {} {} inside the new folder {}", offered->Kind, offered->ID, offered->Parent);
    }
    if (index::IsLocal(offered->ID) && !IsCreate(offered->Kind)) {
      return fmt::format("Next offered {} of the new entry {}", offered->Kind, offered->ID);
    }
  }
  return {};
}

// The queue's and the rows' state as one text, for comparing before and after.
inline base::Result<std::string> StateText(index::Tx& tx) {
  std::string out;
  for (std::string_view sql :
       {"SELECT group_concat(seq || kind || entry || parent || name || from_parent || from_name || base_sha || "
        "size || taken || cancelled || next_at || state, '|') FROM (SELECT * FROM windows_ops ORDER BY seq)",
        "SELECT group_concat(id || parent || local_name || held || entry, '|') FROM (SELECT * FROM items ORDER BY id)",
        "SELECT group_concat(op || id || base, '|') FROM (SELECT * FROM windows_trash_parts ORDER BY op, id)"}) {
    auto r = tx.QueryRow(sql);
    if (!r) return base::Fail(r.error());
    out += r->Text(0);
    out += '\n';
  }
  return out;
}

}  // namespace velkor::queue::testing
