// The tree as the previous run left the disk, recalled from the index without
// laying anything. At start the index still holds the places the mirror last
// laid (the feed has not been read yet), and the user may have renamed, moved,
// deleted or replaced placeholders while the program was stopped: a tree that
// stands every placed entry at its index place lets the detector see each of
// those as what it is, where a reconciliation would have undone it.
//
// An entry counts as placed only on evidence: its placeholder is on disk
// (wherever it lies now), the mirror recorded that it laid it (with its version
// where it has one), or, for a folder, something below it was placed. An entry
// stored in the index whose placeholder was never made (the program stopped in
// between) is left out, so its absence is not taken for a deletion.
//
// An entry the server moved, whose move the program stopped too early to lay,
// stands where the disk still has it (its place before the move, recorded with
// the move): the scan then finds nothing of the user's there, and Build lays
// the server's move.
#include <fmt/format.h>

#include "core/names/names.h"
#include "windows/mirror/diskitem.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

namespace {

struct Seen {
  bool folder = false;
  bool inSync = false;
  int64_t size = 0;
  std::string key;  // fold key of its path
};

}  // namespace

base::Error Mirror::Recall(const base::Context& ctx) {
  std::unique_lock lk(mu_);
  std::map<std::string, std::vector<DiskItem*>> byID;
  auto scan = scanDisk(ctx, byID);
  if (!scan) return base::Errorf("сверка папки: {}", scan.error());
  // The first placeholder of each id, by kind: a placeholder of the other kind
  // is not the entry's.
  std::map<std::string, std::vector<Seen>> seen;
  for (auto& [id, items] : byID) {
    for (DiskItem* i : items) seen[id].push_back(Seen{i->folder(), i->st.inSync, i->st.size, names::FoldKey(i->rel())});
  }
  // Read once: a transaction for each row would make a start's cost grow with
  // the tree twice over.
  std::set<std::string> laid;
  std::map<std::string, queue::DiskPlace> behind;
  base::Error read = idx_->Update([&](index::Tx& tx) -> base::Error {
    auto l = queue::LaidIDs(tx);
    if (!l) return l.error();
    auto b = queue::DiskPlaces(tx);
    if (!b) return b.error();
    laid = std::move(*l);
    behind = std::move(*b);
    return {};
  });
  if (read) return base::Errorf("сверка папки: {}", read);
  auto found = [&](const std::string& id, bool folder) -> const Seen* {
    auto it = seen.find(id);
    if (it == seen.end()) return nullptr;
    for (auto& s : it->second) {
      if (s.folder == folder) return &s;
    }
    return nullptr;
  };

  auto top = std::make_shared<Node>();
  top->folder = true;
  // Depth first, so that a folder knows whether anything below it was placed
  // before it is kept. Folders are as deep as paths allow, which bounds the
  // recursion.
  TreeRows tree(*idx_, ctx);
  std::function<base::Error(Node*, const std::string&)> fill = [&](Node* n, const std::string& key) -> base::Error {
    if (ctx.Done()) return base::Errorf("сверка папки прервана: {}", ctx.Err());
    auto rows = tree.Take(key);
    if (!rows) return base::Errorf("сверка папки: чтение указателя: {}", rows.error());
    for (auto& row : *rows) {
      const std::string& id = row.Entry.ID;
      std::string name = diskName(row);
      std::string k = names::FoldKey(name);
      if (n->kids.count(k)) continue;
      bool folder = row.Entry.IsFolder();
      const Seen* s = found(id, folder);
      auto node = newNode(row, name);
      bool placed = s != nullptr || row.Held || index::IsLocal(id) || laid.count(id);
      if (folder) {
        node->parent = n;  // for the paths of the rows below; filed only when kept
        if (base::Error err = fill(node.get(), id)) return err;
        placed = placed || !node->kids.empty();
      } else {
        // What the disk holds is what was laid: an in-sync placeholder of
        // another size still carries the version before a change that the
        // program stopped too early to lay.
        if (s && s->inSync && s->size != node->size) {
          node->size = s->size;
          node->sha.clear();
        }
      }
      if (placed) attach(n, std::move(node));
    }
    return {};
  };
  retire();
  reserveNodes(tree.Count());
  top_ = top;
  missing.clear();
  adopted.clear();
  base::Error err = fill(top.get(), "");
  if (!err) standBehind(behind, [&](const std::string& id, bool folder, const std::string& key) {
    auto it = seen.find(id);
    if (it == seen.end()) return false;
    for (auto& s : it->second) {
      if (s.folder == folder && s.key == key) return true;
    }
    return false;
  });
  show();
  recalled = true;
  return err;
}

void Mirror::standBehind(const std::map<std::string, queue::DiskPlace>& behind,
                         const std::function<bool(const std::string&, bool, const std::string&)>& onDisk) {
  // A folder moved back first changes the paths of the places below it: each
  // round stands what its recorded place now matches, until none is left.
  std::map<std::string, queue::DiskPlace> left(behind);
  for (bool moved = true; moved && !left.empty();) {
    moved = false;
    for (auto it = left.begin(); it != left.end();) {
      auto& [id, at] = *it;
      Node* n = node(id);
      Node* parent = at.Parent.empty() ? top() : node(at.Parent);
      std::string name = names::WindowsName(at.Name);
      std::string key = names::FoldKey(name);
      bool inside = false;
      for (Node* a = parent; a; a = a->parent) inside = inside || a == n;
      if (!n || !parent || !parent->folder || inside || parent->kids.count(key)) {
        it = left.erase(it);
        continue;
      }
      if (!onDisk(id, n->folder, names::FoldKey(joinRel(relOf(parent), name)))) {
        ++it;
        continue;
      }
      std::shared_ptr<Node> self = byID_.find(id)->second;
      n->parent->kids.erase(names::FoldKey(n->name));
      n->name = name;
      n->parent = parent;
      parent->kids[key] = std::move(self);
      moved = true;
      it = left.erase(it);
    }
  }
}

}  // namespace velkor::mirror
