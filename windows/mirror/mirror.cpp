// The mirror's record, its public questions, the watcher subscription and the
// tree's node operations.
#include "windows/mirror/mirror.h"

#include <algorithm>
#include <cstring>

#include "core/names/names.h"
#include "windows/paths/paths.h"

namespace velkor::mirror {

Mirror::Mirror(std::string root, index::Index* idx, base::LogFn log, base::Clock& clock)
    : root_(std::move(root)),
      idx_(idx),
      log_(log ? std::move(log) : base::LogFn([](std::string_view) {})),
      clock_(clock) {
  exp_ = std::make_unique<mirror::Expectations>([this](const watch::Event& e) { onForeign(e); }, clock);
  top_ = std::make_shared<Node>();
  top_->folder = true;
  mark = [this](std::string_view rel) { return markInSync(rel); };
  unsync = [this](std::string_view rel) { return clearInSync(rel); };
}

std::unique_ptr<Mirror> Mirror::New(std::string_view root, index::Index* idx, base::LogFn log, base::Clock& clock) {
  return std::unique_ptr<Mirror>(new Mirror(paths::Clean(root), idx, std::move(log), clock));
}

void Mirror::SetUnsentDir(std::string dir) {
  std::lock_guard lk(mu_);
  unsent = std::move(dir);
}
void Mirror::SetLook(LookFn fn) {
  std::lock_guard lk(mu_);
  lookAt = std::move(fn);
}
void Mirror::StopLooks() {
  {
    std::lock_guard lk(mu_);
    lookAt = nullptr;
  }
  looks_.Wait();
}
void Mirror::SetNotify(NotifyFn fn) {
  std::lock_guard lk(mu_);
  tell = std::move(fn);
}
void Mirror::SetUnsentMoved(MovedFn fn) {
  std::lock_guard lk(mu_);
  moved = std::move(fn);
}
void Mirror::SetCreationsTold(std::shared_ptr<mirror::Expectations> x) {
  std::lock_guard lk(mu_);
  creationsTold = std::move(x);
}
void Mirror::SetOnCreated(CreatedFn fn) {
  std::lock_guard lk(foreignMu_);
  onCreated_ = std::move(fn);
}

bool Mirror::Undone() {
  std::lock_guard lk(mu_);
  return undone > 0 || !unmarked.empty();
}

std::pair<int64_t, bool> Mirror::PlacedSize(const std::string& id) {
  std::lock_guard lk(sizeMu_);
  if (suspect_.count(id)) return {-1, true};
  const Node* n = shownFile(id);
  return n ? std::pair{n->shownSize, true} : std::pair<int64_t, bool>{0, false};
}

std::pair<std::string, bool> Mirror::PlacedVersion(const std::string& id) {
  std::lock_guard lk(sizeMu_);
  if (suspect_.count(id)) return {"", false};
  const Node* n = shownFile(id);
  if (!n) return {"", false};
  if (n->shownNone) return {"", false};
  return {n->sha, !n->sha.empty()};
}

std::pair<std::string, bool> Mirror::PathOf(const std::string& id) {
  std::lock_guard lk(mu_);
  Node* n = node(id);
  if (!n || missing.count(id)) return {"", false};
  return {relOf(n), true};
}

void Mirror::NoteLocalChange(const std::string& id) {
  std::lock_guard lk(mu_);
  Node* n = node(id);
  if (!n || n->folder) return;
  std::string rel = relOf(n);
  auto st = stateOf(abs(rel));
  // Another entry's file on this path is not the one the note is about.
  if (!st || st->id != id) return;
  if (judge(*st) == queue::VerdictChanged) markChanged(rel, *st);
}

std::function<void()> Mirror::Attach(watch::Subscriber& w, watch::Handler foreign) {
  uint64_t gen;
  watch::Cancel cancel;
  {
    std::lock_guard lk(foreignMu_);
    if (attached_) attached_();
    foreign_ = std::move(foreign);
    cancel = w.Subscribe([this](const watch::Event& e) { event(e); });
    gen = ++attachGen_;
    attached_ = cancel;
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, once, gen, cancel] {
    std::call_once(*once, [&] {
      cancel();
      std::lock_guard lk(foreignMu_);
      if (attachGen_ == gen) attached_ = nullptr;
    });
  };
}

void Mirror::event(const watch::Event& e) {
  if (e.Action == watch::Stopped) log_("Наблюдение за папкой остановлено: " + e.String());
  exp_->Handle(e);
}

void Mirror::onForeign(const watch::Event& e) {
  watch::Handler h;
  {
    std::lock_guard lk(foreignMu_);
    h = foreign_;
  }
  if (h) {
    h(e);
  } else {
    log_("Изменение на диске не от клиента: " + e.String());
  }
}

void Mirror::tellCreated() {
  std::vector<std::string> list;
  {
    std::lock_guard lk(mu_);
    list.swap(created);
  }
  CreatedFn fn;
  {
    std::lock_guard lk(foreignMu_);
    fn = onCreated_;
  }
  if (fn && !list.empty()) fn(list);
}

// ---- Paths ----

std::string Mirror::abs(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "\\" + std::string(rel);
}

std::string Mirror::longForm(std::string_view path) {
  if (path.starts_with("\\\\?\\")) return std::string(path);
  if (path.starts_with("\\\\")) return "\\\\?\\UNC\\" + std::string(path.substr(2));
  return "\\\\?\\" + std::string(path);
}

std::string Mirror::relOf(const Node* n) {
  // Measured first and filled from the end: a scan asks the path of every
  // placeholder twice, and a string made again at each level cost most of it.
  // Empty names below the first named one add nothing, not even a separator.
  while (n && n->parent && n->name.empty()) n = n->parent;
  size_t size = 0;
  for (const Node* u = n; u && u->parent; u = u->parent) size += u->name.size() + 1;
  if (size == 0) return {};
  std::string rel(size - 1, '\\');
  size_t end = rel.size();
  for (const Node* u = n; u && u->parent; u = u->parent) {
    end -= u->name.size();
    rel.replace(end, u->name.size(), u->name);
    if (end > 0) end--;
  }
  return rel;
}

std::string Mirror::parentOf(std::string_view rel) {
  size_t i = rel.rfind('\\');
  return i == std::string_view::npos ? std::string() : std::string(rel.substr(0, i));
}

std::string Mirror::joinRel(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "\\" + std::string(name);
}

std::string Mirror::diskName(const index::Placed& p) { return names::WindowsName(p.LocalName); }

std::string Mirror::shaOf(const api::Entry& e) { return e.SHA256.value_or(""); }

namespace {
void fillNode(Node& n, const api::Entry& e) {
  n.folder = e.IsFolder();
  n.sha = e.SHA256 ? std::string_view(*e.SHA256) : std::string_view();
  n.size = e.Size;
  n.readOnly = !n.folder && e.Access == "view";
}
}  // namespace

std::shared_ptr<Node> Mirror::newNode(const index::Placed& p, const std::string& name) {
  auto n = std::make_shared<Node>();
  n->id = p.Entry.ID;
  n->name = name;
  fillNode(*n, p.Entry);
  return n;
}

std::shared_ptr<Node> Mirror::newNode(Creation&& c) {
  auto n = std::make_shared<Node>();
  fillNode(*n, c.p.Entry);
  n->id = std::move(c.p.Entry.ID);
  n->name = std::move(c.name);
  return n;
}

bool Mirror::markable(const PlaceholderState& st) {
  return (st.attrs & 0x10) || st.inSync || (st.placeholder && st.onDisk == 0);
}

namespace {

// A kept row in its place's buffer: the lengths of its entry, name, content
// state, content version and seen version (four bytes each), its flags (1
// pinned, 2 held) and its last open (eight bytes), then the texts themselves.
constexpr size_t kHeadSize = 5 * sizeof(uint32_t) + 1 + sizeof(int64_t);

void pack(std::string& out, const index::StoredRow& r) {
  char head[kHeadSize];
  char* at = head;
  for (std::string_view t : {r.Entry, r.LocalName, r.Content, r.ContentSHA, r.SeenSHA}) {
    auto n = static_cast<uint32_t>(t.size());
    std::memcpy(at, &n, sizeof n);
    at += sizeof n;
  }
  *at++ = static_cast<char>((r.Pinned ? 1 : 0) | (r.Held ? 2 : 0));
  std::memcpy(at, &r.LastOpenNs, sizeof r.LastOpenNs);
  out.append(head, kHeadSize);
  for (std::string_view t : {r.Entry, r.LocalName, r.Content, r.ContentSHA, r.SeenSHA}) out.append(t);
}

// The row at pos, pos moved past it; its texts view the buffer.
index::StoredRow unpack(std::string_view buf, size_t& pos, std::string_view place) {
  const char* at = buf.data() + pos;
  uint32_t len[5];
  std::memcpy(len, at, sizeof len);
  at += sizeof len;
  uint8_t flags = static_cast<uint8_t>(*at++);
  index::StoredRow r;
  std::memcpy(&r.LastOpenNs, at, sizeof r.LastOpenNs);
  at += sizeof r.LastOpenNs;
  std::string_view* texts[] = {&r.Entry, &r.LocalName, &r.Content, &r.ContentSHA, &r.SeenSHA};
  for (size_t i = 0; i < 5; ++i) {
    *texts[i] = std::string_view(at, len[i]);
    at += len[i];
  }
  r.Parent = place;
  r.Pinned = flags & 1;
  r.Held = flags & 2;
  pos = static_cast<size_t>(at - buf.data());
  return r;
}

}  // namespace

TreeRows::TreeRows(index::Index& idx, const base::Context& ctx, size_t keptBytes) : idx_(idx) {
  size_t kept = 0;
  base::Error err = idx_.View([&](index::Tx& tx) -> base::Error {
    // Consecutive rows of the table often share a place: one look a run.
    std::string* last = nullptr;
    std::string_view lastPlace;
    return tx.EachStoredRow([&](const index::StoredRow& r) -> base::Error {
      if ((count_ & 1023) == 0 && ctx.Done()) return ctx.Err();
      if (!last || r.Parent != lastPlace) {
        auto it = byPlace_.find(std::string(r.Parent));
        if (it == byPlace_.end()) it = byPlace_.emplace(std::string(r.Parent), std::string()).first;
        last = &it->second;
        lastPlace = it->first;
      }
      // Counted as allocated, room grown ahead included.
      size_t before = last->capacity();
      pack(*last, r);
      kept += last->capacity() - before;
      if (kept > keptBytes) return base::Error::New("строк больше, чем держится в памяти");
      ++count_;
      return {};
    });
  });
  whole_ = !err;
  if (!whole_) {
    byPlace_.clear();
    count_ = 0;
    return;
  }
  // Grown row by row, a buffer holds up to twice its rows.
  for (auto& [_, buf] : byPlace_) buf.shrink_to_fit();
}

base::Result<std::vector<index::Placed>> TreeRows::Take(const std::string& place) {
  if (!whole_) return idx_.Children(place);
  auto it = byPlace_.find(place);
  if (it == byPlace_.end()) return std::vector<index::Placed>();
  std::string buf = std::move(it->second);
  byPlace_.erase(it);
  // The views of one place at a time, in room kept from the places before.
  std::vector<index::StoredRow>& stored = views_;
  stored.clear();
  for (size_t pos = 0; pos < buf.size();) stored.push_back(unpack(buf, pos, place));
  // In name order (byte order), as Children has them: sorted while each row
  // is a few views, not a decoded row.
  std::stable_sort(stored.begin(), stored.end(), [](auto& a, auto& b) { return a.LocalName < b.LocalName; });
  std::vector<index::Placed> kids;
  kids.reserve(stored.size());
  for (auto& r : stored) {
    if (base::Error err = index::DecodeRow(r, kids.emplace_back())) return base::Fail(err);
  }
  return kids;
}

void Mirror::reserveNodes(size_t n) {
  std::lock_guard lk(sizeMu_);
  byID_.reserve(n);
}

// ---- The tree ----

Node* Mirror::node(std::string_view id) {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second.get();
}

void Mirror::attach(Node* parent, std::shared_ptr<Node> n) {
  std::string key = names::FoldKey(n->name);
  attach(parent, std::move(n), std::move(key));
}

void Mirror::attach(Node* parent, std::shared_ptr<Node> n, std::string key) {
  if (!missing.empty()) missing.erase(n->id);
  n->parent = parent;
  {
    std::lock_guard lk(sizeMu_);
    // A node of the same id that goes keeps no key viewing its id. Most
    // nodes are new to the tree: one look finds their place.
    // A node moved within the tree is its own entry already: its key views
    // its own id, and the entry stays as it is.
    auto [it, added] = byID_.try_emplace(n->id, n);
    if (!added && it->second != n) {
      byID_.erase(it);
      byID_.emplace(n->id, n);
    }
  }
  if (!n->folder) setSize(*n);
  parent->kids[std::move(key)] = std::move(n);
}

void Mirror::refile(Node* parent, std::shared_ptr<Node> n, std::string key) {
  // Its entry by id is this node already: only its place in the tree changes.
  missing.erase(n->id);
  n->parent = parent;
  if (!n->folder) setSize(*n);
  parent->kids[std::move(key)] = std::move(n);
}

void Mirror::detach(const std::shared_ptr<Node>& n) {
  if (n->parent) {
    auto it = n->parent->kids.find(names::FoldKey(n->name));
    if (it != n->parent->kids.end() && it->second == n) n->parent->kids.erase(it);
  }
  std::vector<Node*> todo{n.get()};
  while (!todo.empty()) {
    Node* x = todo.back();
    todo.pop_back();
    auto it = byID_.find(x->id);
    if (it != byID_.end() && it->second.get() == x) {
      adopted.erase(x->id);
      std::lock_guard lk(sizeMu_);
      if (auto b = before_.find(x->id); b != before_.end()) b->second->shown = false;
      byID_.erase(it);
    }
    for (auto& [_, k] : x->kids) todo.push_back(k.get());
  }
}

void Mirror::setSize(Node& n) {
  if (building) return;
  std::lock_guard lk(sizeMu_);
  n.shown = true;
  n.shownSize = n.size;
  n.shownNone = n.shaGone;
}

void Mirror::setSha(Node& n, std::string_view sha) {
  std::lock_guard lk(sizeMu_);
  n.sha = sha;
  n.shaGone = false;
}

const Node* Mirror::shownFile(const std::string& id) const {
  for (const NodesByID* m : {&byID_, &before_}) {
    auto it = m->find(id);
    if (it != m->end() && it->second->shown) return it->second.get();
  }
  return nullptr;
}

void Mirror::retire() {
  std::lock_guard lk(sizeMu_);
  size_t had = byID_.size();
  if (before_.empty()) {
    before_ = std::move(byID_);
  } else {
    // An earlier pass was cut short: what it left shown stands beside what the
    // tree since showed.
    for (auto& [id, n] : byID_) {
      if (!n->shown) continue;
      before_.erase(id);
      before_.emplace(n->id, n);
    }
  }
  byID_.clear();
  // The new tree is mostly the old one again: its table is made that large
  // once, not grown step by step.
  byID_.reserve(had);
}

void Mirror::show() {
  std::lock_guard lk(sizeMu_);
  for (auto& [_, n] : byID_) {
    if (n->folder) continue;
    n->shown = true;
    n->shownSize = n->size;
    n->shownNone = n->shaGone;
  }
  before_.clear();
}

bool Mirror::isSuspect(const std::string& id) {
  std::lock_guard lk(sizeMu_);
  return suspect_.count(id) > 0;
}

void Mirror::setSuspect(const std::string& id, bool on) {
  std::lock_guard lk(sizeMu_);
  if (on) {
    suspect_.insert(id);
  } else {
    suspect_.erase(id);
  }
}

}  // namespace velkor::mirror
