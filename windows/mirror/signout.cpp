// The sign-out plan and its moves into the unsent folder. Both run under mu_
// from start to end; the index transactions they open come after it.
#include "windows/mirror/signout.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "windows/paths/paths.h"
#include "windows/queue/queue.h"
#include "windows/queue/side.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

bool gone(const base::Error& err) {
  return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND);
}

// The bound includes rel.size(), so an empty path gives one empty segment and "a\" gives "a" and
// "". For "a\b" the start goes 0, 2, 4 and the loop ends after "b".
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
    // An empty segment comes from an empty path or a doubled separator; neither names a row, so
    // the lookup ends without an error.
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

// The order of the tests matters. For a size of 10, 0 bytes on disk give Nothing, 4 give Partial
// and 12 give ToUnsent; only at exactly 10 do the mark and the verdict count. A mark therefore
// does not change the first two results, and an empty placeholder file is Nothing.
SignOutAction SignOutDecide(const PlaceholderState& st, queue::Verdict v, bool forced) {
  if (!st.placeholder) return SignOutToUnsent;
  if (st.onDisk == 0) return SignOutNothing;
  if (st.onDisk < st.size) return SignOutPartial;
  if (st.onDisk > st.size || forced) return SignOutToUnsent;
  if (v == queue::VerdictUnchecked) return SignOutCompare;
  if (v == queue::VerdictChanged || v == queue::VerdictHoldsWork) return SignOutToUnsent;
  return SignOutSame;
}

// An empty value on either side means the version is unknown, and two unknowns must not pass as
// equal: the file is then moved rather than taken for the server's.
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
  // The set hands the marks to signOutJudge through the recursive walk. It is filled for this run
  // alone and emptied again afterwards, also when the walk failed; the plan returned with an error
  // holds what was gathered up to then.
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
  auto names = ListNames(abs(folder));
  if (!names) {
    // Items may vanish while the walk runs. A missing folder or file has nothing left to save,
    // whereas any other read error stops the plan, since an unread item could hold unsent work.
    if (gone(names.error())) return {};
    return base::Errorf("«{}» не читается: {}", folder, names.error());
  }
  for (auto& name : *names) {
    std::string rel = Mirror::joinRel(folder, name);
    auto st = stateOf(abs(rel));
    if (!st) {
      if (gone(st.error())) continue;
      return base::Errorf("«{}» не читается: {}", rel, st.error());
    }
    if (st->attrs & FILE_ATTRIBUTE_DIRECTORY) {
      size_t before = plan.size();
      if (base::Error err = signOutWalk(ctx, rel, hash, plan)) return err;
      // A plain folder is listed only if it is really empty. With "A" holding just an empty plain
      // "B", only "A\B" is added, and its path brings "A" along. An unchanged plan is not enough:
      // an empty placeholder folder inside adds nothing to it either.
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
  // Outside a pass: the queue is read for this file alone.
  queue::Verdict v = judge(st);
  bool forced = !f.ID.empty() && signOutMarked.count(f.ID) > 0;
  f.Action = SignOutDecide(st, v, forced);
  // Nothing is on disk to move, yet the queue still holds work for the entry, and that is lost
  // with the sign-out.
  f.Queued = f.Action == SignOutNothing && v == queue::VerdictHoldsWork;
  if (f.Action != SignOutSame && f.Action != SignOutCompare) return f;

  std::string recorded;
  // The version recorded for the disk comes first, and the one placed in the tree serves only when
  // there is none.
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
  // Without a hash function, or when reading fails, sum stays empty and SignOutAfterHash sends the
  // file to the unsent folder.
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
  auto names = ListNames(abs(rel));
  // A folder that cannot be listed counts as not empty, so it is neither planned as empty nor
  // removed.
  return names && names->empty();
}

// ---- One planned move ----

base::Result<std::string> Mirror::SignOutMove(const SignOutFile& item) {
  std::lock_guard lk(mu_);
  if (unsent.empty()) return base::Fail(ErrNoUnsentDir);
  if (item.Folder) {
    auto target = UnsentTarget(unsent, item.Rel, true);
    if (!target) return base::Fail(target.error());
    if (base::Error err = paths::MakeFolders(*target)) return base::Fail(err);
    // Looked at again because something may have been put into the folder since the plan.
    // RemoveDirectoryW also refuses a folder with content, and its result does not matter: the
    // copy in the unsent folder already exists.
    if (emptyDir(item.Rel)) {
      if (auto w = base::ToUTF16Path(longForm(abs(item.Rel)))) RemoveDirectoryW(w->c_str());
    }
    return *target;
  }
  // The mark is committed before the file moves, so an interruption in between leaves a trace for
  // the next plan. Mark and dropped operations share one transaction, and if it fails the file
  // stays where it is.
  base::Error err = idx_->Update([&](index::Tx& tx) -> base::Error {
    std::string id = item.ID;
    if (id.empty()) {
      auto row = lookupRel(tx, item.Rel);
      if (!row) return row.error();
      // A plain file the index does not know has no entry to mark or operations to drop; it is
      // still moved below.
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
  auto moved = moveToUnsent(unsent, item.Rel);
  // A file that disappeared before the move is no failure: the empty path tells the caller that
  // nothing was moved.
  if (!moved && gone(moved.error())) return std::string();
  return moved;
}

}  // namespace velkor::mirror
