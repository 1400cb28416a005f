// The sender's side of the mirror: after it changed the server for a local
// change it brings the tree, and sometimes the disk, into line with the
// outcome: a sent item taken in at its path (Adopt), trashed entries dropped
// (Forget), a refused move undone (PutBack), an unchanged file that is behind
// the server replaced by the server version's placeholder (TakeServerVersion).
// A pinned file keeps its pin on every path out, and every disk step withdraws
// the expectations it announced when it fails.
#include <fmt/format.h>

#include "base/utf16.h"
#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/hresult.h"
#include "windows/mirror/mirror.h"
#include "windows/paths/paths.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

constexpr uint32_t kBadHandle = 0x80070006;
constexpr uint32_t kMarkAndDehydrate = 6;  // mark in sync, dehydrate

// Works on the text alone: "Папка\a.txt" gives "a.txt", and a path without a backslash comes back
// whole.
std::string lastSegment(std::string_view rel) {
  size_t i = rel.rfind('\\');
  return std::string(i == std::string_view::npos ? rel : rel.substr(i + 1));
}

// Case-insensitive comparison by the fold keys of the whole paths.
bool sameButCase(std::string_view a, std::string_view b) { return names::FoldKey(a) == names::FoldKey(b); }

bool gone(const base::Error& err) { return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND); }

// Runs a step when the scope ends, whatever way it ends.
struct AtEnd {
  // An empty function is allowed and does nothing, so a caller can decide at construction whether
  // the step is needed at all.
  std::function<void()> fn;
  ~AtEnd() {
    if (fn) fn();
  }
};

}  // namespace

// Walks down from the top folder, one fold key per segment, so the case of rel does not matter.
// "Папка\a.txt" takes two rounds: "Папка" with "a.txt" left over, then "a.txt" with nothing left.
// An empty path gives the top node itself.
Node* Mirror::nodeAt(std::string_view rel) {
  Node* n = top_.get();
  while (!rel.empty()) {
    // Stops a walk that missed in the round before, or that would have to go on through a file.
    if (!n || !n->folder) return nullptr;
    size_t i = rel.find('\\');
    std::string_view seg = rel.substr(0, i);
    auto it = n->kids.find(names::FoldKey(seg));
    n = it == n->kids.end() ? nullptr : it->second.get();
    rel = i == std::string_view::npos ? std::string_view() : rel.substr(i + 1);
  }
  return n;
}

void Mirror::Adopt(const std::string& id, const std::string& rel) {
  std::lock_guard lk(mu_);
  auto row = idx_->Placed(id);
  if (!row) {
    log_(fmt::format("«{}»: запись {} не принята в зеркало: {}", rel, id, row.error().Message()));
    return;
  }
  // The index has no row for this id, so there is nothing to adopt; this is neither logged nor
  // counted in undone.
  if (!*row) return;
  const index::Placed& p = **row;
  Node* parent = nodeAt(parentOf(rel));
  if (!parent || !parent->folder) {
    log_(fmt::format("«{}»: папки записи {} нет в зеркале — заглушку примет следующая сверка", rel, id));
    ++undone;
    return;
  }
  std::string name = lastSegment(rel);
  std::string key = names::FoldKey(name);
  // This shared pointer keeps the node alive while it is unlinked from its old parent and before
  // it is attached to the new one.
  std::shared_ptr<Node> own;
  if (auto it = byID_.find(id); it != byID_.end()) own = it->second;
  // The tree alone cannot settle a name held by another node, so the placeholder on disk decides.
  // Only one that carries this id displaces the other node; a plain file, another id or an
  // unreadable state leaves the tree as it was.
  if (auto it = parent->kids.find(key); it != parent->kids.end() && it->second != own) {
    auto st = stateOf(abs(rel));
    if (!st || !st->placeholder || st->id != id) {
      log_(fmt::format("«{}»: имя уже занято в зеркале записью {}, запись {} не принята", rel, it->second->id, id));
      ++undone;
      return;
    }
    // The disk proves the name is this entry's: the other node waits, missing.
    missing.insert(it->second->id);
    // Only the link from the folder is cut, to free the key for attach below. The displaced node
    // is not taken out of byID_ here.
    parent->kids.erase(it);
  }
  std::string twin;
  if (own) {
    if (own->parent) {
      // The old path has to be read before the node is renamed, because it is the only record of
      // where a second placeholder may still lie. A change of case alone, "copy.txt" to
      // "COPY.txt", names the same file, so treating it as a twin would delete the item just
      // adopted.
      std::string was = relOf(own.get());
      if (!sameButCase(was, rel)) twin = was;
      auto& kids = own->parent->kids;
      // The key comes from the old name, so this must precede the renaming. The slot is erased
      // only if it still holds this node, since another one may have taken the name meanwhile.
      if (auto k = kids.find(names::FoldKey(own->name)); k != kids.end() && k->second == own) kids.erase(k);
    }
    own->name = name;
    setSha(*own, shaOf(p.Entry));
    own->size = p.Entry.Size;
    own->readOnly = !own->folder && p.Entry.Access == "view";
  } else {
    own = newNode(p, name);
  }
  if (!own->folder) {
    // The row may describe a newer version than the one laid on disk. Where a disk version is
    // known and differs, it wins, and the size is then taken from the placeholder so that hash and
    // size describe the same content.
    if (auto [v, ok] = diskVersion(id); ok && v != own->sha) {
      setSha(*own, v);
      if (auto st = stateOf(abs(rel))) own->size = st->size;
    }
  }
  attach(parent, own);
  if (!own->folder) {
    setSize(*own);
    setSuspect(id, false);
  }
  unmarked.erase(id);
  // Remembers the place the index gave at adoption, so that a page of changes fetched before the
  // rename does not move the item back. It serves for one such page; the next one that names the
  // old place is followed.
  adopted[id] = AdoptedAt{p.Parent, p.LocalName};
  if (!twin.empty()) removeTwin(twin, id);
}

// The id is read from the disk again before anything is removed: the old path may by now be empty,
// a plain file or another entry's placeholder, and those are left alone.
void Mirror::removeTwin(const std::string& rel, const std::string& id) {
  auto st = stateOf(abs(rel));
  if (!st || !st->placeholder || st->id != id) return;
  auto release = loadKnown();
  if (removeTree(rel)) {
    log_(fmt::format("«{}» убран с диска: второй вид записи {}, которую отправитель поставил на место отправленного "
                     "файла",
                     rel, id));
  }
  release();
}

// Clears the tree and the pending sets only; whatever lies on disk for these ids stays there. Ids
// the tree does not know are still dropped from the sets.
void Mirror::Forget(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  for (auto& id : ids) {
    if (auto it = byID_.find(id); it != byID_.end()) detach(std::shared_ptr<Node>(it->second));
    missing.erase(id);
    unmarked.erase(id);
    repin.erase(id);
  }
}

base::Error Mirror::PutBack(const std::string& id, const std::string& rel) {
  base::Error err;
  {
    std::lock_guard lk(mu_);
    // The work sits in a lambda so that every early return leaves through the same end: the lock
    // is released first, and only then does tellCreated run.
    err = [&]() -> base::Error {
      auto row = idx_->Placed(id);
      if (!row) return row.error();
      // An entry that is unknown, hidden or in the trash has no place to return to, which counts
      // as success and leaves the item at rel untouched.
      if (!*row || (*row)->Parent == index::kHidden || (*row)->Parent == index::kTrash) return {};
      const index::Placed& p = **row;
      Node* parent = p.Parent.empty() ? top_.get() : node(p.Parent);
      if (!parent || !parent->folder) {
        ++undone;
        return base::Errorf("запись {}: её папки нет на диске — вернёт следующая сверка", id);
      }
      std::string name = diskName(p);
      std::string target = joinRel(relOf(parent), name);
      std::shared_ptr<Node> own;
      if (auto it = byID_.find(id); it != byID_.end()) own = it->second;
      if (auto it = parent->kids.find(names::FoldKey(name)); it != parent->kids.end() && it->second != own) {
        ++undone;
        return base::Errorf("«{}»: имя занято записью {} — запись {} вернёт следующая сверка", target, it->second->id,
                            id);
      }
      // For a placeholder that already stands at the target while the tree has no node for it or
      // shows it elsewhere: the old node goes and one built from the index row takes its place.
      auto fresh = [&] {
        if (own) detach(own);
        attach(parent, newNode(p, name));
      };
      // Three cases follow: the item lies at rel and is moved to the target, nothing lies at the
      // target and a placeholder is made, or something lies there and must prove to be this
      // entry's. An empty rel skips the first case.
      if (!rel.empty() && rel != target && exists(rel)) {
        auto st = stateOf(abs(rel));
        if (!st) return base::Errorf("«{}»: {}", rel, st.error());
        if (!st->placeholder || st->id != id) {
          ++undone;
          return base::Errorf("«{}» — не заглушка записи {}", rel, id);
        }
        // When only the case differs, say "A.txt" back to "a.txt", the target exists because it is
        // the very file to be renamed, so the check for an occupied place is skipped.
        if (!sameButCase(target, rel) && exists(target)) {
          ++undone;
          return base::Errorf("«{}»: на месте записи {} что-то есть — запись осталась в «{}»", target, id, rel);
        }
        // The disk moves first and the tree follows, so a refused move leaves the node where the
        // file still is.
        if (base::Error e = move(rel, target)) {
          ++undone;
          return e;
        }
        if (own) {
          if (own->parent) {
            auto& kids = own->parent->kids;
            if (auto k = kids.find(names::FoldKey(own->name)); k != kids.end() && k->second == own) kids.erase(k);
          }
          own->name = name;
          attach(parent, own);
        } else {
          attach(parent, newNode(p, name));
        }
        if (markable(*st)) {
          marked(id, target);
        } else {
          unmarked.erase(id);
        }
        return {};
      }
      if (!exists(target)) {
        if (own) detach(own);
        populate(parent, {p});
        // populate reports no result here, so the node it should have added is the proof that the
        // placeholder was made.
        if (!node(id)) {
          ++undone;
          return base::Errorf("«{}»: заглушка записи {} не создана — вернёт следующая сверка", target, id);
        }
        return {};
      }
      auto st = stateOf(abs(target));
      if (!st) {
        ++undone;
        return st.error();
      }
      if (!st->placeholder || st->id != id) {
        ++undone;
        return base::Errorf("«{}»: на месте записи {} то, что не её заглушка, — не принято", target, id);
      }
      if (!own || relOf(own.get()) != target) fresh();
      return {};
    }();
  }
  tellCreated();
  return err;
}

// The first value tells whether the local version was given up, the second what went wrong. False
// without an error means the file was left alone for an ordinary reason, such as being open
// elsewhere or failing the check.
std::pair<bool, base::Error> Mirror::TakeServerVersion(const std::string& id, const std::string& rel,
                                                       const CheckFn& check, const index::Placed& row) {
  std::pair<bool, base::Error> out;
  {
    std::lock_guard lk(mu_);
    out = [&]() -> std::pair<bool, base::Error> {
      const api::Entry& e = row.Entry;
      auto st = stateOf(abs(rel));
      if (!st) return {false, base::Errorf("«{}»: {}", rel, st.error())};
      if (!st->placeholder) return replacePlain(id, rel, check, e);
      if (st->id != id) return {false, base::Errorf("«{}» — заглушка другой записи {}", rel, st->id)};
      bool pinned = st->pin == 1;
      // Declared before the handle so that the pin comes back after it closed.
      AtEnd repinAtEnd{pinned ? std::function<void()>([&] {
        if (base::Error err = setPin(rel, 1)) {
          log_(fmt::format("«{}»: отметка «Всегда сохранять» не возвращена (повтор при следующем проходе): {}", rel,
                           err.Message()));
          repin.insert(id);
          ++undone;
        }
      })
                                       : std::function<void()>()};
      auto h = cf::OpenExclusive(longForm(abs(rel)));
      if (!h) return {false, {}};
      HANDLE plain = h->Win32();
      // The check runs on the exclusively opened handle that also does the update, so the file
      // judged is the file changed. A missing check counts as a refusal.
      if (!check || !check(plain)) return {false, {}};
      if (st->onDisk > 0 && !keepSeen(id, rel)) return {false, {}};
      // A pin asks for the content to stay on disk, which contradicts the dehydration below, so it
      // comes off first; repinAtEnd restores it on success and failure alike.
      if (pinned) {
        auto ts = expectTouch(rel);
        if (base::Error err = cf::SetPin(plain, 0, 0)) {
          exp_->Forget(ts);
          return {false, base::Errorf("«{}»: отметка «Всегда сохранять» не снята: {}", rel, err)};
        }
      }
      auto ts = expectTouch(rel);
      auto meta = metaOf(0, false, e);
      if (base::Error err = cf::UpdateFlags(plain, &meta, id, kMarkAndDehydrate)) {
        exp_->Forget(ts);
        // An invalid handle can be reported as an HRESULT or as a Win32 code; both forms mean the
        // file is left as it was, without an error.
        if (cf::IsHRESULT(err, kBadHandle) || IsErrno(err, ERROR_INVALID_HANDLE)) return {false, {}};
        return {false, base::Errorf("серверная версия «{}»: {}", rel, err)};
      }
      h->Close();
      tookVersion(id, e);
      return {true, {}};
    }();
  }
  tellCreated();
  return out;
}

std::pair<bool, base::Error> Mirror::replacePlain(const std::string& id, const std::string& rel, const CheckFn& check,
                                                  const api::Entry& e) {
  auto w = base::ToUTF16Path(longForm(abs(rel)));
  if (!w) return {false, w.error()};
  // DELETE access lets the file be removed through this same handle after the check. Sharing only
  // reads makes the open fail while another process holds it for writing, and keeps writers out
  // until the handle closes.
  HANDLE raw = CreateFileW(w->c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_READ_DATA, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return {false, {}};
  cf::Handle h(raw);
  if (!check || !check(raw) || !keepSeen(id, rel)) return {false, {}};

  std::string folder = parentOf(rel);
  std::string name = lastSegment(rel);
  std::string asideRel = joinRel(folder, paths::AsideName(name, randomHex()));
  index::Placed p;
  p.Entry = e;
  // The replacement is made under a temporary name before the local file is touched, so a failure
  // here costs nothing.
  if (base::Error err = createBatch(folder, std::vector<Creation>{{p, lastSegment(asideRel)}})) {
    return {false, base::Errorf("заглушка для серверной версии «{}» не создана: {}", rel, err)};
  }
  std::vector<Expectations::Token> ts{exp_->Expect(rel, {watch::Removed})};
  for (auto& t : expectTouch(rel)) ts.push_back(std::move(t));
  FILE_DISPOSITION_INFO del{1};
  base::Error delErr;
  if (!SetFileInformationByHandle(raw, FileDispositionInfo, &del, sizeof del)) delErr = LastError();
  // The deletion takes effect when the handle closes, so the name is not free for the move until
  // then. The error was saved before this call, which could overwrite it.
  h.Close();
  if (delErr) {
    exp_->Forget(ts);
    removeAside(asideRel);
    return {false, base::Errorf("«{}» не удалён: {}", rel, delErr)};
  }
  if (base::Error err = move(asideRel, rel)) {
    log_(err.Message());
    removeAside(asideRel);
    // The local file is already gone, so a failed move falls back to creating the placeholder
    // under its final name. If that fails too, the result is still true, with an error, because
    // the old content no longer exists.
    if (base::Error err2 = createBatch(folder, std::vector<Creation>{{p, name}})) {
      ++undone;
      if (Node* n = node(id)) {
        // What was laid is gone; PlacedVersion tells the version laid
        // before until the node is told again.
        n->shaGone = true;
        n->size = -1;
      }
      missing.insert(id);
      return {true, base::Errorf("заглушка «{}» не создана (её создаст следующая сверка): {}", rel, err2)};
    }
  } else {
    marked(id, rel);
  }
  created.push_back(rel);
  tookVersion(id, e);
  return {true, {}};
}

// Called only after the disk holds the new version, so that the tree and the recorded version
// never run ahead of it. The version is recorded even when the tree has no node for the id.
void Mirror::tookVersion(const std::string& id, const api::Entry& e) {
  if (Node* n = node(id)) {
    setSha(*n, shaOf(e));
    n->size = e.Size;
    setSize(*n);
  }
  setSuspect(id, false);
  unmarked.erase(id);
  recordVersions({{id, shaOf(e)}});
}

void Mirror::removeAside(const std::string& rel) {
  auto w = base::ToUTF16Path(longForm(abs(rel)));
  // An unusable path and a failed delete end in the same error. A file that is already missing
  // counts as removed; anything else is logged and counted in undone.
  base::Error err = !w ? w.error() : DeleteFileW(w->c_str()) ? base::Error{} : LastError();
  if (!err || gone(err)) return;
  log_(fmt::format("«{}»: временная заглушка не удалена: {}", rel, err.Message()));
  ++undone;
}

}  // namespace velkor::mirror
