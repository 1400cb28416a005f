// Removal of placeholders whose entries left the index, over whole folder
// trees, and the folder of unsent files: local work whose entry the server
// deleted is moved there under a mark that survives a failed or interrupted
// move, and the marks are retried at the start of each full reconciliation.
// Nothing a user wrote is deleted: only clean placeholders go, each re-checked
// through the handle that deletes it. The caller holds mu_ unless said.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/mirror/mirror.h"
#include "windows/mirror/signout.h"
#include "windows/paths/paths.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

constexpr const char* kOwner = "mirror";
constexpr const char* kReason = "удалён на сервере";
constexpr int kMaxSteps = 100000;

bool gone(const base::Error& err) { return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND); }

// Whether a path is free for a segment: nothing there, or (for a folder
// segment) a folder to reuse. A lookup failure other than "does not exist" is
// returned: counting it as taken would search on for ever under the mirror's lock.
base::Result<bool> freeAt(const std::string& path, bool folder) {
  auto w = base::ToUTF16Path(Mirror::longForm(path));
  if (!w) return base::Fail(w.error());
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    base::Error err = LastError();
    if (gone(err)) return true;
    return base::Fail(err);
  }
  return folder && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The chosen name of each segment below the unsent folder.
base::Result<std::vector<std::string>> unsentSegments(const std::string& dir, const std::vector<std::string>& segs,
                                                      bool lastFolder) {
  std::vector<std::string> chosen;
  std::string at = dir;
  for (size_t i = 0; i < segs.size(); ++i) {
    bool folder = i + 1 < segs.size() || lastFolder;
    std::string pick;
    for (int n = 1; n <= kMaxNumbered && pick.empty(); ++n) {
      std::string name = n == 1 ? segs[i] : Numbered(segs[i], n, folder);
      auto ok = freeAt(at + "\\" + name, folder);
      if (!ok) return base::Fail(base::Errorf("«{}» в «не отправлено»: {}", name, ok.error()));
      if (*ok) pick = name;
    }
    if (pick.empty()) {
      return base::Fail(base::Errorf("для «{}» в «не отправлено» нет свободного имени", segs[i]));
    }
    at += "\\" + pick;
    chosen.push_back(std::move(pick));
  }
  return chosen;
}

base::Result<std::string> unsentTarget(const std::string& dir, std::string_view rel, bool folder) {
  while (!rel.empty() && rel.front() == '\\') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '\\') rel.remove_suffix(1);
  std::vector<std::string> segs;
  for (size_t at = 0; !rel.empty();) {
    size_t i = rel.find('\\', at);
    segs.emplace_back(rel.substr(at, i == std::string_view::npos ? std::string_view::npos : i - at));
    if (i == std::string_view::npos) break;
    at = i + 1;
  }
  auto names = unsentSegments(dir, segs, folder);
  if (!names) return base::Fail(names.error());
  std::string out = dir;
  for (auto& n : *names) out += "\\" + n;
  return out;
}

// The file's identity on its volume (volume serial, file index); none when it
// cannot be read.
std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> fileKey(const std::string& longPath) {
  auto h = cf::OpenForInfo(longPath);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !GetFileInformationByHandle(h->Get(), &info)) return std::nullopt;
  return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

base::Result<std::vector<std::string>> ListNames(const std::string& folder) {
  // The long form: the unsent folder and the tree keep deep paths.
  auto w = base::ToUTF16Path(cf::LongPath(folder) + "\\*");
  if (!w) return base::Fail(w.error());
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(w->c_str(), &fd);
  std::vector<std::string> out;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return base::Fail(LastError());
  }
  do {
    std::string name = base::FromUTF16Z(fd.cFileName, 260);
    if (name != "." && name != "..") out.push_back(std::move(name));
  } while (FindNextFileW(h, &fd));
  uint32_t code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return base::Fail(ErrnoError(code));
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> UnsentTarget(std::string_view unsentDir, std::string_view rel, bool folder) {
  return unsentTarget(std::string(unsentDir), rel, folder);
}

std::string Numbered(std::string_view name, int n, bool folder) {
  size_t dot = folder ? std::string_view::npos : name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool UnsentRetry(bool live, const std::optional<PlaceholderState>& st, const std::string& id, int64_t size,
                 int64_t write) {
  if (live || !st || (st->attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  if (st->placeholder) return st->id == id && st->whole();
  return st->size == size && st->write == write && write != 0;
}

// ---- Public ----

base::Result<std::string> Mirror::ToUnsent(const std::string& rel, const UnsentChosen& chosen) {
  std::lock_guard lk(mu_);
  return moveToUnsent(unsent, rel, chosen);
}

base::Result<std::string> Mirror::UnsentFolder(const std::string& relFolder) {
  std::string dir;
  {
    std::lock_guard lk(mu_);
    dir = unsent;
  }
  if (dir.empty()) return base::Fail(ErrNoUnsentDir);
  auto target = unsentTarget(dir, relFolder, true);
  if (!target) return target;
  if (base::Error err = paths::MakeFolders(*target)) return base::Fail(base::Errorf("{}: {}", *target, err));
  return target;
}

base::Result<std::string> Mirror::UnsentPath(const std::string& unsentDir, const std::string& rel) {
  return unsentTarget(unsentDir, rel, false);
}

// ---- Removal ----

Removal Mirror::removeWhy(const std::string& rel) { return removeRead(rel, stateOf(abs(rel))); }

Removal Mirror::removeRead(const std::string& rel, const base::Result<PlaceholderState>& st, cf::Protected* held) {
  // Only a clean placeholder file is deleted through the handle it was read by.
  if (held && (!st || (st->attrs & FILE_ATTRIBUTE_DIRECTORY) || !st->placeholder)) held->Close();
  if (!st) {
    if (gone(st.error())) return RemovedGone;
    log_(fmt::format("«{}» не удалён: {}", rel, st.error().Message()));
    ++undone;
    return RemovedFailed;
  }
  if (!(st->attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!st->placeholder) {
      log_(fmt::format("«{}» оставлен: в нём то, что ещё не отправлено", rel));
      return RemovedHoldsWork;
    }
    queue::Verdict v = judge(*st);
    // What a verdict other than clean sets going (a mark, a move into the
    // unsent folder) opens the file itself.
    if (held && v != queue::VerdictClean) held->Close();
    actOn(rel, *st, v);
    switch (v) {
      case queue::VerdictClean:
        if (deleteJudged(rel, longForm(abs(rel)), *st, held)) return RemovedFailed;
        forgetGone(st->id);
        return RemovedGone;
      case queue::VerdictUnchecked:
        log_(fmt::format("«{}» оставлен до сверки файла с сервером", rel));
        return RemovedUnchecked;
      case queue::VerdictChanged:
      case queue::VerdictHoldsWork:
        if (!unsent.empty() && st->whole() && toUnsent(rel, st->id, st->size, st->write)) return RemovedGone;
        log_(fmt::format("«{}» оставлен: в нём то, что ещё не отправлено", rel));
        return RemovedHoldsWork;
    }
  }
  if (!st->placeholder) {
    log_(fmt::format("«{}» оставлена: папка создана здесь и ещё не отправлена", rel));
    return RemovedHoldsWork;
  }
  auto kids = ListNames(abs(rel));
  if (!kids) {
    log_(fmt::format("«{}» не удалена: {}", rel, kids.error().Message()));
    ++undone;
    return RemovedFailed;
  }
  Removal worst = RemovedGone;
  for (auto& k : *kids) worst = std::max(worst, removeWhy(joinRel(rel, k)));
  switch (worst) {
    case RemovedUnchecked:
      log_(fmt::format("«{}» оставлена до сверки файлов в ней с сервером", rel));
      return worst;
    case RemovedFailed:
      log_(fmt::format("«{}» оставлена: не всё в ней удалось удалить (повтор при следующей сверке)", rel));
      return worst;
    case RemovedHoldsWork:
      log_(fmt::format("«{}» оставлена: в ней то, что ещё не отправлено", rel));
      return worst;
    case RemovedGone:
      break;
  }
  auto ts = expectTouch(rel);
  ts.push_back(exp_->Expect(rel, {watch::Removed}));
  auto w = base::ToUTF16Path(longForm(abs(rel)));
  base::Error err = !w ? w.error() : RemoveDirectoryW(w->c_str()) ? base::Error{} : LastError();
  if (!err) return RemovedGone;
  exp_->Forget(ts);
  log_(fmt::format("«{}» не удалена: {}", rel, err.Message()));
  ++undone;
  return RemovedFailed;
}

bool Mirror::deleteJudged(const std::string& rel, const std::string& longPath, const PlaceholderState& st,
                          cf::Protected* held) {
  auto failed = [&](const base::Error& err, std::vector<Expectations::Token>& ts) {
    exp_->Forget(ts);
    log_(fmt::format("«{}» не удалён: {}", rel, err.Message()));
    ++undone;
    return true;
  };
  // The oplocked handle the state was read through deletes the file: no other
  // program has opened the file since, or the calls on the handle fail. A
  // read-only file has its attribute taken off by path first, through the
  // open of its own below.
  if (held && held->Open() && !(st.attrs & FILE_ATTRIBUTE_READONLY)) {
    HANDLE h = held->Win32();
    if (!unchangedUnder(rel, h, true, st)) {
      held->Close();
      return true;
    }
    auto ts = expectTouch(rel);
    ts.push_back(exp_->Expect(rel, {watch::Removed}));
    FILE_DISPOSITION_INFO d{1};
    bool marked = SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
    base::Error err = marked ? base::Error{} : LastError();
    held->Close();  // which completes the deletion
    return marked ? false : failed(err, ts);
  }
  if (held) held->Close();
  auto w = base::ToUTF16Path(longPath);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (w) {
    h = CreateFileW(w->c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    base::Error err = w ? LastError() : w.error();
    if (gone(err)) return false;
    log_(fmt::format("«{}» не удалён — файл сейчас открыт ({}); повтор при следующей сверке", rel, err.Message()));
    ++undone;
    return true;
  }
  cf::Handle hold(h);
  if (!unchangedUnder(rel, h, true, st)) return true;
  if (st.attrs & FILE_ATTRIBUTE_READONLY) {
    std::vector<Expectations::Token> ts{exp_->Expect(rel, {watch::Modified})};
    uint32_t a = st.attrs & ~FILE_ATTRIBUTE_READONLY;
    if (a != FILE_ATTRIBUTE_NORMAL) a &= ~FILE_ATTRIBUTE_NORMAL;
    if (!SetFileAttributesW(w->c_str(), a ? a : FILE_ATTRIBUTE_NORMAL)) return failed(LastError(), ts);
  }
  auto ts = expectTouch(rel);
  ts.push_back(exp_->Expect(rel, {watch::Removed}));
  FILE_DISPOSITION_INFO d{1};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return failed(LastError(), ts);
  return false;  // closing the handle completes the deletion
}

void Mirror::forgetGone(const std::string& id) {
  if (id.empty() || index::IsLocal(id)) return;
  if (batching) {
    waitingGone.push_back(id);
    if (waitingCount() >= static_cast<size_t>(kDeferredSyncs)) commitWaiting();
    return;
  }
  base::Error err = commitRecord(1, [&](index::Tx& tx) -> base::Error {
    auto row = tx.Placed(id);
    if (!row) return row.error();
    if (*row) return {};
    return queue::ClearStamp(tx, id);
  });
  if (err) log_(fmt::format("Запись о файле {} не убрана: {}", id, err.Message()));
}

bool Mirror::occupantHoldsWork(const std::string& rel) {
  auto st = stateOf(abs(rel));
  if (!st || !st->placeholder) return true;
  if (!(st->attrs & FILE_ATTRIBUTE_DIRECTORY)) return holdsWork(rel, *st) != queue::VerdictClean;
  auto kids = ListNames(abs(rel));
  if (!kids) return true;
  return std::any_of(kids->begin(), kids->end(), [&](const std::string& k) { return occupantHoldsWork(joinRel(rel, k)); });
}

// ---- The unsent folder ----

bool Mirror::toUnsent(const std::string& rel, const std::string& id, int64_t size, int64_t write) {
  if (!id.empty()) {
    // Without the mark nothing is moved: the mark is what a retry follows.
    base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
      queue::Unsent u{id, rel, kOwner, kReason, clock_.Now(), size, write};
      if (base::Error e = queue::SetUnsent(tx, u)) return e;
      return dropRows(tx, id);
    });
    if (err) {
      log_(fmt::format("«{}»: отметка «не отправлено» не записана: {} — файл оставлен", rel, err.Message()));
      ++undone;
      return false;
    }
  }
  auto r = moveToUnsent(unsent, rel, [&](const std::string& dst) -> base::Error {
    if (id.empty()) return {};
    return idx_->Update([&](index::Tx& tx) { return queue::SetUnsentDst(tx, id, kOwner, dst); });
  });
  if (!r && base::Is(r.error(), ErrNotWhole)) {
    unsentDone(id);
    log_(fmt::format("«{}»: файл скачан не целиком — в «не отправлено» не переносится", rel));
    return false;
  }
  if (!r) {
    // The chosen place may be another file's now: a later retry must not take
    // it for this one.
    if (!id.empty()) idx_->Update([&](index::Tx& tx) { return queue::SetUnsentDst(tx, id, kOwner, ""); });
    log_(fmt::format("«{}» удалён на сервере, а здесь правка, которая ещё не отправлена; перенести её в «не "
                     "отправлено» не удалось: {}",
                     rel, r.error().Message()));
    ++undone;
    return false;
  }
  unsentDone(id);
  tellMoved(rel, *r);
  return true;
}

void Mirror::tellMoved(const std::string& rel, const std::string& dst) {
  std::string text = fmt::format(
      "«{}» удалён на сервере, а здесь правка, которая ещё не отправлена, — файл перенесён в {}", rel, dst);
  log_(text);
  if (tell) tell("Не отправлено", text);
  if (moved) moved(dst, kReason);
}

base::Result<std::string> Mirror::moveToUnsent(const std::string& dir, const std::string& rel,
                                              const UnsentChosen& chosen) {
  if (dir.empty()) return base::Fail(ErrNoUnsentDir);
  auto st = stateOf(abs(rel));
  if (!st) return base::Fail(st.error());
  if (st->attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Fail(base::Errorf("«{}» — папка", rel));
  std::string path = longForm(abs(rel));
  bool reverted = false;
  if (st->placeholder) {
    if (!st->whole()) return base::Fail(ErrNotWhole);
    auto h = cf::OpenForMeta(path);
    if (!h) return base::Fail(h.error());
    auto t = exp_->Expect(rel, {watch::Modified});
    base::Error err = cf::Revert(h->Get());
    h->Close();
    if (err) {
      exp_->Forget(t);
      return base::Fail(base::Errorf("заглушка не стала обычным файлом: {}", err));
    }
    reverted = true;
  }
  // Every later failure makes the file a placeholder of its entry again (not in
  // sync), so that it is judged as local work as before.
  auto undo = [&](base::Error cause) -> base::Result<std::string> {
    if (!reverted) return base::Fail(cause);
    auto h = cf::OpenForMeta(path);
    base::Error err = h ? base::Error{} : h.error();
    if (h) {
      auto t = exp_->Expect(rel, {watch::Modified});
      err = cf::ConvertFlags(h->Get(), st->id, 0);
      if (err) exp_->Forget(t);
    }
    if (err) {
      log_(fmt::format("«{}»: файл не перенесён и не стал снова заглушкой записи {}: {}", rel, st->id,
                       err.Message()));
    }
    return base::Fail(cause);
  };
  auto target = unsentTarget(dir, rel, false);
  if (!target) return undo(target.error());
  // Chosen under mu, so no other move of this mirror takes the name before
  // this one does.
  if (chosen) {
    if (base::Error err = chosen(*target)) return undo(err);
  }
  if (base::Error err = paths::MakeFolders(parentOf(*target))) {
    return undo(base::Errorf("папка «не отправлено» не создана: {}", err));
  }
  auto before = fileKey(path);
  std::vector<Expectations::Token> ts{exp_->Expect(rel, {watch::RenamedOld, watch::Removed})};
  for (auto& t : expectTouch(rel)) ts.push_back(std::move(t));
  auto wf = base::ToUTF16Path(path);
  auto wt = base::ToUTF16Path(longForm(*target));
  base::Error err = !wf ? wf.error() : !wt ? wt.error() : base::Error{};
  // Never replacing: a name that turned up meanwhile fails the move.
  if (!err && !MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    err = LastError();
  }
  if (err) {
    exp_->Forget(ts);
    return undo(err);
  }
  if (GetFileAttributesW(wf->c_str()) == INVALID_FILE_ATTRIBUTES && gone(LastError())) return target;
  // Only the very file that was moved, still in its place, makes the copy
  // redundant: a new file the user made there meanwhile does not, and the
  // copy is then the only place of the moved bytes.
  if (!before || fileKey(path) != before) return target;
  exp_->Forget(ts);
  if (!DeleteFileW(wt->c_str())) {
    log_(fmt::format("«{}»: копия {} осталась: {}", rel, *target, LastError().Message()));
  }
  return undo(base::Errorf("«{}» скопирован в «не отправлено», но остался на месте", rel));
}

base::Error Mirror::dropRows(index::Tx& tx, const std::string& id) {
  std::string at = id;
  for (int i = 0; i < kMaxSteps; ++i) {
    auto row = tx.Placed(at);
    if (!row) return row.error();
    if (!*row) break;
    const std::string& p = (*row)->Parent;
    if (p.empty()) return {};  // still live: its queued work stays
    if (p == "#trash" || p == "#hidden") break;
    at = p;
  }
  return queue::DropEntryRows(tx, id);
}

void Mirror::unsentDone(const std::string& id) {
  if (id.empty()) return;
  base::Error err = idx_->Update([&](index::Tx& tx) { return queue::ClearUnsent(tx, id, kOwner); });
  if (err) log_("Отметка «не отправлено» не снята: " + err.Message());
}

void Mirror::retryUnsent() {
  std::vector<queue::Unsent> marks;
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    auto r = queue::Unsents(tx);
    if (!r) return r.error();
    marks = std::move(*r);
    return {};
  });
  if (err) {
    log_("Отметки «не отправлено» не прочитаны: " + err.Message());
    ++undone;
    return;
  }
  for (auto& m : marks) {
    if (m.Owner != kOwner) continue;
    // Live: the walk up reaches the root (or is still going after the limit).
    std::optional<bool> live;
    std::string at = m.ID;
    for (int i = 0; i < kMaxSteps && !live; ++i) {
      auto row = idx_->Placed(at);
      if (!row) break;
      if (!*row || (*row)->Parent == "#trash" || (*row)->Parent == "#hidden") {
        live = false;
      } else if ((*row)->Parent.empty()) {
        live = true;
      } else {
        at = (*row)->Parent;
        if (i + 1 == kMaxSteps) live = true;
      }
    }
    if (!live) {
      ++undone;
      continue;
    }
    auto st = stateOf(abs(m.Rel));
    if (!st && !gone(st.error())) {
      ++undone;
      continue;
    }
    std::optional<PlaceholderState> there;
    if (st) there = *st;
    // A run stopped between the move and the mark's removal: the file is at
    // the saved place, and the user has not been told yet.
    if (!there && !m.Dst.empty()) {
      auto at = stateOf(m.Dst);
      if (at && !(at->attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        unsentDone(m.ID);
        tellMoved(m.Rel, m.Dst);
        continue;
      }
    }
    if (UnsentRetry(*live, there, m.ID, m.Size, m.WriteTime)) {
      toUnsent(m.Rel, m.ID, m.Size, m.WriteTime);
    } else {
      unsentDone(m.ID);
    }
  }
}

}  // namespace velkor::mirror
