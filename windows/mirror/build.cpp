// The full reconciliation: the whole sync root read from disk, the tree rebuilt
// from the index folder by folder (breadth first), placeholders matched to
// entries by the identity they carry wherever they lie, unrelated ones on an
// entry's name set aside, missing ones created 500 to a platform call, and
// placeholders of no entry swept. The user's own files and folders are never
// moved or removed. Nothing stops at the first failed step: each is logged and
// counted in `undone`.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "base/utf16.h"
#include "core/arkel/random.h"
#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "windows/cf/hresult.h"
#include "windows/mirror/diskitem.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

constexpr size_t kBatch = 500;
constexpr uint32_t kCreateFile = 2;    // mark in sync
constexpr uint32_t kCreateFolder = 3;  // mark in sync, no on-demand population
constexpr uint32_t kAlreadyExists = 0x800700B7;
constexpr uint32_t kFileExists = 0x80070050;
constexpr int64_t kTicksPerSecond = 10'000'000;

uint32_t createAttrs(const api::Entry& e) {
  if (e.IsFolder()) return FILE_ATTRIBUTE_DIRECTORY;
  return e.Access == "view" ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

int64_t entryTime(const api::Entry& e) {
  auto d = e.Date();
  return d ? cf::Filetime(*d) : 0;
}

}  // namespace

std::string Mirror::randomHex() {
  unsigned char b[4] = {};
  if (!arkel::RandomBytes(b)) {
    // The system's source failing is not worth a lost step: a name from the
    // clock still differs from its neighbours.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

bool Mirror::exists(std::string_view rel) {
  auto w = base::ToUTF16Path(longForm(abs(rel)));
  return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

base::Error Mirror::Build(const base::Context& ctx) {
  // The placeholders made before a failure or a cancellation need their pins
  // as much as those of a pass that ran through.
  base::Error err = buildLocked(ctx);
  tellCreated();
  return err;
}

base::Error Mirror::buildLocked(const base::Context& ctx) {
  {
    std::unique_lock lk(mu_);
    undone = 0;
    building = true;
    auto release = loadKnown();
    // The versions laid wait and go kDeferredSyncs to a commit, not one commit
    // a folder: each commit rewrites every index page its rows touch, and a
    // folder's ids lie all over the index. Each waits only for placeholders
    // already made, so a killed pass loses records of placeholders there,
    // which the next pass finds by their identity, as after a kill just past
    // the platform call.
    deferSyncs(true);
    struct End {
      std::function<void()> fn;
      ~End() { fn(); }
    } end{[&] {
      syncDeferred();
      deferred.reset();
      batching = false;
      release();
      building = false;
    }};
    retryUnsent();

    bool fromRecall = recalled;
    recalled = false;
    std::map<std::string, std::vector<DiskItem*>> byID;
    auto scan = scanDisk(ctx, byID);
    if (!scan) {
      ++undone;
      return base::Errorf("сверка папки: {}", scan.error());
    }
    DiskItem& diskTop = **scan;

    // The tree before the pass: what its files were laid with. A recalled tree
    // only says where entries were; its sizes are the index's.
    static const NodesByID kNone;
    // After a pass cut short the nodes set aside are older than the tree.
    bool cutShort = !before_.empty();
    NodesByID copied;
    if (cutShort && !fromRecall) copied = byID_;
    retire();
    const NodesByID& prev = fromRecall ? kNone : cutShort ? copied : before_;
    top_ = std::make_shared<Node>();
    top_->folder = true;
    missing.clear();
    adopted.clear();

    struct Level {
      std::string key;
      Node* n;
      DiskItem* disk;
    };
    TreeRows tree(*idx_, ctx);
    // The table is made as large as the tree once, not grown step by step.
    reserveNodes(tree.Count());
    std::deque<Level> queue{{"", top_.get(), &diskTop}};
    // Items made in this pass (creations) live here; the scan keeps the rest.
    // A placeholder of the other kind carrying the id (a folder for a file, or
    // the reverse) is not the entry's: it would be moved in and treated as what
    // it is not.
    auto pick = [&](const std::string& id, bool folder, DiskItem* at) -> DiskItem* {
      auto it = byID.find(id);
      if (it == byID.end()) return nullptr;
      DiskItem* first = nullptr;
      for (DiskItem* i : it->second) {
        if (i->claimed || i->folder() != folder) continue;
        if (i->parent == at) return i;
        if (!first) first = i;
      }
      return first;
    };
    while (!queue.empty()) {
      Level lv = queue.front();
      queue.pop_front();
      if (ctx.Done()) return base::Errorf("сверка папки прервана: {}", ctx.Err());
      auto rows = tree.Take(lv.key);
      if (!rows) return base::Errorf("сверка папки: чтение указателя: {}", rows.error());
      std::string levelRel = relOf(lv.n);
      std::string diskRel = lv.disk->rel();
      std::vector<Creation> todo;
      todo.reserve(rows->size());
      // Views of the keys held in todo, which never grows past its room.
      std::unordered_set<std::string_view> planned;
      for (auto& row : *rows) {
        std::string name = diskName(row);
        std::string key = names::FoldKey(name);
        // Only a log line names the row's path.
        auto path = [&] { return joinRel(levelRel, name); };
        const std::string& id = row.Entry.ID;
        if (lv.n->kids.count(key) || planned.count(key)) {
          log_(fmt::format("«{}»: имя уже занято в этой папке, запись {} не показана", path(), id));
          continue;
        }
        DiskItem* item = pick(id, row.Entry.IsFolder(), lv.disk);
        DiskItem* occupant = nullptr;
        if (auto it = lv.disk->kids->find(key); it != lv.disk->kids->end()) occupant = it->second.get();
        if (occupant && occupant != item && !aside(*occupant)) {
          if (!item && replacedHere(row, *occupant)) {
            // The user replaced the placeholder (an editor's save): the file is
            // the entry's new content, which the detector sends; the entry
            // stays shown here so that it is judged an edit, not a new file.
            occupant->claimed = true;
            auto n = newNode(row, name);
            if (auto [v, ok] = diskVersion(id); ok) n->sha = v;
            n->size = occupant->st.size;
            attach(lv.n, std::move(n), std::move(key));
            continue;
          }
          log_(fmt::format("«{}»: на этом месте файл, созданный здесь, — запись {} не показана", path(), id));
          continue;
        }
        if (!item) {
          // An entry made here and not yet on the server has no server version
          // to stand for: its item gone, the detector queues the deletion.
          if (index::IsLocal(id)) continue;
          Creation& c = todo.emplace_back(std::move(row), std::move(name), std::move(key));
          planned.insert(c.key);
          continue;
        }
        if (item->parent != lv.disk || item->name != name) {
          bool mayMark = markable(item->st);
          if (base::Error err = move(item->rel(), joinRel(diskRel, name))) {
            log_(err.Message());
            ++undone;
            continue;
          }
          item->move(lv.disk, name);
          if (mayMark) {
            marked(id, item->rel());
          } else {
            unmarked.erase(id);
          }
        }
        item->claimed = true;
        auto n = newNode(row, name);
        Node* np = n.get();
        attach(lv.n, std::move(n), std::move(key));
        if (!np->folder) {
          reconcileFile(*item, *np, prev, row);
        } else {
          queue.push_back({id, np, item});
        }
      }
      for (auto& c : create(diskRel, std::move(todo))) {
        // A file made now needs no disk item: nothing later in the pass looks
        // at it, and sweeping passes claimed items by. Its creation is done
        // with, and moves into its node.
        if (!c.p.Entry.IsFolder()) {
          std::string key = std::move(c.key);
          attach(lv.n, newNode(std::move(c)), std::move(key));
          continue;
        }
        auto n = newNode(c.p, c.name);
        Node* np = n.get();
        attach(lv.n, std::move(n), c.key);
        auto item = std::make_shared<DiskItem>();
        item->name = c.name;
        item->parent = lv.disk;
        item->claimed = true;
        item->st.placeholder = true;
        item->st.id = c.p.Entry.ID;
        item->st.inSync = true;
        item->st.attrs = createAttrs(c.p.Entry);
        item->kids.emplace();
        DiskItem* ip = item.get();
        (*lv.disk->kids)[std::move(c.key)] = std::move(item);
        queue.push_back({c.p.Entry.ID, np, ip});
      }
    }
    sweep(diskTop);
    retryMarks();
    retryRepins();
    // The places behind are cleared after the versions, as one folder at a
    // time left them.
    commitWaiting();
    std::vector<std::string> laidOut;
    base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
      auto behind = queue::DiskPlaces(tx);
      if (!behind) return behind.error();
      for (auto& [id, _] : *behind) {
        if (byID_.count(id)) {
          laidOut.push_back(id);
          continue;
        }
        auto row = tx.Placed(id);
        if (!row) return row.error();
        if (!*row) laidOut.push_back(id);
      }
      return {};
    });
    if (err) log_("Места на диске до переноса сервером не прочитаны: " + err.Message());
    followed(laidOut);
    show();
  }
  return {};
}

base::Result<std::shared_ptr<DiskItem>> Mirror::scanDisk(const base::Context& ctx,
                                                        std::map<std::string, std::vector<DiskItem*>>& byID) {
  auto top = std::make_shared<DiskItem>();
  top->claimed = true;
  top->st.attrs = FILE_ATTRIBUTE_DIRECTORY;
  top->kids.emplace();
  // Depth first, names in order within a folder: an explicit stack of folders
  // whose listing is being worked through.
  struct Frame {
    DiskItem* dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](DiskItem* dir) -> base::Error {
    if (ctx.Done()) return ctx.Err();
    auto names = ListNames(abs(dir->rel()));
    if (!names) {
      if (dir == top.get()) return names.error();
      log_(fmt::format("«{}» не прочитана при сверке и пропущена: {}", dir->rel(), names.error().Message()));
      dir->unreadable = true;
      ++undone;
      return {};
    }
    stack.push_back(Frame{dir, std::move(*names)});
    return {};
  };
  if (base::Error err = enter(top.get())) return base::Fail(err);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = f.names[f.next++];
    DiskItem* dir = f.dir;
    std::string rel = joinRel(dir->rel(), name);
    auto st = stateOf(abs(rel));
    if (!st) {
      log_(fmt::format("«{}» пропущен при сверке: {}", rel, st.error().Message()));
      continue;
    }
    auto item = std::make_shared<DiskItem>();
    item->name = name;
    item->parent = dir;
    item->st = *st;
    DiskItem* ip = item.get();
    (*dir->kids)[names::FoldKey(name)] = std::move(item);
    if (ip->st.placeholder) byID[ip->st.id].push_back(ip);
    if (ip->folder() && (ip->st.placeholder || !(ip->st.attrs & FILE_ATTRIBUTE_REPARSE_POINT))) {
      ip->kids.emplace();
      if (base::Error err = enter(ip)) return base::Fail(err);
    }
  }
  return top;
}

std::vector<Creation> Mirror::create(const std::string& folder, std::vector<Creation> list) {
  // What was not made is dropped from the list at the end: most passes make
  // all, and then no row is moved again.
  std::vector<bool> unmadeAt;
  // Told before the platform call, since the watcher may report a placeholder
  // before the call returns; what was not made is withdrawn.
  std::vector<Expectations::Token> told, unmade;
  if (creationsTold) {
    told.reserve(list.size());
    for (auto& c : list) told.push_back(creationsTold->Expect(joinRel(folder, c.name), {watch::Added}));
  }
  for (size_t at = 0; at < list.size(); at += kBatch) {
    std::span<Creation> run(list.data() + at, std::min(kBatch, list.size() - at));
    if (!createBatch(folder, run)) continue;
    for (Creation& c : run) {
      base::Error err = createBatch(folder, std::span(&c, 1));
      std::string path = joinRel(folder, c.name);
      if (err && (cf::IsHRESULT(err, kAlreadyExists) || cf::IsHRESULT(err, kFileExists))) {
        // The failed run may have made this one before it stopped: a
        // placeholder carrying its identity at its name is what was asked for.
        auto st = stateOf(abs(path));
        if (st && st->placeholder && st->id == c.p.Entry.ID) err = {};
      }
      if (err) {
        log_(fmt::format("заглушка «{}» не создана: {}", path, err.Message()));
        ++undone;
        size_t i = static_cast<size_t>(&c - list.data());
        if (!told.empty()) unmade.push_back(std::move(told[i]));
        if (unmadeAt.empty()) unmadeAt.resize(list.size());
        unmadeAt[i] = true;
      }
    }
  }
  if (!unmade.empty()) creationsTold->Forget(unmade);
  if (!unmadeAt.empty()) {
    size_t keep = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (unmadeAt[i]) continue;
      if (keep != i) list[keep] = std::move(list[i]);
      ++keep;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
  }
  std::map<std::string, std::string> versions;
  for (auto& c : list) {
    created.push_back(joinRel(folder, c.name));
    versions.insert_or_assign(c.p.Entry.ID, c.p.Entry.IsFolder() ? std::string() : shaOf(c.p.Entry));
  }
  if (!versions.empty()) recordVersions(std::move(versions));
  return list;
}

base::Error Mirror::createBatch(const std::string& folder, std::span<const Creation> list) {
  std::vector<std::u16string> names;
  names.reserve(list.size());
  std::vector<cf::PlaceholderCreateInfo> infos(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Creation& c = list[i];
    if (base::HasZero(c.name)) return base::Errorf("заглушка «{}»: в имени нулевой символ", c.name);
    names.push_back(base::ToUTF16(c.name));
    cf::PlaceholderCreateInfo& info = infos[i];
    info.RelativeFileName = names.back().c_str();
    info.FsMetadata = metaOf(createAttrs(c.p.Entry), true, c.p.Entry);
    info.FileIdentity = c.p.Entry.ID.data();
    info.FileIdentityLength = static_cast<uint32_t>(c.p.Entry.ID.size());
    info.Flags = c.p.Entry.IsFolder() ? kCreateFolder : kCreateFile;
  }
  return cf::CreatePlaceholders(longForm(abs(folder)), infos);
}

bool Mirror::aside(DiskItem& item) {
  if (item.claimed || itemHoldsWork(item)) return false;
  std::string name = paths::AsideName(item.name, randomHex());
  std::string to = joinRel(item.parent ? item.parent->rel() : "", name);
  if (base::Error err = move(item.rel(), to)) {
    log_(err.Message());
    ++undone;
    return false;
  }
  item.move(item.parent, name);
  marked(item.st.id, to);
  return true;
}

bool Mirror::replacedHere(const index::Placed& row, const DiskItem& occupant) {
  if (row.Entry.IsFolder() || occupant.folder() || occupant.st.placeholder || index::IsLocal(row.Entry.ID)) return false;
  // Only an entry whose placeholder was laid here can have been replaced; a
  // file on the name of one never shown is another item.
  return diskVersion(row.Entry.ID).second;
}

bool Mirror::itemHoldsWork(DiskItem& item) {
  if (!item.st.placeholder || item.unreadable) return true;
  if (!item.folder()) {
    if (!item.st.inSync) return true;
    return holdsWork(item.rel(), item.st) != queue::VerdictClean;
  }
  bool work = false;
  if (item.kids) {
    for (auto& [_, k] : *item.kids) work = itemHoldsWork(*k) || work;
  }
  return work;
}

void Mirror::reconcileFile(DiskItem& item, Node& n, const NodesByID& prev,
                           const index::Placed& row) {
  const api::Entry& e = row.Entry;
  std::optional<int64_t> before;
  if (auto it = prev.find(e.ID); it != prev.end() && !it->second->folder) before = it->second->size;
  int64_t t = entryTime(e);
  bool differs = item.st.size != e.Size || (t != 0 && t / kTicksPerSecond != item.st.write / kTicksPerSecond);
  if (differs) {
    std::string rel = item.rel();
    auto r = newContent(rel, e);
    if (!r) {
      log_(r.error().Message());
      ++undone;
    }
    if (!r || !*r) {
      n.sha.clear();
      if (before) {
        n.size = *before;
      } else if (!item.st.placeholder || item.folder() || item.st.onDisk <= 0) {
        n.size = item.st.size;
      } else {
        n.size = e.Size;
      }
    }
  }
  bool ro = e.Access == "view";
  if (bool(item.st.attrs & FILE_ATTRIBUTE_READONLY) != ro) {
    if (base::Error err = setReadOnly(item.rel(), ro)) {
      log_(err.Message());
      ++undone;
    }
  }
}

void Mirror::sweep(DiskItem& item) {
  if (!item.kids) return;
  std::vector<std::shared_ptr<DiskItem>> kids;
  for (auto& [_, k] : *item.kids) kids.push_back(k);
  std::sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a->name < b->name; });
  for (auto& k : kids) {
    if (k->claimed) {
      if (k->kids && !k->unreadable) sweep(*k);
      continue;
    }
    if (!k->st.placeholder) continue;
    std::string rel = k->rel();
    if (!removeTree(rel) && paths::IsAside(k->name)) {
      log_(fmt::format("«{}»: временное имя осталось — внутри то, что ещё не отправлено", rel));
    }
  }
}

}  // namespace velkor::mirror
