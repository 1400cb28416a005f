// Local work and new server versions: whether a placed file still is what the
// client placed or holds work the server does not have yet, the mark of a file
// changed here, and laying a new server version into a clean placeholder. Every
// destructive step re-checks the file through the handle it acts on
// (unchangedUnder) and leaves it when anything moved since it was judged. The
// caller holds mu_.
#include <fmt/format.h>

#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/files.h"
#include "windows/cf/hresult.h"
#include "windows/mirror/mirror.h"

namespace velkor::mirror {

using namespace winapi;

namespace {

constexpr uint32_t kNotInSync = 0x80070179;  // the platform refuses: not in sync
constexpr uint32_t kBadHandle = 0x80070006;  // the handle went: someone opened the file
constexpr uint32_t kPinned = 0x80070188;     // the platform refuses: pinned

bool gone(const base::Error& err) { return IsErrno(err, ERROR_FILE_NOT_FOUND) || IsErrno(err, ERROR_PATH_NOT_FOUND); }

}  // namespace

queue::Verdict Mirror::judge(const PlaceholderState& st) {
  if (knownLazy) {
    knownLazy = false;
    readKnown();
  }
  if (st.placeholder && isSuspect(st.id)) return queue::VerdictChanged;
  queue::Known k;
  if (!st.id.empty()) {
    if (known && (!knownFor || knownFor->count(st.id))) {
      if (auto it = known->find(st.id); it != known->end()) k = it->second;
      k.Local = index::IsLocal(st.id);
    } else {
      commitWaitingOf(st.id);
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
  }
  queue::Verdict v = queue::Judge(
      k, queue::OnDisk{st.placeholder, st.inSync, st.onDisk, st.size, st.write, st.usn});
  // What a whole pass loaded carries no Held: the row says it. A page's own
  // entries had theirs read with the rest, in the same read.
  if (known && !knownFor && v == queue::VerdictClean && !st.id.empty()) {
    auto row = idx_->Placed(st.id);
    if (!row || (*row && (*row)->Held)) v = queue::VerdictHoldsWork;
  }
  return v;
}

queue::Verdict Mirror::holdsWork(const std::string& rel, const PlaceholderState& st) {
  queue::Verdict v = judge(st);
  actOn(rel, st, v);
  return v;
}

void Mirror::actOn(const std::string& rel, const PlaceholderState& st, queue::Verdict v) {
  if (v == queue::VerdictUnchecked) {
    if (!asked || !asked->count(st.id)) {
      if (asked) asked->insert(st.id);
      ++undone;
      if (lookAt) looks_.Go([fn = lookAt, rel] { fn(rel); });
    }
  } else if (v == queue::VerdictChanged) {
    markChanged(rel, st);
  }
}

void Mirror::markChanged(const std::string& rel, const PlaceholderState& st) {
  if (!isSuspect(st.id)) {
    log_(fmt::format("«{}» изменён здесь ({} байт); файл отмечен как правка, которая ещё не отправлена", rel,
                     st.size));
  }
  auto t = exp_->Expect(rel, {watch::Modified});
  if (base::Error err = unsync(rel)) {
    exp_->Forget(t);
    log_(fmt::format("«{}»: отметка «не синхронизирован» не поставлена (повтор при следующей сверке): {}", rel,
                     err.Message()));
    setSuspect(st.id, true);
    ++undone;
    return;
  }
  setSuspect(st.id, false);
}

base::Result<bool> Mirror::newContent(const std::string& rel, const api::Entry& e) {
  // The file is opened once, with the exclusive open and oplock that laying
  // content needs: the state is read, judged and replaced through it, and a
  // program that opens the file meanwhile breaks that handle instead of
  // failing. A file that another program holds open already (or that the
  // open refuses) is read through a handle that leaves it to others, as
  // before, so that what it holds is still judged.
  cf::Protected held;
  std::optional<base::Result<PlaceholderState>> read;
  if (auto o = cf::OpenExclusive(longForm(abs(rel)))) {
    if (auto through = stateThrough(o->Win32(), true)) {
      held = std::move(*o);
      read = std::move(through);
    }
  }
  if (!read) read = stateOf(abs(rel));
  auto& st = *read;
  if (!st) return base::Fail(base::Errorf("«{}»: {}", rel, st.error()));
  if (st->placeholder && st->id != e.ID) {
    log_(fmt::format("«{}»: на месте записи {} заглушка записи {} — новая версия не положена", rel, e.ID, st->id));
    ++undone;
    return false;
  }
  queue::Verdict v = judge(*st);
  // What a verdict other than clean sets going may open the file itself.
  if (v != queue::VerdictClean) held.Close();
  actOn(rel, *st, v);
  switch (v) {
    case queue::VerdictUnchecked:
      log_(fmt::format("«{}»: на сервере новая версия — положу её, когда файл сверится с сервером", rel));
      return false;
    case queue::VerdictChanged:
    case queue::VerdictHoldsWork:
      log_(fmt::format("«{}»: на сервере новая версия, а здесь правка, которая ещё не отправлена, — файл не тронут",
                       rel));
      return false;
    case queue::VerdictClean:
      break;
  }
  // The platform refuses to dehydrate a pinned file: the pin goes for the
  // replacement and comes back whatever the replacement did.
  bool unpinned = false;
  if (st->pin == 1) {
    // The pin is taken off through an open of its own, which Windows may let
    // break the oplock of the handle held: the update then opens the file
    // itself, as it does without one.
    held.Close();
    if (base::Error err = setPin(rel, 0)) {
      ++undone;
      return base::Fail(base::Errorf("новая версия «{}»: отметка «Всегда сохранять» не снята: {}", rel, err));
    }
    unpinned = true;
  }
  auto r = update(rel, e, *st, held);
  held.Close();
  if (unpinned) {
    if (base::Error err = setPin(rel, 1)) {
      log_(fmt::format("«{}»: отметка «Всегда сохранять» не возвращена (повтор при следующем проходе): {}", rel,
                       err.Message()));
      repin.insert(e.ID);
      ++undone;
    }
  }
  return r;
}

base::Result<bool> Mirror::update(const std::string& rel, const api::Entry& e, const PlaceholderState& st,
                                  const cf::Protected& held) {
  if (st.id != e.ID) {
    ++undone;
    return base::Fail(base::Errorf("«{}»: заглушка записи {}, а не {} — новая версия не положена", rel, st.id, e.ID));
  }
  std::string path = longForm(abs(rel));
  bool content = st.onDisk >= 1;
  auto busy = [&](const base::Error& err) -> base::Result<bool> {
    log_(fmt::format("«{}»: на сервере новая версия, а файл сейчас открыт — оставлен как есть ({})", rel,
                     err.Message()));
    ++undone;
    return false;
  };
  // Content on disk is replaced only through an exclusive open with an oplock:
  // no other program holds the file, and one that opens it breaks the handle.
  cf::Handle plain;
  cf::Protected prot;
  HANDLE h = nullptr;
  if (held.Open()) {
    h = held.Win32();
  } else if (!content) {
    auto o = cf::OpenForMetaShut(path);
    if (!o) {
      if (gone(o.error())) return base::Fail(base::Errorf("«{}»: {}", rel, o.error()));
      return busy(o.error());
    }
    plain = std::move(*o);
    h = plain.Get();
  } else {
    auto o = cf::OpenExclusive(path);
    if (!o) return busy(o.error());
    prot = std::move(*o);
    h = prot.Win32();
  }
  if (!unchangedUnder(rel, h, !content, st)) return false;
  if (content && !keepSeen(e.ID, rel)) return false;
  auto ts = expectTouch(rel);
  auto meta = metaOf(0, false, e);
  base::Error err = cf::Update(h, &meta, e.ID, true);
  if (!err) {
    recordVersions({{e.ID, e.SHA256.value_or("")}});
    return true;
  }
  exp_->Forget(ts);
  if (cf::IsHRESULT(err, kNotInSync)) {
    log_(fmt::format("«{}»: на сервере новая версия, а здесь правка, которая ещё не отправлена, — файл не тронут",
                     rel));
    return false;
  }
  if (cf::IsHRESULT(err, kBadHandle) || IsErrno(err, ERROR_INVALID_HANDLE)) {
    log_(fmt::format("«{}»: на сервере новая версия, а файл открыли во время замены — повтор позже", rel));
    ++undone;
    return false;
  }
  if (cf::IsHRESULT(err, kPinned)) {
    log_(fmt::format("«{}»: на сервере новая версия, а файл только что закрепили — повтор позже", rel));
    ++undone;
    return false;
  }
  return base::Fail(base::Errorf("новая версия «{}»: {}", rel, err));
}

bool Mirror::unchangedUnder(const std::string& rel, HANDLE h, bool checkPlaceholder, const PlaceholderState& st) {
  bool same = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info)) {
    int64_t size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    same = size == st.size && FiletimeValue(info.ftLastWriteTime) == st.write;
  }
  if (same && checkPlaceholder) {
    auto now = cf::GetStandardInfo(h);
    same = now && (now->InSyncState == 1) == st.inSync && (st.onDisk > 0 || now->OnDiskDataSize <= 0);
  }
  if (same) return true;
  log_(fmt::format("«{}» изменился, пока его сверяли, — оставлен как есть (повтор при следующей сверке)", rel));
  ++undone;
  return false;
}

}  // namespace velkor::mirror
