// The small disk steps every mirror operation is made of: reading a
// placeholder's state, its metadata from an entry, moving an item, marking it
// in sync or not, the read-only attribute, the pin state, and the retries of
// marks and pins. Every step that announces expectations withdraws them when
// it fails. The caller holds mu_.
#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/mirror/mirror.h"

namespace velkor::mirror {

using namespace winapi;

base::Result<PlaceholderState> Mirror::stateOf(std::string_view absPath, bool withUsn) {
  auto h = cf::OpenForInfo(longForm(absPath));
  if (!h) return base::Fail(h.error());
  return stateThrough(h->Get(), withUsn);
}

base::Result<PlaceholderState> Mirror::stateThrough(HANDLE h, bool withUsn) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(LastError());
  PlaceholderState s;
  s.attrs = info.dwFileAttributes;
  s.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  s.write = FiletimeValue(info.ftLastWriteTime);
  if (auto st = cf::GetStandardInfo(h)) {
    s.placeholder = true;
    s.id = st->Identity;
    s.inSync = st->InSyncState == 1;
    s.onDisk = st->OnDiskDataSize;
    s.pin = st->PinState;
  }
  if (withUsn && !(s.attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    auto usn = cf::ReadUSN(h);
    s.usn = usn ? *usn : 0;
  }
  return s;
}

base::Result<PlaceholderState> Mirror::stateHeld(const std::string& rel, cf::Protected& held) {
  if (auto o = cf::OpenExclusive(longForm(abs(rel)), true)) {
    if (auto st = stateThrough(o->Win32(), true)) {
      if (!(st->attrs & FILE_ATTRIBUTE_DIRECTORY)) held = std::move(*o);
      return st;
    }
  }
  return stateOf(abs(rel));
}

cf::FsMetadata Mirror::metaOf(uint32_t attrs, bool useNow, const api::Entry& e) {
  int64_t t = 0;
  if (auto d = e.Date()) {
    t = cf::Filetime(*d);
  } else if (useNow) {
    t = cf::Filetime(std::chrono::system_clock::now());
  }
  cf::FsMetadata m{};
  // Mostly the record's own creation time: read once.
  if (e.FileCreatedAt == e.CreatedAt) {
    m.BasicInfo.CreationTime = t;
  } else {
    auto created = base::ParseRFC3339(e.FileCreatedAt);
    m.BasicInfo.CreationTime = created ? cf::Filetime(*created) : t;
  }
  m.BasicInfo.LastAccessTime = m.BasicInfo.LastWriteTime = m.BasicInfo.ChangeTime = t;
  m.BasicInfo.FileAttributes = attrs;
  m.FileSize = e.IsFolder() ? 0 : e.Size;
  return m;
}

std::vector<mirror::Expectations::Token> Mirror::expectTouch(std::string_view rel) {
  std::vector<mirror::Expectations::Token> ts{exp_->Expect(rel, {watch::Modified})};
  std::string parent = parentOf(rel);
  if (!parent.empty()) ts.push_back(exp_->Expect(parent, {watch::Modified}));
  return ts;
}

base::Error Mirror::move(std::string_view from, std::string_view to, HANDLE through) {
  // Each end's own events and the touch of it and of its folder; a rename in
  // place touches one folder, and one sticky expectation absorbs its events
  // as well as two would.
  static constexpr watch::Action kFrom[] = {watch::RenamedOld, watch::Removed, watch::Modified};
  static constexpr watch::Action kTo[] = {watch::RenamedNew, watch::Added, watch::Modified};
  static constexpr watch::Action kTouch[] = {watch::Modified};
  auto folderOf = [](std::string_view rel) {
    size_t i = rel.rfind('\\');
    return i == std::string_view::npos ? std::string_view() : rel.substr(0, i);
  };
  std::string_view pf = folderOf(from), pt = folderOf(to);
  mirror::Expectations::Want wants[4] = {{from, kFrom}, {to, kTo}};
  size_t n = 2;
  if (!pf.empty()) wants[n++] = {pf, kTouch};
  if (!pt.empty() && pt != pf) wants[n++] = {pt, kTouch};
  // One token, registered under one hold of the table.
  mirror::Expectations::Token ts = exp_->Expect(std::span<const mirror::Expectations::Want>(wants, n));
  // Through a handle only the new path is spelled out: the handle names the item.
  base::Error err;
  auto wt = base::ToUTF16Path(longForm(abs(to)));
  if (!wt) {
    err = wt.error();
  } else if (through) {
    // The record holds the whole new path after its fixed part; most paths
    // fit the buffer on the stack.
    size_t need = offsetof(FILE_RENAME_INFO, FileName) + (wt->size() + 1) * sizeof(char16_t);
    alignas(FILE_RENAME_INFO) char small[1024];
    std::vector<uint64_t> big;
    char* buf = small;
    if (need > sizeof small) {
      big.resize((need + sizeof(uint64_t) - 1) / sizeof(uint64_t));
      buf = reinterpret_cast<char*>(big.data());
    }
    auto* r = reinterpret_cast<FILE_RENAME_INFO*>(buf);
    r->ReplaceIfExists = FALSE;
    r->RootDirectory = nullptr;
    r->FileNameLength = static_cast<uint32_t>(wt->size() * sizeof(char16_t));
    std::memcpy(r->FileName, wt->c_str(), (wt->size() + 1) * sizeof(char16_t));
    if (!SetFileInformationByHandle(through, FileRenameInfo, r, static_cast<uint32_t>(need))) err = LastError();
  } else if (auto wf = base::ToUTF16Path(longForm(abs(from))); !wf) {
    err = wf.error();
  } else if (!MoveFileExW(wf->c_str(), wt->c_str(), 0)) {
    err = LastError();
  }
  if (!err) return {};
  exp_->Forget(ts);
  return base::Errorf("перенос «{}» в «{}»: {}", from, to, err);
}

namespace {

// Opens the item for metadata and sets its in-sync state; open failures and
// call failures as they come.
base::Error setInSync(const std::string& longPath, bool inSync, bool& opened) {
  auto h = cf::OpenForMeta(longPath);
  opened = h.has_value();
  if (!h) return h.error();
  return cf::SetInSync(h->Get(), inSync);
}

}  // namespace

base::Error Mirror::markInSync(std::string_view rel) {
  bool opened = false;
  base::Error err = setInSync(longForm(abs(rel)), true, opened);
  if (!err) return {};
  if (!opened) return base::Errorf("«{}»: {}", rel, err);
  return base::Errorf("отметка «синхронизирован» у «{}»: {}", rel, err);
}

base::Error Mirror::clearInSync(std::string_view rel) {
  bool opened = false;
  return setInSync(longForm(abs(rel)), false, opened);
}

void Mirror::marked(const std::string& id, std::string_view rel, HANDLE through) {
  base::Error err;
  if (through) {
    err = cf::SetInSync(through, true);
    if (err) err = base::Errorf("отметка «синхронизирован» у «{}»: {}", rel, err);
  } else {
    err = mark(rel);
  }
  if (!err) {
    unmarked.erase(id);
    return;
  }
  log_(err.Message());
  auto st = stateOf(abs(rel));
  if (st) {
    unmarked[id] = Stamp{st->size, st->write};
    return;
  }
  log_(fmt::format("«{}» останется без отметки «синхронизирован»: {}", rel, st.error().Message()));
  unmarked.erase(id);
}

void Mirror::retryMarks() {
  std::vector<std::pair<std::string, Stamp>> list(unmarked.begin(), unmarked.end());
  for (auto& [id, stamp] : list) {
    Node* n = node(id);
    if (!n) {
      unmarked.erase(id);
      continue;
    }
    std::string rel = relOf(n);
    auto st = stateOf(abs(rel));
    if (st && (n->folder || (st->size == stamp.size && st->write == stamp.write))) {
      marked(id, rel);
      continue;
    }
    log_(fmt::format("«{}» изменён после переноса — отметка «синхронизирован» не ставится", rel));
    unmarked.erase(id);
  }
}

base::Error Mirror::setReadOnly(std::string_view rel, bool on) {
  auto w = base::ToUTF16Path(longForm(abs(rel)));
  if (!w) return base::Errorf("атрибуты «{}»: {}", rel, w.error());
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return base::Errorf("атрибуты «{}»: {}", rel, LastError());
  uint32_t b = on ? (a | FILE_ATTRIBUTE_READONLY) : (a & ~FILE_ATTRIBUTE_READONLY);
  if (b == a) return {};
  // NORMAL stands only alone.
  if (b != FILE_ATTRIBUTE_NORMAL) b &= ~FILE_ATTRIBUTE_NORMAL;
  if (b == 0) b = FILE_ATTRIBUTE_NORMAL;
  auto t = exp_->Expect(rel, {watch::Modified});
  if (!SetFileAttributesW(w->c_str(), b)) {
    base::Error err = LastError();
    exp_->Forget(t);
    return base::Errorf("атрибут «только чтение» у «{}»: {}", rel, err);
  }
  return {};
}

base::Error Mirror::setPin(std::string_view rel, uint32_t state) {
  auto t = exp_->Expect(rel, {watch::Modified});
  auto h = cf::OpenForMeta(longForm(abs(rel)));
  base::Error err = h ? cf::SetPin(h->Get(), state, 0) : h.error();
  if (err) exp_->Forget(t);
  return err;
}

void Mirror::retryRepins() {
  std::vector<std::string> list(repin.begin(), repin.end());
  for (auto& id : list) {
    Node* n = node(id);
    if (!n) {
      repin.erase(id);
      continue;
    }
    std::string rel = relOf(n);
    if (base::Error err = setPin(rel, 1)) {
      log_(fmt::format("«{}»: отметка «Всегда сохранять» снова не возвращена: {}", rel, err.Message()));
      ++undone;
      continue;
    }
    repin.erase(id);
  }
}

}  // namespace velkor::mirror
