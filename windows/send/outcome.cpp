// The endings of a sent file: accepted, resent as an edit, cancelled while it
// was sent, a conflict copy beside a file changed on the server, a stale edit.
// Each ending writes its queue and index changes in one transaction.
#include <fmt/format.h>

#include <set>

#include "base/utf16.h"
#include "core/api/error.h"
#include "core/names/names.h"
#include "platform/winapi/kernel.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

api::Entry Card(const api::Entry& row, const api::Entry& c) {
  api::Entry out = row;
  out.Size = c.Size;
  out.SHA256 = c.SHA256.value_or("");
  if (!c.Name.empty()) {
    out.Name = c.Name;
    if (!row.IsFolder()) out.OriginalName = c.Name;
  }
  if (!c.UploadedAt.empty()) {
    out.CreatedAt = c.UploadedAt;
  } else if (!c.CreatedAt.empty()) {
    out.CreatedAt = c.CreatedAt;
  }
  if (c.MimeType) out.MimeType = c.MimeType;
  return out;
}

namespace {

base::Result<api::Entry> overCard(index::Tx& tx, bool merge, const api::Entry& answer) {
  if (!merge) return answer;
  auto row = tx.Placed(answer.ID);
  if (!row) return base::Fail(row.error());
  if (!*row) return answer;
  return Card((*row)->Entry, answer);
}

}  // namespace

base::Error Sender::acceptCard(index::Tx& tx, const std::string& id, const api::Entry& c) {
  auto row = tx.Placed(id);
  if (!row) return row.error();
  if (!*row) return {};
  api::Entry e = Card((*row)->Entry, c);
  auto r = tx.Accept(std::span<const api::Entry>(&e, 1));
  return r ? base::Error{} : r.error();
}

namespace {

// Why a create's answer is not taken: the index holds its id for another item.
std::optional<std::string> strangerWords(const queue::Op& o, const api::Entry& answer,
                                         const std::optional<index::Placed>& row) {
  if (!queue::IsCreate(o.Kind) || !row) return std::nullopt;
  // The feed may have stored the new item before its answer came: that record
  // has the answer's place and name. Any other holder of the id is a stranger
  // whose placeholder the create would take over.
  const api::Entry& had = row->Entry;
  if (had.ParentID == answer.ParentID && had.Name == answer.Name) return std::nullopt;
  return fmt::format("сервер назвал новую запись «{}» id {} записи «{}»", o.Name, answer.ID, had.Name);
}

}  // namespace

std::optional<nanoseconds> Sender::strangerAnswer(Taken& t, const api::Entry& answer) {
  if (!queue::IsCreate(t.o.Kind)) return std::nullopt;
  auto row = cfg_.Index->Placed(answer.ID);
  if (!row) return std::nullopt;
  auto words = strangerWords(t.o, answer, *row);
  if (!words) return std::nullopt;
  return refuseStranger(t, *words);
}

nanoseconds Sender::refuseStranger(Taken& t, const std::string& words) {
  log(fmt::format("«{}»: {} — ответ не принят, новая попытка позже", t.rel, words));
  return deferOp(t.o.Seq, b_.failed(), words);
}

nanoseconds Sender::accepted(Taken& t, api::Entry answer, bool merge, const DiskState& d, bool unchanged) {
  bool cancelled = false, ride = false;
  std::optional<std::string> rel, stranger;
  std::optional<Taken> pre;
  bool ok = update("ответ на загрузку", [&](index::Tx& tx) -> base::Error {
    ride = false;
    if (queue::IsCreate(t.o.Kind)) {
      auto had = tx.Placed(answer.ID);
      if (!had) return had.error();
      stranger = strangerWords(t.o, answer, *had);
      if (stranger) return {};
    }
    auto o = queue::Get(tx, t.o.Seq);
    if (!o) return o.error();
    cancelled = o->Cancelled;
    auto a = overCard(tx, merge, answer);
    if (!a) return a.error();
    answer = *a;
    std::string version = answer.SHA256.value_or("");
    // A new file's path before its rekey: where the rekey leaves the row
    // where it stands, it is the path after, and the rekey's write marks the
    // disk's version too.
    std::optional<std::string> before;
    if (!cancelled && queue::IsCreate(o->Kind) && !version.empty()) {
      auto p = queue::LocalPath(tx, o->ID);
      if (!p) return p.error();
      before = std::move(*p);
    }
    bool laid = false;
    if (auto err = queue::Done(tx, *o, answer, before ? std::string_view(version) : std::string_view(), &laid)) {
      return err;
    }
    if (cancelled) return {};
    if (laid) {
      rel = std::move(before);
    } else {
      auto p = queue::LocalPath(tx, answer.ID);
      if (!p) return p.error();
      rel = *p;
      if (!rel) return {};
      if (auto err = tx.SetLocalVersion(answer.ID, version)) return err;
    }
    if (!unchanged) return queue::SetDiskVersion(tx, answer.ID, version);
    if (auto err = queue::SetStamp(
            tx, answer.ID, {.Size = d.size, .WriteTime = d.writeTime, .USN = d.usn, .SHA = version})) {
      return err;
    }
    // With another file to send, the answer of a file that stays where it was
    // sent rides with the next synced commit (that file's upload state): lost
    // with the power, the file is taken again and its upload found on the
    // service. Nothing shows it sent before then: its conversion waits for
    // that sync.
    if (stepping_ && *rel == t.rel) {
      auto more = queue::ContentDue(tx, t.o.Seq, now());
      if (!more) return more.error();
      ride = *more;
    }
    if (ride) tx.Unsynced();
    // Pending from the answer on: a stop before the conversion below leaves
    // it to the next run instead of a plain file where the index has an entry.
    if (auto err = queue::SetConversion(
            tx, {.ID = answer.ID, .Size = d.size, .WriteTime = d.writeTime, .USN = d.usn, .At = now()})) {
      return err;
    }
    if (!ride) return {};
    // The next file's take shares this commit: a take of content needs no
    // sync of its own (see step), and this one reaches the disk with the same
    // next synced commit. Lost with it, the file is only taken again.
    pre.reset();
    auto next = queue::NextContent(tx, now());
    if (!next) return next.error();
    if (!*next) return {};
    pre.emplace();
    pre->o = std::move(**next);
    return snapshot(tx, *pre);
  });
  if (!ok) return b_.failed();
  if (pre) nextTaken_ = std::move(pre);
  if (stranger) return refuseStranger(t, *stranger);
  settled_ = t.o.Seq;
  reached("upload-answered");
  if (cancelled) return 0s;
  if (!rel) {
    cfg_.Kick();
    return 0s;
  }
  const std::string version = answer.SHA256.value_or("");
  if (ride) {
    unsynced_.push_back({.id = answer.ID, .rel = t.rel, .version = version, .size = d.size, .write = d.writeTime,
                         .usn = d.usn, .after = cfg_.Index->Synced()});
    return 0s;
  }
  if (unchanged) {
    finish(answer.ID, t.rel, false, d.size, d.writeTime, d.usn, version);
    if (*rel != t.rel && follow(answer.ID, t.rel, *rel)) {
      restamp(answer.ID, *rel, d.size, d.writeTime, d.usn, version);
    }
  } else {
    if (*rel != t.rel) follow(answer.ID, t.rel, *rel);
    cfg_.Kick();
  }
  return 0s;
}

nanoseconds Sender::resend(Taken& t, api::Entry answer, bool merge, const DiskState& d) {
  if (auto pause = strangerAnswer(t, answer)) return *pause;
  std::string path;
  int64_t seq = 0;
  bool ok = update("отправить заново", [&](index::Tx& tx) -> base::Error {
    auto a = overCard(tx, merge, answer);
    if (!a) return a.error();
    answer = *a;
    if (auto err = queue::Done(tx, t.o.Seq, answer)) return err;
    auto row = tx.Placed(answer.ID);
    if (!row) return row.error();
    if (!*row) return {};
    auto rel = queue::LocalPath(tx, answer.ID);
    if (!rel) return rel.error();
    if (!*rel) return {};
    queue::Op e;
    e.Kind = queue::KindEdit;
    e.ID = answer.ID;
    e.Parent = (*row)->Parent;
    e.Name = (*row)->LocalName;
    e.Rel = **rel;
    e.BaseSHA = answer.SHA256.value_or("");
    e.Size = d.size;
    e.WriteTime = d.writeTime;
    e.USN = d.usn;
    auto r = queue::Enqueue(tx, e);
    if (!r) return r.error();
    path = **rel;
    seq = r->Seq;
    return {};
  });
  if (!ok) return b_.failed();
  if (!path.empty() && path != t.rel && follow(answer.ID, t.rel, path) && seq != 0) {
    rekey(seq, path, d.size, d.writeTime);
  }
  return 0s;
}

nanoseconds Sender::cancelledFile(const base::Context& ctx, Taken& t) {
  // The last part may have reached the server: then the server copy goes too.
  std::string version;
  if (t.hasU && t.up.NextPart >= PartCount(t.up.Size, part_) - 1) {
    Own own = ownCommit(ctx, t);
    base::Error err = own.err;
    if (!err && own.found && t.o.Kind == queue::KindEdit) {
      version = own.answer.SHA256.value_or("");
      log(fmt::format("«{}» удалён здесь, пока правка отправлялась, — правка дошла до сервера, удаляется она",
                      t.o.Name));
    } else if (!err && own.found) {
      err = cfg_.Client->MoveToTrash(ctx, own.answer.ID);
      if (!err) {
        log(fmt::format("«{}» удалён здесь, пока отправлялся, — копия на сервере отправлена в корзину", t.o.Name));
      }
    }
    if (err && !api::IsKind(err, api::KindNotFound)) return refused(ctx, err, t);
  }
  bool ok = update("отменённая отправка", [&](index::Tx& tx) -> base::Error {
    if (!version.empty()) {
      if (auto err = queue::SetTrashBase(tx, t.o.ID, version)) return err;
    }
    return queue::Drop(tx, t.o.Seq);
  });
  return ok ? 0s : b_.failed();
}

bool Sender::stale(const Taken& t, const DiskState& d) {
  if (!d.exists || !d.placeholder || !d.inSync || d.id != t.o.ID || !cfg_.Mirror) return false;
  auto placed = cfg_.Mirror->PlacedSize(t.o.ID);
  if (!placed || *placed != d.size) return false;
  return !sameStampOf(d, t.o.Size, t.o.WriteTime, t.o.USN) || d.onDisk == 0;
}

nanoseconds Sender::dropStale(const base::Context& ctx, Taken& t, const DiskState& d) {
  auto card = cfg_.Client->Properties(ctx, t.o.ID);
  if (!card) return refused(ctx, card.error(), t);
  if (!card->UploadedAt.empty()) card->CreatedAt = card->UploadedAt;
  log(fmt::format("«{}»: на месте правки — заглушка версии, которую клиент поставил сам, — строка правки снята",
                  t.rel));
  bool ok = update("устаревшая правка", [&](index::Tx& tx) -> base::Error {
    if (auto err = queue::Drop(tx, t.o.Seq)) return err;
    if (auto err = acceptCard(tx, t.o.ID, *card)) return err;
    if (card->Size == d.size) {
      auto v = queue::DiskVersion(tx, t.o.ID);
      if (!v) return v.error();
      if (*v) {
        if (auto err = tx.SetSeen(t.o.ID, **v)) return err;
      }
      return queue::SetStamp(tx, t.o.ID, {.Size = d.size, .WriteTime = d.writeTime, .USN = d.usn});
    }
    return {};
  });
  return ok ? 0s : b_.failed();
}

nanoseconds Sender::conflict(const base::Context& ctx, Taken& t, const DiskState& d) {
  auto card = cfg_.Client->Properties(ctx, t.o.ID);
  if (!card) return refused(ctx, card.error(), t);
  if (!card->UploadedAt.empty()) card->CreatedAt = card->UploadedAt;
  size_t cut = t.rel.rfind('\\');
  std::string parentRel = cut == std::string::npos ? "" : t.rel.substr(0, cut);
  std::string own = cut == std::string::npos ? t.rel : t.rel.substr(cut + 1);

  std::string copyName;
  // The copy goes beside the file where it is now: the edit's folder is stale
  // when the entry was moved after the edit was queued.
  std::string parent = t.o.Parent;
  auto currentParent = [&](index::Tx& tx) -> base::Error {
    auto row = tx.Placed(t.o.ID);
    if (!row) return row.error();
    if (*row) parent = (*row)->Parent;
    return {};
  };
  auto parentPath = FullPath(cfg_.Root, parentRel);
  bool named = parentPath && update("имя копии", [&](index::Tx& tx) -> base::Error {
    if (auto err = currentParent(tx)) return err;
    std::set<std::string> taken;
    auto kids = tx.Children(parent);
    if (!kids) return kids.error();
    for (const auto& k : *kids) taken.insert(names::FoldKey(k.LocalName));
    for (const auto& n : listNames(*parentPath)) taken.insert(names::FoldKey(n));
    copyName = local::ConflictName(own, now(), [&](std::string_view n) { return taken.contains(names::FoldKey(n)); });
    return {};
  });
  if (!named) return deferOp(t.o.Seq, b_.failed(), "");
  std::string copyRel = parentRel.empty() ? copyName : parentRel + "\\" + copyName;
  auto filePath = FullPath(cfg_.Root, t.rel);
  auto copyPath = FullPath(cfg_.Root, copyRel);
  if (!filePath || !copyPath) return deferOp(t.o.Seq, b_.failed(), "");
  if (auto err = CopyNew(*filePath, *copyPath)) {
    log(fmt::format("«{}»: конфликтная копия не создана: {}", t.rel, err.Message()));
    return deferOp(t.o.Seq, b_.failed(), err.Message());
  }
  auto removeCopy = [&] { winapi::DeleteFileW(base::ToUTF16(cf::LongPath(*copyPath)).c_str()); };
  auto now1 = Stat(*filePath);
  if (!now1 || !now1->exists || !sameStampOf(*now1, d.size, d.writeTime, d.usn)) {
    removeCopy();
    return changed(t.o.Seq);
  }
  auto cs = Stat(*copyPath);
  if (!cs || !cs->exists) {
    removeCopy();
    return deferOp(t.o.Seq, b_.failed(), "");
  }
  index::Placed row;
  row.Entry = *card;
  base::Result<bool> took = false;
  if (cfg_.Mirror) {
    took = cfg_.Mirror->TakeServerVersion(t.o.ID, t.rel, [&](winapi::HANDLE h) {
      auto s = statHandle(h);
      return s && sameStampOf(*s, d.size, d.writeTime, d.usn);
    }, row);
  }
  if (!took || !*took) {
    removeCopy();
    if (!took) log(fmt::format("«{}»: серверная версия не поставлена: {}", t.rel, took.error().Message()));
    return deferOp(t.o.Seq, b_.failed(), "Файл изменился на сервере; файл открыт — конфликт решится позже");
  }
  auto placed = Stat(*filePath);
  std::string version = card->SHA256.value_or("");
  bool ok = update("конфликт", [&](index::Tx& tx) -> base::Error {
    if (auto err = currentParent(tx)) return err;
    auto there = tx.Lookup(parent, copyName);
    if (!there) return there.error();
    if (!*there) {
      queue::Op c;
      c.Kind = queue::KindCreateFile;
      c.Parent = parent;
      c.Name = copyName;
      c.Rel = copyRel;
      c.Size = cs->size;
      c.WriteTime = cs->writeTime;
      c.USN = cs->usn;
      auto r = queue::Enqueue(tx, c);
      if (!r) return r.error();
    }
    if (auto err = queue::Drop(tx, t.o.Seq)) return err;
    if (auto err = acceptCard(tx, t.o.ID, *card)) return err;
    if (placed && placed->exists && placed->placeholder) {
      if (auto err = tx.SetSeen(t.o.ID, version)) return err;
      return queue::SetStamp(tx, t.o.ID,
                             {.Size = placed->size, .WriteTime = placed->writeTime, .USN = placed->usn, .SHA = version});
    }
    return {};
  });
  if (!ok) return deferOp(t.o.Seq, b_.failed(), "");
  cfg_.Notify("Файл изменился на сервере",
              fmt::format("«{}»: ваша версия сохранена рядом как «{}», у файла — версия с сервера", t.rel, copyName));
  return 0s;
}

}  // namespace velkor::send
