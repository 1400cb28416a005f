// New folders created on the server once, even after a lost answer; sent items
// turned into in-sync placeholders carrying their server id, with the pending
// conversions of busy or refused items retried by the loop.
#include <fmt/format.h>

#include <algorithm>

#include "base/utf16.h"
#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/cf/placeholders.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kConvertAccess = 0x40181;  // read data and attributes, write attributes, change permissions
constexpr uint32_t kConvertShare = 5;         // read and delete: no other writer while we convert
constexpr uint32_t kMarkInSync = 1;
constexpr int kConvertTries = 3;
constexpr auto kConvertRetry = 2s;  // a pending conversion is retried once it is this old

}  // namespace

base::Result<cf::Handle> openItem(const std::string& path, uint32_t access, uint32_t share) {
  auto wide = base::ToUTF16(cf::LongPath(path));
  winapi::HANDLE h = winapi::CreateFileW(wide.c_str(), access, share, nullptr, winapi::OPEN_EXISTING,
                                         winapi::FILE_FLAG_BACKUP_SEMANTICS | winapi::FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr);
  if (h == winapi::INVALID_HANDLE_VALUE || h == nullptr) return base::Fail(winapi::LastError());
  return cf::Handle(h);
}

nanoseconds Sender::sendFolder(const base::Context& ctx, Taken& t) {
  if (t.o.Cancelled) {
    bool ok = update("отменённая папка", [&](index::Tx& tx) { return queue::Drop(tx, t.o.Seq); });
    return ok ? 0s : b_.failed();
  }
  if (!t.live) {
    notLive(t);
    return 0s;
  }
  auto path = FullPath(cfg_.Root, t.rel);
  base::Result<DiskState> st = path ? Stat(*path) : base::Result<DiskState>(base::Fail(path.error()));
  if (!st || !st->exists || !st->folder) return changed(t.o.Seq);

  std::optional<api::Entry> answer;
  // An earlier attempt may have created the folder and lost the answer: one
  // that ended unfinished, or one that was deferred after a failed request.
  if (t.o.Again || t.o.Attempts > 0) {
    Own found = lookupFolder(ctx, t.o.Parent, t.o.Name);
    if (found.err) return refused(ctx, found.err, t);
    if (found.found) {
      log(fmt::format("«{}»: папка уже создана прежней попыткой — взята с сервера", t.rel));
      answer = found.answer;
    }
  }
  if (!answer) {
    std::optional<std::string> parent;
    if (!t.o.Parent.empty()) parent = t.o.Parent;
    auto made = cfg_.Client->CreateFolder(ctx, names::ForServer(t.o.Name), parent);
    if (!made) return refused(ctx, made.error(), t);
    answer = *made;
  }
  if (auto pause = strangerAnswer(t, *answer)) return *pause;
  b_.reset();

  bool cancelled = false;
  std::optional<std::string> rel;
  bool ok = update("ответ на папку", [&](index::Tx& tx) -> base::Error {
    auto o = queue::Get(tx, t.o.Seq);
    if (!o) return o.error();
    cancelled = o->Cancelled;
    if (auto err = queue::Done(tx, t.o.Seq, *answer)) return err;
    auto p = queue::LocalPath(tx, answer->ID);
    if (!p) return p.error();
    rel = *p;
    if (cancelled || !rel) return {};
    // Pending from the answer on, as for a sent file.
    return queue::SetConversion(tx, {.ID = answer->ID, .Folder = true, .At = now()});
  });
  if (!ok) return b_.failed();
  if (cancelled || !rel) return 0s;
  finish(answer->ID, *rel, true, 0, 0, 0, "");
  return 0s;
}

Sender::Own Sender::lookupFolder(const base::Context& ctx, const std::string& parent, const std::string& name) {
  Own out;
  if (index::IsLocal(parent)) return out;
  auto user = me(ctx);
  if (!user) {
    out.err = user.error();
    return out;
  }
  std::optional<std::string> p;
  if (!parent.empty()) p = parent;
  auto list = cfg_.Client->ListAll(ctx, p, 200);
  if (!list) {
    out.err = list.error();
    return out;
  }
  const std::string want = names::ForServer(name);
  for (const auto& e : *list) {
    if (!e.IsFolder() || names::ForServer(e.Name) != want || e.UserID != *user) continue;
    auto held = cfg_.Index->Placed(e.ID);
    if (!held) {
      out.err = held.error();
      return out;
    }
    if (*held) continue;
    out.found = true;
    out.answer = e;
    return out;
  }
  return out;
}

void Sender::finish(const std::string& id, const std::string& rel, bool folder, int64_t size, int64_t write,
                    int64_t usn, const std::string& sha) {
  Converted c = convertOne(id, rel, folder, size, write, usn, sha);
  record(std::span<const Converted>(&c, 1));
}

Sender::Converted Sender::convertOne(const std::string& id, const std::string& rel, bool folder, int64_t size,
                                     int64_t write, int64_t usn, const std::string& sha) {
  if (cfg_.Mirror) cfg_.Mirror->Adopt(id, rel);
  Converted out{.id = id, .folder = folder, .size = size, .write = write, .usn = usn, .sha = sha};
  auto [outcome, err] = convert(id, rel, folder, size, write, usn, out.after);
  if (err) log(fmt::format("«{}» не стал заглушкой: {}", rel, err.Message()));
  out.stays = outcome == Outcome::Busy;
  if (outcome == Outcome::Failed) {
    int n = ++convFails_[id];
    out.stays = n < kConvertTries;
    if (!out.stays) {
      log(fmt::format("«{}»: заглушка не получилась за {} попытки — файл сверит детектор", rel, kConvertTries));
      cfg_.Kick();
    }
  }
  if (!out.stays) convFails_.erase(id);
  out.at = now();
  return out;
}

// The ends of conversions made one after another share one commit: each
// alone may be lost (see below), so losing them together loses nothing more.
void Sender::record(std::span<const Converted> done) {
  if (done.empty()) return;
  update("отложенная заглушка", [&](index::Tx& tx) -> base::Error {
    for (const auto& c : done) {
      if (base::Error err = recordOne(tx, c)) return err;
    }
    return {};
  });
}

base::Error Sender::recordOne(index::Tx& tx, const Converted& c) {
  if (c.stays) {
    return queue::SetConversion(
        tx, {.ID = c.id, .Folder = c.folder, .Size = c.size, .WriteTime = c.write, .USN = c.usn, .At = c.at});
  }
  // The end of a conversion rides with the next synced commit: lost, the
  // pending row makes the next start look at the file again, and the
  // detector checks a file whose stamp is older than it by its content.
  if (base::Error err = queue::ClearConversion(tx, c.id, queue::Sync::Later)) return err;
  if (!c.after) return {};
  // The stamp carries the USN the file has after its conversion.
  auto row = tx.Placed(c.id);
  if (!row) return row.error();
  if (!*row) return {};
  std::string version = c.sha;
  if (version.empty()) {
    auto old = queue::StampOf(tx, c.id);
    if (!old) return old.error();
    if (*old) version = (*old)->SHA;
  }
  const DiskState& a = *c.after;
  return queue::SetStamp(tx, c.id, {.Size = a.size, .WriteTime = a.writeTime, .USN = a.usn, .SHA = version},
                         queue::Sync::Later);
}

std::pair<Sender::Outcome, base::Error> Sender::convert(const std::string& id, const std::string& rel, bool folder,
                                                         int64_t size, int64_t write, int64_t usn,
                                                         std::optional<DiskState>& converted) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return {Outcome::Failed, path.error()};
  auto h = folder ? cf::OpenForMeta(cf::LongPath(*path)) : openItem(*path, kConvertAccess, kConvertShare);
  if (!h) {
    if (winapi::ErrnoOf(h.error()) == winapi::ERROR_SHARING_VIOLATION) return {Outcome::Busy, {}};
    if (notFound(h.error())) {
      cfg_.Kick();
      return {Outcome::Done, {}};
    }
    return {Outcome::Failed, h.error()};
  }
  auto d = statHandle(h->Get());
  if (!d) return {Outcome::Failed, d.error()};
  if (d->folder != folder || (!folder && !sameStampOf(*d, size, write, usn))) {
    // Changed since it was sent: the detector's look makes a new edit of it.
    cfg_.Kick();
    return {Outcome::Done, {}};
  }
  if (d->placeholder && d->id != id) {
    return {Outcome::Done, base::Errorf("на месте файла заглушка другой записи {}", d->id)};
  }
  Tokens tokens = expect(rel, {watch::Modified});
  base::Error err;
  if (!d->placeholder) {
    err = cf::ConvertFlags(h->Get(), id, kMarkInSync);
  } else if (!d->inSync) {
    err = cf::SetInSync(h->Get(), true);
  }
  if (err) {
    withdraw(tokens);
    return {Outcome::Failed, err};
  }
  h->Close();
  if (folder) return {Outcome::Done, {}};
  auto after = Stat(*path);
  if (!after) return {Outcome::Done, after.error()};
  if (after->exists && after->inSync && after->size == size && after->writeTime == write) converted = *after;
  return {Outcome::Done, {}};
}

void Sender::retryConversions(bool all) {
  // Only this sender writes pending conversions, each with the time it writes
  // it: none is due before the earliest one the last look passed over for its
  // age, or 2 s after that look, so the turns before then need not read them.
  const base::Time looked = now();
  if (!all && looked < convLookAt_ && convLookAt_ - looked <= kConvertRetry) {
    retryFollows();
    return;
  }
  convLookAt_ = looked + kConvertRetry;
  std::vector<queue::Conversion> pending;
  if (!update("отложенные заглушки", [&](index::Tx& tx) -> base::Error {
        auto c = queue::Conversions(tx);
        if (!c) return c.error();
        pending = std::move(*c);
        return {};
      })) {
    convLookAt_ = looked;
    return;
  }
  for (const auto& c : pending) {
    if (!all && now() - c.At < kConvertRetry) {
      convLookAt_ = std::min(convLookAt_, c.At + kConvertRetry);
      continue;
    }
    // An answer not on disk yet: converted once it is (convertSynced).
    if (std::any_of(unsynced_.begin(), unsynced_.end(), [&](const Unsynced& u) { return u.id == c.ID; })) continue;
    std::optional<std::string> rel;
    if (!update("путь", [&](index::Tx& tx) -> base::Error {
          auto p = queue::LocalPath(tx, c.ID);
          if (!p) return p.error();
          rel = *p;
          if (!rel) return queue::ClearConversion(tx, c.ID);
          return {};
        })) {
      continue;
    }
    if (!rel) {
      convFails_.erase(c.ID);
      followLater_.erase(c.ID);
      continue;
    }
    int64_t usn = c.USN;
    if (auto f = followLater_.find(c.ID); f != followLater_.end() && f->second != *rel) {
      if (!follow(c.ID, f->second, *rel)) continue;
      if (auto moved = movedUSN(*rel, c.ID, c.Folder, c.Size, c.WriteTime)) usn = *moved;
    }
    finish(c.ID, *rel, c.Folder, c.Size, c.WriteTime, usn, "");
  }
  retryFollows();
}

void Sender::retryFollows() {
  for (auto it = followLater_.begin(); it != followLater_.end();) {
    auto rel = queue::LocalPathBy(
        [&](std::string_view id) { return cfg_.Index->Placed(id); }, it->first);
    if (rel && (!*rel || **rel == it->second)) {
      it = followLater_.erase(it);
    } else {
      ++it;
    }
  }
}

void Sender::convertSynced(bool force) {
  if (unsynced_.empty()) return;
  if (force && cfg_.Index->Synced() <= unsynced_.back().after) {
    // No synced commit came after the answers: one with nothing in it carries them.
    update("ответы на диск", [](index::Tx& tx) {
      tx.Durable();
      return base::Error{};
    });
  }
  const int64_t synced = cfg_.Index->Synced();
  // The answers wait in the order of their commits: while the first is not on
  // disk none is, and the list is left as it is (this runs after every step).
  if (synced <= unsynced_.front().after) return;
  std::vector<Unsynced> due, wait;
  for (auto& u : unsynced_) (synced > u.after ? due : wait).push_back(std::move(u));
  unsynced_ = std::move(wait);
  std::vector<Converted> done;
  done.reserve(due.size());
  for (const auto& u : due) done.push_back(convertOne(u.id, u.rel, false, u.size, u.write, u.usn, u.version));
  record(done);
}

void Sender::rekeyConversion(const std::string& id, const std::string& rel) {
  update("ключ отложенной заглушки после переноса", [&](index::Tx& tx) -> base::Error {
    auto list = queue::Conversions(tx);
    if (!list) return list.error();
    for (auto c : *list) {
      if (c.ID != id) continue;
      auto usn = movedUSN(rel, id, c.Folder, c.Size, c.WriteTime);
      if (!usn) return {};
      c.USN = *usn;
      return queue::SetConversion(tx, c);
    }
    return {};
  });
}

void Sender::markMeta(const std::string& rel) {
  auto path = FullPath(cfg_.Root, rel);
  auto h = path ? cf::OpenForMeta(cf::LongPath(*path)) : base::Result<cf::Handle>(base::Fail(path.error()));
  if (!h) {
    log(fmt::format("«{}»: {}", rel, h.error().Message()));
    return;
  }
  Tokens tokens = expect(rel, {watch::Modified});
  if (auto err = cf::SetInSync(h->Get(), true)) {
    withdraw(tokens);
    log(fmt::format("«{}»: отметка «синхронизирован» после переноса не поставлена: {}", rel, err.Message()));
  }
}

}  // namespace velkor::send
