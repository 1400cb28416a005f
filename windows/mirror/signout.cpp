// The sign-out plan and its moves into the unsent folder. Both run under mu_
// from start to end; the index transactions they open come after it.
#include "windows/mirror/signout.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/find.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/placeholders.h"
#include "windows/paths/paths.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

const base::Error ErrNoUnsentDir = base::Error::New("папка «не отправлено» не задана");

bool gone(const base::Error& err) {
  return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND);
}

// The names in a folder, "." and ".." left out, in byte order.
base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  auto w = base::ToUTF16Path(dir + "\\*");
  if (!w) return base::Fail(w.error());
  WIN32_FIND_DATAW fd{};
  std::vector<std::string> names;
  HANDLE h = FindFirstFileW(w->c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // the folder is there, with nothing in it
    return base::Fail(LastError());
  }
  do {
    std::string name = base::FromUTF16Z(fd.cFileName, 260);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(h, &fd));
  uint32_t code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return base::Fail(ErrnoError(code));
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinRel(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}\\{}", folder, name);
}

std::vector<std::string> segments(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('\\', i);
    if (j == std::string_view::npos) j = rel.size();
    out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string_view trimSeps(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// The index row at a relative path, walked from the top by the naming rule's keys.
base::Result<std::optional<index::Placed>> lookupRel(index::Tx& tx, std::string_view rel) {
  std::string id;
  std::optional<index::Placed> row;
  for (auto& seg : segments(trimSeps(rel))) {
    if (seg.empty()) return std::optional<index::Placed>{};
    auto r = tx.Lookup(id, seg);
    if (!r) return base::Fail(r.error());
    if (!*r) return std::optional<index::Placed>{};
    row = std::move(*r);
    id = row->Entry.ID;
  }
  if (id.empty()) return std::optional<index::Placed>{};
  return row;
}

}  // namespace

SignOutAction SignOutDecide(const PlaceholderState& st, queue::Verdict v, bool forced) {
  if (!st.placeholder) return SignOutToUnsent;
  if (st.onDisk == 0) return SignOutNothing;
  if (st.onDisk < st.size) return SignOutPartial;
  if (st.onDisk > st.size || forced) return SignOutToUnsent;
  if (v == queue::VerdictUnchecked) return SignOutCompare;
  if (v == queue::VerdictChanged || v == queue::VerdictHoldsWork) return SignOutToUnsent;
  return SignOutSame;
}

void SignOutAfterHash(SignOutFile& f, std::string_view hash, std::string_view recorded) {
  if (!hash.empty() && !recorded.empty() && hash == recorded) {
    f.Action = SignOutSame;
    f.SHA = std::string(hash);
    return;
  }
  f.Action = SignOutToUnsent;
}

// ---- The plan ----

std::pair<std::vector<SignOutFile>, base::Error> Mirror::SignOutPlan(const base::Context& ctx, const HashFn& hash,
                                                                     const std::vector<queue::Unsent>& marks) {
  std::lock_guard lk(mu_);
  signOutMarked.clear();
  for (auto& m : marks) {
    if (m.Owner == kSignOutOwner && m.Reason == kSignOutReason) signOutMarked.insert(m.ID);
  }
  std::vector<SignOutFile> plan;
  base::Error err = signOutWalk(ctx, "", hash, plan);
  signOutMarked.clear();
  return {std::move(plan), err};
}

base::Error Mirror::signOutWalk(const base::Context& ctx, const std::string& folder, const HashFn& hash,
                                std::vector<SignOutFile>& plan) {
  if (ctx.Done()) return ctx.Err();
  auto names = listNames(abs(folder));
  if (!names) {
    if (gone(names.error())) return {};
    return base::Errorf("«{}» не читается: {}", folder, names.error());
  }
  for (auto& name : *names) {
    std::string rel = joinRel(folder, name);
    auto st = stateOf(abs(rel));
    if (!st) {
      if (gone(st.error())) continue;
      return base::Errorf("«{}» не читается: {}", rel, st.error());
    }
    if (st->attrs & FILE_ATTRIBUTE_DIRECTORY) {
      size_t before = plan.size();
      if (base::Error err = signOutWalk(ctx, rel, hash, plan)) return err;
      if (!st->placeholder && plan.size() == before && emptyDir(rel)) {
        SignOutFile f;
        f.Rel = rel;
        f.Folder = true;
        f.Action = SignOutToUnsent;
        plan.push_back(std::move(f));
      }
      continue;
    }
    plan.push_back(signOutJudge(rel, hash, *st));
  }
  return {};
}

SignOutFile Mirror::signOutJudge(const std::string& rel, const HashFn& hash, const PlaceholderState& st) {
  SignOutFile f;
  f.Rel = rel;
  f.ID = st.placeholder ? st.id : "";
  f.Size = st.size;
  f.Write = st.write;
  queue::Verdict v = signOutVerdict(st);
  bool forced = !f.ID.empty() && signOutMarked.count(f.ID) > 0;
  f.Action = SignOutDecide(st, v, forced);
  f.Queued = f.Action == SignOutNothing && v == queue::VerdictHoldsWork;
  if (f.Action != SignOutSame && f.Action != SignOutCompare) return f;

  std::string recorded;
  if (auto [dv, found] = diskVersion(f.ID); found) {
    recorded = dv;
  } else {
    recorded = PlacedVersion(f.ID).first;
  }
  if (f.Action == SignOutSame) {
    f.SHA = recorded;
    return f;
  }
  std::string sum;
  if (hash) {
    auto h = hash(abs(rel));
    if (h) {
      sum = *h;
    } else {
      log_(fmt::format("«{}» не прочитан для сверки с сервером ({}) — в «не отправлено»", rel, h.error().Message()));
    }
  }
  SignOutAfterHash(f, sum, recorded);
  return f;
}

bool Mirror::emptyDir(std::string_view rel) {
  auto names = listNames(abs(rel));
  return names && names->empty();
}

queue::Verdict Mirror::signOutVerdict(const PlaceholderState& st) {
  if (st.placeholder && isSuspect(st.id)) return queue::VerdictChanged;
  queue::Known k;
  if (!st.id.empty()) {
    base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::KnownOf(tx, st.id);
      if (!r) return r.error();
      k = *r;
      return {};
    });
    if (err) {
      log_(fmt::format("Записи о файле {} не прочитаны: {}", st.id, err.Message()));
      return queue::VerdictHoldsWork;
    }
  }
  return queue::Judge(k, queue::OnDisk{st.placeholder, st.inSync, st.onDisk, st.size, st.write, st.usn});
}

// ---- One planned move ----

base::Result<std::string> Mirror::SignOutMove(const SignOutFile& item) {
  std::lock_guard lk(mu_);
  if (unsent.empty()) return base::Fail(ErrNoUnsentDir);
  if (item.Folder) {
    auto target = UnsentTarget(unsent, item.Rel, true);
    if (!target) return base::Fail(target.error());
    if (base::Error err = paths::MakeFolders(*target)) return base::Fail(err);
    if (emptyDir(item.Rel)) {
      if (auto w = base::ToUTF16Path(longForm(abs(item.Rel)))) RemoveDirectoryW(w->c_str());
    }
    return *target;
  }
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    std::string id = item.ID;
    if (id.empty()) {
      auto row = lookupRel(tx, item.Rel);
      if (!row) return row.error();
      if (!*row) return {};
      id = (*row)->Entry.ID;
    }
    queue::Unsent u{id,
                    item.Rel,
                    std::string(kSignOutOwner),
                    std::string(kSignOutReason),
                    std::chrono::system_clock::now(),
                    item.Size,
                    item.Write};
    if (base::Error e = queue::SetUnsent(tx, u)) return e;
    return queue::DropEntryRows(tx, id);
  });
  if (err) return base::Fail(base::Errorf("отметка «не отправлено» не записана: {}", err));
  auto moved = signOutToUnsent(item.Rel);
  if (!moved && gone(moved.error())) return std::string();
  return moved;
}

base::Result<std::string> Mirror::signOutToUnsent(std::string_view rel) {
  if (unsent.empty()) return base::Fail(ErrNoUnsentDir);
  const std::string path = abs(rel), lp = longForm(path);
  auto st = stateOf(path);
  if (!st) return base::Fail(st.error());
  if (st->attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Fail(base::Errorf("«{}» — папка", rel));
  const bool reverted = st->placeholder;
  if (reverted) {
    if (!st->whole()) return base::Fail(ErrNotWhole);
    auto h = cf::OpenForMeta(lp);
    if (!h) return base::Fail(h.error());
    auto t = exp_->Expect(rel, {watch::Modified});
    if (base::Error e = cf::Revert(h->Get())) {
      exp_->Forget(t);
      return base::Fail(base::Errorf("заглушка не стала обычным файлом: {}", e));
    }
  }
  // Every later failure first makes the file a placeholder of its entry again
  // (not in sync: its content may be work the service has not seen).
  auto undo = [&](base::Error cause) {
    if (!reverted) return base::Fail(cause);
    auto h = cf::OpenForMeta(lp);
    base::Error e = h ? base::Error() : h.error();
    if (h) {
      auto t = exp_->Expect(rel, {watch::Modified});
      e = cf::ConvertFlags(h->Get(), st->id, 0);
      if (e) exp_->Forget(t);
    }
    if (e) log_(fmt::format("«{}»: файл не перенесён и не стал снова заглушкой записи {}: {}", rel, st->id, e.Message()));
    return base::Fail(cause);
  };

  auto unsentAt = UnsentTarget(unsent, rel, false);
  if (!unsentAt) return undo(unsentAt.error());
  std::string target = std::move(*unsentAt);
  if (base::Error e = paths::MakeFolders(parentOf(target))) {
    return undo(base::Errorf("папка «не отправлено» не создана: {}", e));
  }
  std::vector<mirror::Expectations::Token> ts{exp_->Expect(rel, {watch::RenamedOld, watch::Removed})};
  for (auto& t : expectTouch(rel)) ts.push_back(std::move(t));
  auto wf = base::ToUTF16Path(lp);
  auto wt = base::ToUTF16Path(longForm(target));
  base::Error moveErr;
  if (!wf) {
    moveErr = wf.error();
  } else if (!wt) {
    moveErr = wt.error();
  } else if (!MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    moveErr = LastError();
  }
  if (moveErr) {
    exp_->Forget(ts);
    return undo(moveErr);
  }
  // Only a source that is certainly still there makes the copy a spare one: when
  // in doubt the copy is kept, as it may be the only one.
  if (GetFileAttributesW(wf->c_str()) == INVALID_FILE_ATTRIBUTES) return target;
  exp_->Forget(ts);
  if (!DeleteFileW(wt->c_str())) {
    log_(fmt::format("«{}»: копия {} осталась: {}", rel, target, LastError().Message()));
  }
  return undo(base::Errorf("«{}» скопирован в «не отправлено», но остался на месте", rel));
}

}  // namespace velkor::mirror
