// Applying one page of server changes between full reconciliations: rows are
// placed parents first (by their depth below the root), names that another
// entry of the page is leaving are freed by setting that entry aside first, and
// entries whose parent chain ends outside the live tree (the trash, an unknown
// folder, a loop) lose their placeholders like deleted ones. What could not be
// done is counted for the next reconciliation.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "windows/cf/files.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"

namespace velkor::mirror {

namespace {

constexpr int kMaxDepthSteps = 4096;
constexpr int kMaxLiveSteps = 100000;

}  // namespace

base::Error Mirror::Apply(const index::ChangesResult& r) {
  std::vector<base::Error> errs;
  {
    std::lock_guard lk(mu_);
    // What the page may judge: its entries (the files below a deleted folder
    // are read one by one, should it have any).
    std::vector<std::string> ids;
    ids.reserve(r.Updated.size() + r.Deleted.size());
    for (auto& p : r.Updated) ids.push_back(p.Entry.ID);
    ids.insert(ids.end(), r.Deleted.begin(), r.Deleted.end());
    auto release = loadKnown(std::move(ids));
    deferSyncs(true);
    // Views into the page, which outlives the pass: its rows are not copied.
    Updated updated;
    for (auto& p : r.Updated) updated[p.Entry.ID] = &p;
    IDSet deleted(r.Deleted.begin(), r.Deleted.end());

    // Depth below the root; -1 for a chain that leaves the live tree or loops.
    // Keyed by views of ids the page or the tree holds, which nothing changes
    // before the rows are sorted.
    std::unordered_map<std::string_view, int> memo;
    memo.reserve(2 * r.Updated.size());
    auto isDeleted = [&](std::string_view id) { return deleted.find(id) != deleted.end(); };
    std::function<int(std::string_view, int)> depth = [&](std::string_view id, int steps) -> int {
      if (id.empty()) return 0;
      if (auto it = memo.find(id); it != memo.end()) return it->second;
      if (steps > kMaxDepthSteps) return -1;
      int d = -1;
      if (auto u = updated.find(id); u != updated.end()) {
        if (u->second->Parent != index::kTrash) {
          int p = depth(u->second->Parent, steps + 1);
          d = p < 0 ? -1 : p + 1;
        }
      } else if (Node* n = node(id); n && !isDeleted(id)) {
        int p = depth(n->parent ? std::string_view(n->parent->id) : std::string_view(), steps + 1);
        d = p < 0 ? -1 : p + 1;
      }
      memo[id] = d;
      return d;
    };
    // The chain is followed iteratively from the far end first, so a long
    // chain never runs deep on the stack: every depth up to the limit is in the
    // memo before the next row asks.
    std::vector<std::string_view> chain;
    auto depthOf = [&](std::string_view id) {
      chain.clear();
      std::string_view at = id;
      for (int i = 0; i <= kMaxDepthSteps + 1 && !at.empty() && !memo.count(at); ++i) {
        chain.push_back(at);
        if (auto u = updated.find(at); u != updated.end()) {
          if (u->second->Parent == index::kTrash) break;
          at = u->second->Parent;
        } else if (Node* n = node(at); n && !isDeleted(at)) {
          at = n->parent ? std::string_view(n->parent->id) : std::string_view();
        } else {
          break;
        }
      }
      if (chain.size() > static_cast<size_t>(kMaxDepthSteps)) return -1;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) depth(*it, 0);
      return depth(id, 0);
    };
    // Each row with its depth, so that the sort compares numbers, not looks in the memo.
    std::vector<std::pair<int, const index::Placed*>> rows;
    rows.reserve(r.Updated.size());
    for (auto& p : r.Updated) {
      if (int d = depthOf(p.Entry.ID); d < 0) {
        deleted.insert(p.Entry.ID);
      } else {
        rows.emplace_back(d, &p);
      }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    asided.clear();
    IDSet placed;
    for (auto& [_, row] : rows) {
      if (base::Error err = place(updated, deleted, placed, *row)) {
        ++undone;
        log_(err.Message());
        errs.push_back(err);
      }
      placed.insert(row->Entry.ID);
    }
    for (auto& id : deleted) {
      if (Node* n = node(id)) removeNode(n);
    }
    std::vector<std::string> moved;
    for (auto& [_, rp] : rows) {
      const index::Placed& row = *rp;
      auto b = r.Before.find(row.Entry.ID);
      if (b == r.Before.end() || (b->second.Parent == row.Parent && b->second.LocalName == row.LocalName)) continue;
      Node* n = node(row.Entry.ID);
      Node* parent = row.Parent.empty() ? top_.get() : node(row.Parent);
      if (n && parent && n->parent == parent && n->name == diskName(row)) moved.push_back(row.Entry.ID);
    }
    followed(moved);
    for (auto& id : asided) {
      Node* n = node(id);
      if (n && paths::IsAside(n->name)) {
        log_(fmt::format("«{}»: временное имя осталось — запись {} не встала на своё место", relOf(n), id));
      }
    }
    asided.clear();
    retryMarks();
    retryRepins();
    syncDeferred();
    deferred.reset();
    batching = false;
    release();
  }
  tellCreated();
  return base::Join(std::move(errs));
}

base::Error Mirror::place(const Updated& updated, const IDSet& deleted, const IDSet& placed,
                          const index::Placed& pageRow) {
  // The page's row is read in place; only an adopted entry, whose index row
  // may have moved on since the page, reads a row of its own.
  const index::Placed* rp = &pageRow;
  std::optional<index::Placed> fresh;
  const std::string& id = pageRow.Entry.ID;
  if (auto a = adopted.find(id); a != adopted.end()) {
    AdoptedAt at = a->second;
    adopted.erase(a);
    if (pageRow.Parent != at.parent || pageRow.LocalName != at.name) {
      auto now = idx_->Placed(id);
      if (now && *now && (*now)->Parent == at.parent && (*now)->LocalName == at.name) {
        fresh = **now;
        rp = &*fresh;
      }
    }
  }
  const index::Placed& row = *rp;
  Node* parent = row.Parent.empty() ? top_.get() : node(row.Parent);
  Node* own = node(id);
  if (!parent || !parent->folder) {
    if (own) removeNode(own);
    return {};
  }
  std::string name = diskName(row);
  std::string key = names::FoldKey(name);
  std::string prel = relOf(parent);
  std::string path = joinRel(prel, name);

  if (auto it = parent->kids.find(key); it != parent->kids.end() && it->second.get() != own) {
    Node* occ = it->second.get();
    if (deleted.count(occ->id)) {
      removeNode(occ);
    } else if (!updated.count(occ->id) || placed.count(occ->id)) {
      log_(fmt::format("«{}»: имя уже занято в этой папке, запись {} не показана", path, id));
      return {};
    } else if (occupantHoldsWork(relOf(occ))) {
      log_(fmt::format("«{}»: на этом месте правка, которая ещё не отправлена, — запись {} не показана", path, id));
      ++undone;
      return {};
    } else {
      std::string aname = paths::AsideName(occ->name, randomHex());
      std::string to = joinRel(prel, aname);
      if (base::Error err = move(relOf(occ), to)) return err;
      auto self = it->second;
      parent->kids.erase(it);
      self->name = aname;
      parent->kids[names::FoldKey(aname)] = self;
      asided.insert(self->id);
      marked(self->id, to);
    }
  }

  if (!own) {
    if (!exists(path)) {
      populate(parent, {row});
    } else {
      log_(fmt::format("«{}»: на этом месте файл, созданный здесь, — запись {} не показана", path, id));
    }
    return {};
  }
  if (missing.count(id)) {
    ++undone;
    return {};
  }
  if (own->parent != parent || own->name != name) {
    std::string oldKey = names::FoldKey(own->name);
    bool refiled = own->parent != parent || oldKey != key;
    auto occupied = [&] {
      log_(fmt::format("«{}»: на этом месте файл, созданный здесь, — запись {} осталась на прежнем месте", path, id));
    };
    // A folder cannot go into itself or below itself: the index never stores
    // that, but a page read against a stale tree might still say so.
    for (Node* a = parent; a; a = a->parent) {
      if (a != own) continue;
      if (refiled && exists(path)) {
        occupied();
        return {};
      }
      return base::Errorf("«{}»: папка {} не может лечь внутрь себя", path, id);
    }
    std::string from = relOf(own);
    // A folder is marked whatever its state. A file is opened once: its
    // state is read, it is moved and, when it was markable before the move,
    // marked, all through that handle (which shares everything, as the
    // platform's own open for a move would).
    bool mayMark = own->folder;
    cf::Handle held;
    if (!own->folder) {
      auto h = cf::OpenForMove(longForm(abs(from)));
      if (!h) {
        auto st = stateOf(abs(from), false);
        mayMark = st && markable(*st);
      } else if (auto info = cf::GetStandardInfo(h->Get())) {
        // A placeholder file's mark needs only its placeholder information:
        // the attributes, read as well, would only tell a folder.
        mayMark = info->InSyncState == 1 || info->OnDiskDataSize == 0;
        held = std::move(*h);
      } else {
        auto st = stateThrough(h->Get(), false);
        mayMark = st && markable(*st);
        held = std::move(*h);
      }
    }
    // The move itself refuses an occupied place, so the place is looked at
    // only when the move fails: a lookup of a free name costs a read of the
    // whole folder, and most moves find their place free.
    if (base::Error err = move(from, path, held.Get())) {
      if (refiled && (winapi::IsErrno(err, winapi::ERROR_ALREADY_EXISTS) || winapi::IsErrno(err, winapi::ERROR_FILE_EXISTS) ||
                      exists(path))) {
        occupied();
        return {};
      }
      return err;
    }
    // The node leaves its old place with the hold its folder had on it.
    std::shared_ptr<Node> self;
    auto& kids = own->parent->kids;
    if (auto k = kids.find(oldKey); k != kids.end() && k->second.get() == own) {
      self = std::move(k->second);
      kids.erase(k);
    } else {
      self = byID_.find(id)->second;
    }
    self->name = name;
    refile(parent, std::move(self), std::move(key));
    if (mayMark) {
      marked(id, path, held.Get());
      held.Close();
    } else {
      held.Close();
      unmarked.erase(id);
    }
  }
  if (own->folder) return {};
  std::string sha = shaOf(row.Entry);
  if (sha != own->sha || row.Entry.Size != own->size) {
    auto r = newContent(path, row.Entry);
    if (!r) return r.error();
    if (*r) {
      setSha(*own, sha);
      own->size = row.Entry.Size;
      setSize(*own);
    }
  }
  bool ro = row.Entry.Access == "view";
  if (ro != own->readOnly) {
    if (base::Error err = setReadOnly(path, ro)) return err;
    own->readOnly = ro;
  }
  return {};
}

void Mirror::populate(Node* parent, std::vector<index::Placed> rows) {
  // With each folder whether this pass made it: nothing but its own
  // placeholders is in a folder just made, so its names are not looked up on
  // disk one by one (one a user puts there meanwhile makes that creation fail,
  // which is counted for the next reconciliation).
  struct Todo {
    Node* n;
    std::vector<index::Placed> list;
    bool made;
  };
  std::deque<Todo> queue;
  queue.push_back(Todo{parent, std::move(rows), false});
  while (!queue.empty()) {
    auto [n, list, made] = std::move(queue.front());
    queue.pop_front();
    std::string rel = relOf(n);
    std::vector<Creation> todo;
    std::set<std::string> planned;
    for (auto& row : list) {
      if (node(row.Entry.ID) || index::IsLocal(row.Entry.ID)) continue;  // no placeholder for local work
      std::string name = diskName(row);
      std::string key = names::FoldKey(name);
      std::string path = joinRel(rel, name);
      if (n->kids.count(key) || planned.count(key)) {
        log_(fmt::format("«{}»: имя уже занято в этой папке, запись {} не показана", path, row.Entry.ID));
      } else if (made || !exists(path)) {
        planned.insert(key);
        todo.push_back(Creation{std::move(row), name});
      } else {
        log_(fmt::format("«{}»: на этом месте файл, созданный здесь, — запись {} не показана", path, row.Entry.ID));
      }
    }
    for (auto& c : create(rel, std::move(todo))) {
      auto k = newNode(c.p, c.name);
      Node* kp = k.get();
      attach(n, std::move(k));
      if (!kp->folder) continue;
      // Beside the index's writer: a feed read applies its next page
      // meanwhile, and the folder's rows were committed before this pass.
      auto kids = idx_->Reader().Children(c.p.Entry.ID);
      if (!kids) {
        log_(fmt::format("«{}»: {}", relOf(kp), kids.error().Message()));
        continue;
      }
      queue.push_back(Todo{kp, std::move(*kids), true});
    }
  }
}

void Mirror::removeNode(Node* n) {
  std::string rel = relOf(n);
  // A node that Adopt displaced still names the place its entry had, where the
  // adopted entry's placeholder stands now: only this entry's own is removed.
  // A file is opened once: its state is read, judged and, when clean, deleted
  // through that handle; another program that opens it meanwhile breaks the
  // handle, and the file stays.
  cf::Protected held;
  auto st = n->folder ? stateOf(abs(rel)) : stateHeld(rel, held);
  if (st && st->placeholder && st->id != n->id) {
    held.Close();
    log_(fmt::format("«{}» не удалён: это заглушка другой записи {}, а не {}", rel, st->id, n->id));
  } else {
    // The state just read is the one the removal judges.
    removeRead(rel, st, &held);
  }
  held.Close();
  auto it = byID_.find(n->id);
  if (it != byID_.end() && it->second.get() == n) detach(std::shared_ptr<Node>(it->second));
}

bool Mirror::Tidy(const std::string& rel) {
  std::lock_guard lk(mu_);
  auto st = stateOf(abs(rel));
  if (!st || !st->placeholder || st->id.empty()) return false;
  auto live = liveInIndex(st->id);
  if (!live || *live) return false;
  auto release = loadKnown();
  if (!removeTree(rel)) {
    release();
    return false;
  }
  if (auto it = byID_.find(st->id); it != byID_.end() && relOf(it->second.get()) == rel) {
    detach(std::shared_ptr<Node>(it->second));
  }
  log_(fmt::format("«{}» убрана с диска: записи нет в папке, неотправленное — в «не отправлено»", rel));
  release();
  return true;
}

base::Result<bool> Mirror::liveInIndex(const std::string& id) {
  std::string at = id;
  for (int i = 0; i < kMaxLiveSteps && !at.empty(); ++i) {
    if (at == index::kTrash || at == index::kHidden) return false;
    auto row = idx_->Placed(at);
    if (!row) return base::Fail(row.error());
    if (!*row) return false;
    at = (*row)->Parent;
  }
  return true;
}

}  // namespace velkor::mirror
