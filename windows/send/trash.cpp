// Local deletions sent to the server's trash, and files the user put back
// sent as restores. Nothing the user did not delete here is trashed: a file
// changed on the server meanwhile comes back, and a folder that still holds
// other things there stays. Each member of a folder is settled in its own
// transaction, so a walk cut short resumes where it stopped.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/api/error.h"
#include "core/names/names.h"
#include "core/writes/writes.h"
#include "windows/send/internal.h"
#include "windows/send/steps.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

api::Entry serverCard(api::Entry c) {
  if (!c.UploadedAt.empty()) c.CreatedAt = c.UploadedAt;
  return c;
}

std::optional<std::string> parentID(const std::string& parent) {
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

// ---- Paths and names ----

std::string restoreTarget(std::string_view server, std::string_view local) {
  // A name that sameName treats as equal keeps the server's spelling, so the restore does not
  // rename the entry: "Отчёт.TXT" and "отчёт.txt" give "Отчёт.TXT". Otherwise the local name wins,
  // in the form ForServer gives it: "a.txt" and "b.txt" give "b.txt".
  return sameName(server, local) ? std::string(server) : names::ForServer(local);
}

// The conflict kind alone is not enough, so the text is compared too, and it must match the
// server's answer letter for letter. With any other wording trashFolder would treat a folder that
// is not empty as an ordinary refusal instead of leaving it in place.
bool folderNotEmpty(const base::Error& err) {
  auto e = base::As<api::Error>(err);
  return e && e->Kind == api::KindConflict && e->Message == "Папка не пуста";
}

// Builds the path used in notices and in the memory of trashed items. An op without FromName uses
// Rel; one without FromParent takes the name as the whole path; otherwise the name is joined to
// the parent's present path, or Rel serves if the parent has none.
base::Result<std::string> trashedFrom(index::Tx& tx, const queue::Op& o) {
  if (o.FromName.empty()) return o.Rel;
  if (o.FromParent.empty()) return o.FromName;
  auto up = queue::LocalPath(tx, o.FromParent);
  if (!up) return base::Fail(up.error());
  if (!*up) return o.Rel;
  return joinPath(**up, o.FromName);
}

// Turns a subtree into files to trash and folders to trash after them. rows[0] must be the deleted
// item itself, and every parent must stand before its children, since paths are built in one
// forward pass. With rows a, b, x, y, where y lies in b and all are recorded, the files come out
// as x, y and the folders as b, a.
std::pair<std::vector<TrashStep>, std::vector<TrashStep>> trashPlan(const std::vector<index::Placed>& rows,
                                                                     const std::string& root,
                                                                     const std::vector<queue::TrashPart>& parts) {
  std::vector<TrashStep> files, folders;
  if (rows.empty()) return {files, folders};
  // The root takes the caller's path, not its LocalName. A row whose parent has no path yet gets
  // none either, and the second loop skips it with all that lies beneath it.
  std::map<std::string, std::string> paths{{rows[0].Entry.ID, root}};
  for (size_t i = 1; i < rows.size(); ++i) {
    if (auto up = paths.find(rows[i].Parent); up != paths.end()) {
      paths[rows[i].Entry.ID] = joinPath(up->second, rows[i].LocalName);
    }
  }
  std::map<std::string, const queue::TrashPart*> recorded;
  for (const auto& p : parts) recorded[p.ID] = &p;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto path = paths.find(r.Entry.ID);
    if (path == paths.end() || index::IsLocal(r.Entry.ID)) continue;
    // A member the deletion did not record, or whose kind changed since, stays.
    const queue::TrashPart* part = nullptr;
    // The root needs no record among the parts, as the op itself names it. The others do: a row
    // recorded as a file that is a folder now is left out.
    if (i > 0) {
      auto it = recorded.find(r.Entry.ID);
      if (it == recorded.end() || it->second->Folder != r.Entry.IsFolder()) continue;
      part = it->second;
    }
    TrashStep s{.id = r.Entry.ID, .rel = path->second, .folder = r.Entry.IsFolder()};
    if (s.folder) {
      folders.push_back(s);
    } else {
      if (part) s.sha = part->Base;
      files.push_back(s);
    }
  }
  // Parents came before children, so the reversed list has the deepest first. Each folder is
  // trashed only if empty, and a parent asked for before its subfolder would be refused.
  std::reverse(folders.begin(), folders.end());
  return {files, folders};
}

// ---- Trash ----

nanoseconds Sender::sendTrash(const base::Context& ctx, Taken& t) {
  std::optional<index::Placed> row;
  std::vector<index::Placed> subtree;
  std::vector<queue::TrashPart> parts;
  // One transaction reads the row, its subtree, the recorded parts and the path, so that all four
  // describe the same moment. The requests to the server come after it has closed.
  bool ok = update("удаление", [&](index::Tx& tx) -> base::Error {
    auto r = tx.Placed(t.o.ID);
    if (!r) return r.error();
    row = *r;
    if (!row) return {};
    auto sub = tx.Subtree(t.o.ID);
    if (!sub) return sub.error();
    subtree = *sub;
    auto p = queue::TrashParts(tx, t.o.Seq);
    if (!p) return p.error();
    parts = *p;
    auto from = trashedFrom(tx, t.o);
    if (!from) return from.error();
    t.rel = *from;
    return {};
  });
  if (!ok) return b_.failed();
  if (!row) {
    return update("удаление без записи", [&](index::Tx& tx) { return queue::Done(tx, t.o.Seq, std::nullopt); })
               ? 0s
               : b_.failed();
  }
  if (row->Entry.IsFolder()) return trashFolder(ctx, subtree, parts, t);

  Trashing r = trashFile(ctx, t.o.ID, t.o.BaseSHA);
  if (r.err) return trashRefused(ctx, r.err, t);
  b_.reset();
  // The deletion is withdrawn in favour of the server's version. Dropping the op, taking the new
  // card and freeing the place commit together; putBack and the notice follow the commit, so
  // nothing comes back on disk while the deletion still stands in the queue.
  if (r.changed) {
    if (!update("файл изменился на сервере", [&](index::Tx& tx) -> base::Error {
          if (auto err = queue::Drop(tx, t.o.Seq)) return err;
          if (auto err = takeCard(tx, t.o.ID, *r.card)) return err;
          return freePlace(tx, t.o.ID);
        })) {
      return b_.failed();
    }
    reached("trash-kept");
    putBack(t.o.ID, t.rel);
    toldChanged(t.rel);
    return 0s;
  }
  base::Time at = now();
  if (!update("ответ на удаление", [&](index::Tx& tx) -> base::Error {
        if (!r.version.empty() && !t.rel.empty()) {
          if (auto err = queue::RememberTrashed(tx, t.o.ID, t.rel, r.version, at)) return err;
        }
        return queue::Done(tx, t.o.Seq, std::nullopt);
      })) {
    return b_.failed();
  }
  reached("trash-done");
  if (cfg_.Mirror) cfg_.Mirror->Forget({t.o.ID});
  return 0s;
}

// Ends in one of three ways: err set, when a request failed; changed set, with the server's card,
// when the file was left alone; neither, when the entry is in the trash or gone. Callers
// dereference card when changed is set, so that result must carry one.
Sender::Trashing Sender::trashFile(const base::Context& ctx, const std::string& id, const std::string& base) {
  auto card = cfg_.Client->Properties(ctx, id);
  if (!card) {
    if (api::IsKind(card.error(), api::KindNotFound)) return {.version = base};
    return {.err = card.error()};
  }
  api::Entry c = serverCard(*card);
  std::string version = c.SHA256.value_or("");
  // Comes before the version check: a run that stopped after its request got through finds the
  // entry already deleted and must count it as done, whatever its version.
  if (c.DeletedAt) return {.version = version, .card = c};
  if (!base.empty() && base != version) return {.changed = true, .card = c};
  if (auto err = cfg_.Client->MoveToTrash(ctx, id); err && !api::IsKind(err, api::KindNotFound)) {
    return {.err = err};
  }
  return {.version = version, .card = c};
}

nanoseconds Sender::trashFolder(const base::Context& ctx, const std::vector<index::Placed>& rows,
                                const std::vector<queue::TrashPart>& parts, Taken& t) {
  auto [files, folders] = trashPlan(rows, t.rel, parts);
  std::vector<std::string> kept;
  for (const auto& f : files) {
    Trashing r = trashFile(ctx, f.id, f.sha);
    if (r.err) return trashRefused(ctx, r.err, t);
    b_.reset();
    base::Time at = now();
    // A changed file only gets its new card here. If it still lies in the folder on the server,
    // the folders above it will answer that they are not empty, and the closing branch puts the
    // top folder back.
    bool ok = r.changed ? update("файл изменился на сервере",
                                 [&](index::Tx& tx) { return takeCard(tx, f.id, *r.card); })
                        : update("файл в корзине", [&](index::Tx& tx) {
                            return queue::TrashedInside(tx, f.id, f.rel, r.version, at);
                          });
    if (!ok) return b_.failed();
    reached("trash-member");
    if (r.changed) {
      kept.push_back(f.rel);
    } else if (cfg_.Mirror) {
      cfg_.Mirror->Forget({f.id});
    }
  }
  const std::string& self = rows.empty() ? t.o.ID : rows[0].Entry.ID;
  bool notEmpty = false;
  for (const auto& d : folders) {
    base::Error err = cfg_.Client->TrashFolderIfEmpty(ctx, d.id);
    // Tested before the general error check, as this refusal is an expected answer and the walk
    // goes on. An inner folder needs no flag of its own: while it stands, its parent is not empty
    // either, and so the answer reaches the top.
    if (folderNotEmpty(err)) {
      b_.reset();
      if (d.id == self) notEmpty = true;
      continue;
    }
    if (err && !api::IsKind(err, api::KindNotFound)) return trashRefused(ctx, err, t);
    b_.reset();
    if (d.id == self) continue;
    base::Time at = now();
    if (!update("папка в корзине", [&](index::Tx& tx) { return queue::TrashedInside(tx, d.id, "", "", at); })) {
      return b_.failed();
    }
    reached("trash-member");
    if (cfg_.Mirror) cfg_.Mirror->Forget({d.id});
  }
  for (const auto& rel : kept) toldChanged(rel);
  if (notEmpty) {
    if (!update("папка не пуста", [&](index::Tx& tx) -> base::Error {
          if (auto err = queue::Drop(tx, t.o.Seq)) return err;
          return freePlace(tx, self);
        })) {
      return b_.failed();
    }
    reached("trash-kept");
    putBack(self, t.rel);
    cfg_.Notify("Папка не удалена",
                fmt::format("«{}»: на сервере в папке есть то, что здесь не удалялось, — папка осталась", t.rel));
    log(fmt::format("«{}»: «{}» — папка осталась с тем, что в ней на сервере", t.rel, "Папка не пуста"));
    return 0s;
  }
  if (!update("ответ на удаление папки", [&](index::Tx& tx) { return queue::Done(tx, t.o.Seq, std::nullopt); })) {
    return b_.failed();
  }
  reached("trash-done");
  if (cfg_.Mirror) cfg_.Mirror->Forget({self});
  return 0s;
}

// A cancelled context is looked at first: an error caused by stopping is no answer from the
// server, and the op must stay as it is. Final errors withdraw the deletion, the others go to
// refused.
nanoseconds Sender::trashRefused(const base::Context& ctx, const base::Error& err, Taken& t) {
  if (ctx.Done()) return 0s;
  if (final(err)) return giveUp(err, "", t);
  return refused(ctx, err, t);
}

base::Error Sender::takeCard(index::Tx& tx, const std::string& id, const api::Entry& card) {
  if (auto err = acceptCard(tx, id, card)) return err;
  return queue::ClearStamp(tx, id);
}

// Makes sure an entry can return to its path. Nothing is done when it has no local path, when
// nothing lies there, or when its own placeholder does. Anything else there, even another entry's
// placeholder, keeps the place, and Renumber gives the entry another LocalName. Call it in the
// transaction that drops the op, so that both hold or neither.
base::Error Sender::freePlace(index::Tx& tx, const std::string& id) {
  auto rel = queue::LocalPath(tx, id);
  if (!rel) return rel.error();
  if (!*rel) return {};
  auto path = FullPath(cfg_.Root, **rel);
  if (!path) return path.error();
  auto d = Stat(*path);
  if (!d) return d.error();
  if (!d->exists || (d->placeholder && d->id == id)) return {};
  auto moved = tx.Renumber(id);
  if (!moved) return moved.error();
  log(fmt::format("«{}»: место занято — запись {} вернётся как «{}»", **rel, id, moved->LocalName));
  return {};
}

void Sender::putBack(const std::string& id, const std::string& rel) {
  if (!cfg_.Mirror) return;
  if (auto err = cfg_.Mirror->PutBack(id, "")) log(fmt::format("«{}»: {}", rel, err.Message()));
}

void Sender::toldChanged(const std::string& rel) {
  cfg_.Notify("Файл изменился на сервере и не удалён", fmt::format("«{}» возвращён в версии с сервера", rel));
  log(fmt::format("«{}»: файл изменился на сервере и не удалён — возвращён в версии с сервера", rel));
}

nanoseconds Sender::giveUp(const base::Error& err, const std::string& rel, Taken& t) {
  if (!update("окончательный отказ", [&](index::Tx& tx) -> base::Error {
        if (auto e = queue::Drop(tx, t.o.Seq)) return e;
        return freePlace(tx, t.o.ID);
      })) {
    return b_.failed();
  }
  if (cfg_.Mirror) {
    if (auto e = cfg_.Mirror->PutBack(t.o.ID, rel)) log(fmt::format("«{}»: {}", t.rel, e.Message()));
  }
  cfg_.Notify("Не отправлено",
              fmt::format("«{}» {}: {} — возвращено, как на сервере", t.rel,
                          t.o.Kind == queue::KindTrash ? "не удалено" : "не переименовано", serverWords(err)));
  log(fmt::format("Операция {} ({} «{}»): окончательный отказ {} — снята, запись возвращена, как на сервере", t.o.Seq,
                  t.o.Kind, t.o.Name, err.Message()));
  return 0s;
}

// ---- Restore ----

nanoseconds Sender::sendRestore(const base::Context& ctx, Taken& t) {
  if (!update("путь восстановленного", [&](index::Tx& tx) -> base::Error {
        if (t.o.Parent.empty()) {
          t.rel = t.o.Name;
          return {};
        }
        auto up = queue::LocalPath(tx, t.o.Parent);
        if (!up) return up.error();
        t.rel = *up ? joinPath(**up, t.o.Name) : t.o.Rel;
        return {};
      })) {
    return b_.failed();
  }
  const std::string rel = t.rel;
  auto look = [&]() -> base::Result<DiskState> {
    auto p = FullPath(cfg_.Root, rel);
    if (!p) return base::Fail(p.error());
    return Stat(*p);
  };
  auto d = look();
  if (t.o.Cancelled || !d || !d->exists || d->folder || d->placeholder) {
    log(fmt::format("«{}»: восстанавливать нечего — строка снята", rel));
    bool ok = update("восстановление снято", [&](index::Tx& tx) { return queue::Drop(tx, t.o.Seq); });
    cfg_.Kick();
    return ok ? 0s : b_.failed();
  }
  // An entry not found here may still exist outside the trash, for instance when an earlier run
  // restored it and then stopped. Properties below decides which it is.
  if (auto r = cfg_.Client->Restore(ctx, t.o.ID); !r && !api::IsKind(r.error(), api::KindNotFound)) {
    if (ctx.Done()) return 0s;
    auto a = local::ClassAction(writes::ClassOf(r.error()));
    if (a == local::ActionNameTaken || a == local::ActionRefuse) return restoreAsNew(r.error().Message(), t);
    return refused(ctx, r.error(), t);
  }
  auto card = cfg_.Client->Properties(ctx, t.o.ID);
  if (!card) {
    if (api::IsKind(card.error(), api::KindNotFound)) return restoreAsNew("записи больше нет на сервере", t);
    return refused(ctx, card.error(), t);
  }
  if (card->DeletedAt) return deferOp(t.o.Seq, b_.failed(), "запись ещё в корзине сервера");
  auto answer = cfg_.Client->Relocate(ctx, t.o.ID, parentID(t.o.Parent), restoreTarget(card->Name, t.o.Name));
  if (!answer) {
    if (ctx.Done()) return 0s;
    auto a = local::ClassAction(writes::ClassOf(answer.error()));
    // Relies on the order of the action constants: those after ActionWaitSignIn end the restore,
    // the rest are left to refused.
    if (a > local::ActionWaitSignIn) return restoreAsNew(answer.error().Message(), t);
    return refused(ctx, answer.error(), t);
  }
  b_.reset();
  api::Entry got = serverCard(*answer);
  auto now1 = look();
  // Three questions about the second look: is the file the one that was queued, does the server
  // hold the same content, and can the file be sent at all. An untouched stamp with another hash
  // on the server gives unchanged and editable but not matches, and an edit is queued.
  bool unchanged = now1 && now1->exists && !now1->placeholder && sameStampOf(*now1, t.o.Size, t.o.WriteTime, t.o.USN);
  bool matches = unchanged && got.SHA256.value_or("") == t.o.BaseSHA;
  bool editable = now1 && now1->exists && !now1->folder && !now1->placeholder;

  std::optional<std::string> path;
  bool queued = false;
  int64_t editSeq = 0;
  if (!update("ответ на восстановление", [&](index::Tx& tx) -> base::Error {
        queued = false;
        if (auto err = queue::Done(tx, t.o.Seq, got)) return err;
        if (auto err = queue::ForgetTrashed(tx, got.ID)) return err;
        // Must run before LocalPath, since it can change the local name that the path ends in.
        if (auto err = keepLocalName(tx, got.ID, t.o.Parent, t.o.Name)) return err;
        auto p = queue::LocalPath(tx, got.ID);
        if (!p) return p.error();
        path = *p;
        if (!path) return {};
        if (auto err = tx.SetLocalVersion(got.ID, t.o.BaseSHA)) return err;
        if (matches) {
          if (auto err = queue::SetStamp(
                  tx, got.ID, {.Size = t.o.Size, .WriteTime = t.o.WriteTime, .USN = t.o.USN, .SHA = t.o.BaseSHA})) {
            return err;
          }
          // Pending from the answer on, as for a sent file.
          return queue::SetConversion(
              tx, {.ID = got.ID, .Size = now1->size, .WriteTime = now1->writeTime, .USN = now1->usn, .At = now()});
        }
        if (editable) {
          auto row = tx.Placed(got.ID);
          if (!row) return row.error();
          queue::Op e{.Kind = queue::KindEdit, .ID = got.ID, .Name = *row ? (*row)->LocalName : t.o.Name,
                      .Rel = *path, .BaseSHA = t.o.BaseSHA, .Size = now1->size, .WriteTime = now1->writeTime,
                      .USN = now1->usn};
          if (*row) e.Parent = (*row)->Parent;
          auto r = queue::Enqueue(tx, e);
          if (!r) return r.error();
          queued = true;
          editSeq = r->Seq;
        }
        return {};
      })) {
    return b_.failed();
  }
  if (!path) {
    log(fmt::format("«{}»: запись восстановлена на сервере, но не в папке — файл сверит детектор", rel));
    cfg_.Kick();
  } else if (queued) {
    log(fmt::format("«{}»: восстановлена запись, а файл — другая версия, — файл отправится правкой", rel));
    // follow runs whenever the index path differs from where the file lies; rekey runs only after
    // it has succeeded and if the stamp was still good. The order of the operands keeps it so.
    if (*path != rel && follow(got.ID, rel, *path) && unchanged) rekey(editSeq, *path, now1->size, now1->writeTime);
    if (!unchanged) cfg_.Kick();
  } else if (matches) {
    log(fmt::format("«{}»: восстановлен из корзины сервера", rel));
    finish(got.ID, rel, false, now1->size, now1->writeTime, now1->usn, t.o.BaseSHA);
    if (*path != rel && follow(got.ID, rel, *path)) {
      restamp(got.ID, *path, now1->size, now1->writeTime, now1->usn, t.o.BaseSHA);
    }
  } else {
    cfg_.Kick();
  }
  return 0s;
}

// Gives up the server's entry and sends the file as a new one. Dropping the op, forgetting the
// trashed item and queuing the create share a transaction, so the file is neither left without an
// op nor given two. The new op has no ID or BaseSHA, only the place and stamp of the restore.
nanoseconds Sender::restoreAsNew(const std::string& why, Taken& t) {
  if (!update("восстановление как новый файл", [&](index::Tx& tx) -> base::Error {
        if (auto err = queue::Drop(tx, t.o.Seq)) return err;
        if (auto err = queue::ForgetTrashed(tx, t.o.ID)) return err;
        queue::Op c{.Kind = queue::KindCreateFile, .Parent = t.o.Parent, .Name = t.o.Name, .Rel = t.rel,
                    .Size = t.o.Size, .WriteTime = t.o.WriteTime, .USN = t.o.USN};
        auto r = queue::Enqueue(tx, c);
        return r ? base::Error{} : r.error();
      })) {
    cfg_.Kick();
    return b_.failed();
  }
  log(fmt::format("«{}»: из корзины сервера не восстановлен ({}) — отправится как новый файл", t.rel, why));
  return 0s;
}

// Brings the local spelling back into the index after a restore, as for Entry.Name "Отчёт.TXT" and
// name "отчёт.txt". It acts only within the same parent, when LocalName differs and sameName
// accepts both names; otherwise the row stays as it is.
base::Error Sender::keepLocalName(index::Tx& tx, const std::string& id, const std::string& parent,
                                  const std::string& name) {
  auto row = tx.Placed(id);
  if (!row) return row.error();
  if (!*row || (*row)->Parent != parent || (*row)->LocalName == name || !sameName((*row)->Entry.Name, name)) return {};
  // Hold puts the entry under the local name and Release ends the hold with the server's name,
  // which leaves LocalName as wanted. A name already taken is no error: the restore goes on with
  // the LocalName the row has.
  if (auto held = tx.Hold(id, parent, name); !held) {
    if (base::Is(held.error(), index::ErrNameTaken)) return {};
    return held.error();
  }
  auto r = tx.Release(id, (*row)->Entry.Name);
  return r ? base::Error{} : r.error();
}

}  // namespace velkor::send
