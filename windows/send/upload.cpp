// Sending one file's content: a new file or new content for a server file, in
// parts of 8 MiB that resume from the saved hash state and node, with the disk
// stamp checked before and between parts, and a lost final answer found again.
#include <fmt/format.h>

#include "core/api/upload.h"
#include "core/arkel/chunks.h"
#include "core/arkel/mime.h"
#include "core/names/names.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

// Upload states written ahead share one synced commit, up to this many files
// and, beyond the first, this many bytes read for their hashes. A sync costs
// about as much as sending a few small files, so a run of them syncs once for
// a few hundred; the answers riding with it are shown sent about a second later.
constexpr size_t kAheadFiles = 256;
constexpr int64_t kAheadBytes = 64 << 20;

bool sameButNode(const queue::Upload& a, const queue::Upload& b) {
  return a.Op == b.Op && a.UploadID == b.UploadID && a.NextPart == b.NextPart && a.Size == b.Size &&
         a.WriteTime == b.WriteTime && a.USN == b.USN && a.HashState == b.HashState && a.SHA256 == b.SHA256;
}

}  // namespace

nanoseconds Sender::sendFile(const base::Context& ctx, Taken& t) {
  // A state this sender wrote ahead of the take, untaken since: nothing of it
  // has reached the service.
  const bool unused = ahead_.erase(t.o.Seq) > 0 && !t.o.Again && t.hasU && t.up.Node.empty();
  if (t.o.Cancelled) {
    if (unused) t.hasU = false;
    return cancelledFile(ctx, t);
  }
  if (!t.live) return notLive(t);
  auto path = FullPath(cfg_.Root, t.rel);
  if (!path) {
    log(fmt::format("«{}»: {}", t.rel, path.error().Message()));
    return deferOp(t.o.Seq, 1h, path.error().Message());
  }
  // One open serves the stamp and the upload: the open handle reads what a
  // stat of the path reads at that moment. A file that cannot be opened for
  // reading is looked at as before, by its path. Only an edit's staleness
  // looks at the placeholder state; a new file needs its stamp alone.
  std::unique_ptr<DiskFile> file;
  base::Result<DiskState> st = DiskState{};
  if (auto f = DiskFile::Open(*path)) {
    st = t.o.Kind == queue::KindEdit ? (*f)->Stat() : (*f)->Stamp();
    if (st) file = std::move(*f);
  }
  if (!file) st = Stat(*path);
  if (st && t.o.Kind == queue::KindEdit && stale(t, *st)) return dropStale(ctx, t, *st);
  if (!st || !st->exists || st->folder || !sameStampOf(*st, t.o.Size, t.o.WriteTime, t.o.USN)) {
    return changed(t.o.Seq);
  }
  const DiskState d = *st;
  const int64_t last = PartCount(d.size, part_) - 1;
  bool current = t.hasU && sameStampOf(d, t.up.Size, t.up.WriteTime, t.up.USN);

  // The final part may have been sent and its answer lost: the service is asked
  // for the commit before anything is sent again. A resumable upload is asked
  // about when an attempt ended without any answer (a crash or a power cut
  // while it ran: taken again); resending its last part would make the file twice.
  // A state written ahead has no node: a later run cannot tell whether its
  // take reached the disk before the part was sent, and so asks.
  bool resumable = current && nodeKnown(t.up.Node);
  if (!unused && t.hasU && t.up.NextPart >= PartCount(t.up.Size, part_) - 1 && (!resumable || t.o.Again)) {
    Own own = ownCommit(ctx, t);
    if (own.err) return refused(ctx, own.err, t);
    if (own.found && current) {
      log(fmt::format("«{}»: прежняя загрузка дошла до сервера — ответ взят с сервера", t.rel));
      return accepted(t, own.answer, own.merge, d, true);
    }
    if (own.found) {
      log(fmt::format("«{}»: на сервере файл из прежней загрузки — новое содержимое уходит его правкой", t.rel));
      return resend(t, own.answer, own.merge, d);
    }
  }
  std::string uploadID, node, hashState;
  int64_t start = 0;
  if (resumable) {
    uploadID = t.up.UploadID;
    node = t.up.Node;
    hashState = t.up.HashState;
    start = std::min<int64_t>(t.up.NextPart, last);
    if (start > 0) log(fmt::format("«{}»: загрузка с части {}", t.rel, start));
  } else if (unused && current) {
    uploadID = t.up.UploadID;
    hashState = t.up.HashState;
  } else if (auto ahead = last == 0 ? writeAhead(t, d) : std::nullopt) {
    uploadID = *ahead;
    hashState = t.up.HashState;
  } else {
    auto id = arkel::NewUploadID();
    if (!id) {
      log("Номер загрузки: " + id.error().Message());
      return deferOp(t.o.Seq, b_.failed(), id.error().Message());
    }
    uploadID = *id;
  }

  Attempt a = upload(ctx, d, uploadID, start, t, node, hashState, std::move(file));
  if (a.answer) reached("upload-sent");
  if (a.changed) {
    log(fmt::format("«{}» изменился во время отправки — отправка прервана, файл уйдёт после тишины", t.rel));
    return changed(t.o.Seq);
  }
  if (a.err) {
    if (api::IsKind(a.err, api::KindChangedDuringUpload)) return changed(t.o.Seq);
    if (api::IsKind(a.err, api::KindContentChanged) && t.o.Kind == queue::KindEdit) {
      auto e = base::As<api::Error>(a.err);
      if (t.hasU && !t.up.SHA256.empty() && e->CurrentSHA256 == t.up.SHA256) {
        Own own = ownCommit(ctx, t);
        if (own.err) return refused(ctx, own.err, t);
        if (own.found) {
          return current ? accepted(t, own.answer, own.merge, d, true) : resend(t, own.answer, own.merge, d);
        }
      }
      return conflict(ctx, t, d);
    }
    return refused(ctx, a.err, t);
  }
  b_.reset();
  auto after = StampAt(*path);
  bool unchanged = after && after->exists && sameStampOf(*after, d.size, d.writeTime, d.usn);
  if (unchanged && start > 0) {
    auto sum = HashFile(*path);
    if (!sum) {
      log(fmt::format("«{}»: хэш после продолженной загрузки не прочитан: {}", t.rel, sum.error().Message()));
      return deferOp(t.o.Seq, b_.failed(), sum.error().Message());
    }
    if (*sum != a.answer->SHA256.value_or("")) {
      log(fmt::format("«{}»: после продолженной загрузки хэш на сервере не совпал с файлом — отправляется заново",
                      t.rel));
      return resend(t, *a.answer, false, d);
    }
  }
  return accepted(t, *a.answer, false, d, unchanged);
}

Sender::Attempt Sender::upload(const base::Context& parent, const DiskState& d, const std::string& uploadID,
                               int64_t start, Taken& t, std::string node, const std::string& hashState,
                               std::unique_ptr<DiskFile> opened) {
  Attempt out;
  auto path = FullPath(cfg_.Root, t.rel);
  auto f = opened ? base::Result<std::unique_ptr<DiskFile>>(std::move(opened))
           : path ? DiskFile::Open(*path)
                  : base::Result<std::unique_ptr<DiskFile>>(base::Fail(path.error()));
  if (!f) {
    out.changed = true;
    return out;
  }
  auto [ctx, cancel] = base::WithCancel(parent);
  struct Cancel {
    base::CancelFunc c;
    ~Cancel() { c(); }
  } guard{cancel};

  const int64_t parts = PartCount(d.size, part_);
  const int64_t last = parts - 1;
  arkel::Sha256 h;
  bool restored = false;
  if (!hashState.empty()) {
    if (auto r = arkel::Sha256::Restore(hashState); r && r->Length() == static_cast<uint64_t>(start * part_)) {
      h = *r;
      restored = true;
    }
  }
  if (!restored) {
    h = arkel::Sha256();
    for (int64_t i = 0; i < start; ++i) {
      if (auto err = hashPart(h, **f, i, d.size, part_)) {
        out.err = err;
        return out;
      }
    }
  }
  std::string finalSHA;
  if (start == last && t.hasU && t.up.UploadID == uploadID) finalSHA = t.up.SHA256;

  bool saveFailed = false;
  std::optional<queue::Upload> nodeLater;
  auto save = [&](int64_t n) {
    if (n == last && finalSHA.empty()) {
      arkel::Sha256 copy = h;
      if (!hashPart(copy, **f, n, d.size, part_)) finalSHA = copy.Hex();
    }
    queue::Upload u{.Op = t.o.Seq,
                    .UploadID = uploadID,
                    .Node = node,
                    .NextPart = static_cast<int>(n),
                    .Size = d.size,
                    .WriteTime = d.writeTime,
                    .USN = d.usn,
                    .HashState = h.Save(),
                    .SHA256 = finalSHA};
    // Written ahead and synced with everything but the node: enough for a
    // later run to ask the service about the commit, which it must, as it
    // cannot tell whether the take reached the disk.
    if (t.hasU && t.up.Node.empty() && sameButNode(t.up, u)) {
      nodeLater = std::move(u);
      return;
    }
    // Before the last part the state must be on disk: once that part is sent
    // the server may have the file, and only this record lets a later run find
    // it instead of creating a second one. Earlier parts lost to a power
    // failure are only sent again.
    // A part synced while answers of files sent before wait for a sync lets
    // them be shown sent without waiting for this file's last part.
    queue::Sync sync = n == last || !unsynced_.empty() ? queue::Sync::Now : queue::Sync::Later;
    if (!update("продолжение загрузки", [&](index::Tx& tx) { return queue::SetUpload(tx, u, sync); })) {
      saveFailed = true;
      cancel();
      return;
    }
    t.up = u;
    t.hasU = true;
    if (sync == queue::Sync::Now) convertSynced(false);
  };

  api::UploadCallbacks cb;
  cb.OnNode = [&](const std::string& chosen) {
    node = chosen;
    save(start);
  };
  cb.OnProgress = [&](int64_t n) {
    if (n >= parts) return;
    if (auto err = hashPart(h, **f, n - 1, d.size, part_)) {
      saveFailed = true;
      cancel();
      return;
    }
    save(n);
    if (saveFailed) return;
    auto now = StampAt(*path);
    if (!now || !now->exists || !sameStampOf(*now, d.size, d.writeTime, d.usn)) {
      out.changed = true;
      cancel();
    }
  };
  cb.OnRestart = [&] {
    start = 0;
    finalSHA.clear();
    h = arkel::Sha256();
    save(0);
  };

  std::string mime = arkel::ContentTypeFor(t.o.Name);
  base::Result<api::Entry> r;
  if (t.o.Kind == queue::KindCreateFile) {
    api::UploadArgs args;
    args.OpenFile = f->get();
    args.Size = d.size;
    args.Name = names::ForServer(t.o.Name);
    if (!t.o.Parent.empty()) args.ParentID = t.o.Parent;
    args.ResumePart = start;
    args.MimeType = mime;
    args.UploadID = uploadID;
    args.Node = node;
    args.Callbacks = cb;
    r = api::UploadWith(*cfg_.Client, ctx, args);
  } else {
    r = api::ReplaceContent(*cfg_.Client, ctx, t.o.ID, **f, d.size, t.o.BaseSHA, mime, uploadID, start, node, cb);
  }
  if (!r && nodeLater) {
    // An attempt that ended with an answer: its node rides with the verdict's
    // commit after the take's, so that a later run resumes it as it would
    // have without the state written ahead.
    update("узел загрузки", [&](index::Tx& tx) { return queue::SetUpload(tx, *nodeLater, queue::Sync::Later); });
  }
  if (out.changed && !parent.Done()) return Attempt{.changed = true};
  if (saveFailed && !parent.Done()) return Attempt{.err = ErrStateNotSaved};
  if (!r) {
    out.changed = false;
    out.err = r.error();
    return out;
  }
  out.answer = *r;
  return out;
}

// The state of a file sent in one part, as the upload would save it before
// that part, with no node; none when the file is not the one the operation
// names (or cannot be read).
std::optional<queue::Upload> Sender::stateAhead(const queue::Op& o, const std::string& rel) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return std::nullopt;
  auto f = DiskFile::Open(*path);
  if (!f) return std::nullopt;
  // The hash is of the file as it was at this stamp: a write meanwhile moves
  // its USN, and the state no longer counts as current.
  auto st = (*f)->Stamp();
  if (!st || st->folder || !sameStampOf(*st, o.Size, o.WriteTime, o.USN) || PartCount(st->size, part_) != 1) {
    return std::nullopt;
  }
  arkel::Sha256 h;
  std::string state = h.Save();
  if (hashPart(h, **f, 0, st->size, part_)) return std::nullopt;
  auto id = arkel::NewUploadID();
  if (!id) return std::nullopt;
  return queue::Upload{.Op = o.Seq,
                       .UploadID = *id,
                       .NextPart = 0,
                       .Size = st->size,
                       .WriteTime = st->writeTime,
                       .USN = st->usn,
                       .HashState = std::move(state),
                       .SHA256 = h.Hex()};
}

// The state of the taken file, sent in one part, must be on disk before that
// part leaves; the states of the files due after it go in the same synced
// commit, so that a run of small files syncs once for many of them. The
// taken file's upload id, its state in t; none when its state was not written.
std::optional<std::string> Sender::writeAhead(Taken& t, const DiskState& d) {
  std::vector<std::pair<queue::Op, std::string>> next;
  update("следующие файлы", [&](index::Tx& tx) -> base::Error {
    next.clear();
    auto up = queue::Upcoming(tx, now(), kAheadFiles - 1);
    if (!up) return up.error();
    for (auto& o : *up) {
      if (o.Words.starts_with("unsent:") || PartCount(o.Size, part_) != 1) continue;
      auto rel = queue::LocalPath(tx, o.ID);
      if (!rel) return rel.error();
      if (*rel) next.emplace_back(std::move(o), std::move(**rel));
    }
    return {};
  });
  auto own = stateAhead(t.o, t.rel);
  if (!own || !sameStampOf(d, own->Size, own->WriteTime, own->USN)) return std::nullopt;
  std::vector<queue::Upload> rows{*own};
  int64_t bytes = 0;
  for (const auto& [o, rel] : next) {
    if (bytes + o.Size > kAheadBytes) break;
    if (auto u = stateAhead(o, rel)) {
      bytes += u->Size;
      rows.push_back(std::move(*u));
    }
  }
  if (!update("состояния загрузок", [&](index::Tx& tx) -> base::Error {
        for (const auto& u : rows) {
          if (auto err = queue::SetUpload(tx, u)) return err;
        }
        return {};
      })) {
    return std::nullopt;
  }
  for (size_t i = 1; i < rows.size(); ++i) ahead_.insert(rows[i].Op);
  convertSynced(false);
  t.up = rows[0];
  t.hasU = true;
  return t.up.UploadID;
}

bool Sender::nodeKnown(const std::string& node) {
  if (node.empty()) return false;
  for (const auto& a : cfg_.Client->Nodes().List()) {
    if (a == node) return true;
  }
  return false;
}

base::Result<std::string> Sender::me(const base::Context& ctx) {
  if (!userID_.empty()) return userID_;
  auto u = cfg_.Client->Me(ctx);
  if (!u) return base::Fail(u.error());
  userID_ = u->ID;
  return userID_;
}

Sender::Own Sender::ownCommit(const base::Context& ctx, Taken& t) {
  Own out;
  if (!t.hasU || t.up.SHA256.empty()) return out;
  if (t.o.Kind == queue::KindEdit) {
    auto card = cfg_.Client->Properties(ctx, t.o.ID);
    if (!card) {
      out.err = card.error();
      return out;
    }
    if (card->SHA256.value_or("") == t.up.SHA256 && card->Size == t.up.Size) {
      if (!card->UploadedAt.empty()) card->CreatedAt = card->UploadedAt;
      out.found = true;
      out.merge = true;
      out.answer = *card;
    }
    return out;
  }
  // A new file: look for it in its folder's listing by name, size, content and owner.
  if (t.o.Parent.starts_with("#new:")) return out;
  auto user = me(ctx);
  if (!user) {
    out.err = user.error();
    return out;
  }
  std::optional<std::string> parent;
  if (!t.o.Parent.empty()) parent = t.o.Parent;
  auto list = cfg_.Client->ListAll(ctx, parent, 200);
  if (!list) {
    out.err = list.error();
    return out;
  }
  std::string name = names::ForServer(t.o.Name);
  for (const auto& e : *list) {
    if (e.IsFolder() || names::ForServer(e.Name) != name || e.Size != t.up.Size ||
        e.SHA256.value_or("") != t.up.SHA256 || e.UserID != *user) {
      continue;
    }
    out.found = true;
    out.answer = e;
    return out;
  }
  return out;
}

}  // namespace velkor::send
