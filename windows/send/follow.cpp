// The disk catching up after the server accepted a move, a rename or an upload
// at another place: a moved placeholder marked in sync, a newer server version
// taken into a moved file that was not changed here, the local file following
// the server's path (never over an existing item), and stamps, queued
// operations and pending conversions given the USN a file has after its move.
#include <fmt/format.h>

#include "core/names/names.h"
#include "platform/winapi/errno.h"
#include "windows/cf/placeholders.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kTakeAccess = 0x40181;
constexpr uint32_t kTakeShare = 5;

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

// Slashes at the ends of both parts go first, so "\a\b\" and "c\" give "a\b\c". An empty part adds
// no separator: a name joined to the top folder "" stays a bare name.
std::string joinPath(std::string_view a, std::string_view b) {
  a = trimSlashes(a);
  b = trimSlashes(b);
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}\\{}", a, b);
}

// Either test is enough: the fold keys agree once the local name is in its server form, or the
// server name in its Windows form is exactly the local one. «Отчёт.TXT» matches «отчёт.txt», but
// «ё» and «е» stay different.
bool sameName(std::string_view server, std::string_view local) {
  return names::FoldKey(server) == names::FoldKey(names::ForServer(local)) || names::WindowsName(server) == local;
}

// True asks the caller to keep the id in takeLater_ and try again: another program holds the file
// open, or the mirror did not take the version this time. False covers finished work as well as
// cases given up here.
bool Sender::afterMove(const std::string& id, const std::string& rel, bool folder) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return false;
  auto st = Stat(*path);
  if (!st || !st->placeholder || st->id != id || st->inSync) return false;
  if (folder || st->folder) {
    markMeta(rel);
    return false;
  }
  if (st->onDisk == 0) {
    // Nothing of the content is here: the placeholder matches when its size is
    // that of the version placed for it.
    auto placed = cfg_.Mirror ? cfg_.Mirror->PlacedSize(id) : std::nullopt;
    if (placed && *placed == st->size) markMeta(rel);
    return false;
  }
  if (st->onDisk < st->size) return false;
  auto h = openItem(*path, kTakeAccess, kTakeShare);
  if (!h) return winapi::ErrnoOf(h.error()) == winapi::ERROR_SHARING_VIOLATION;
  // Looked at again through the handle, since another item may have come to the path, or the mark
  // may have been set, after the Stat above.
  auto d = statHandle(h->Get());
  if (!d || !d->placeholder || d->id != id || d->inSync) return false;
  std::optional<queue::Stamp> stamp;
  std::optional<index::Placed> row;
  if (!update("версия на диске", [&](index::Tx& tx) -> base::Error {
        auto s = queue::StampOf(tx, id);
        if (!s) return s.error();
        stamp = *s;
        auto r = tx.Placed(id);
        if (!r) return r.error();
        row = *r;
        return {};
      })) {
    return false;
  }
  // Past this point the file must be the one whose hash is known. A size, write time or USN other
  // than the stamp's means it may have changed since, and then it is left as it is.
  if (!row || !stamp || stamp->SHA.empty() || !sameStampOf(*d, stamp->Size, stamp->WriteTime, stamp->USN)) {
    return false;
  }
  if (row->Entry.SHA256.value_or("") == stamp->SHA) {
    // The file holds the server's current version: only its mark is missing.
    Tokens tokens = expect(rel, {watch::Modified});
    base::Error err = cf::SetInSync(h->Get(), true);
    h->Close();
    if (err) {
      withdraw(tokens);
      log(fmt::format("«{}»: отметка «синхронизирован» после переноса не поставлена: {}", rel, err.Message()));
      return false;
    }
    // The mark can give the file a new USN, so the stamp is renewed. The old SHA is kept only
    // while size and write time are those seen before; otherwise it would be tied to other
    // content.
    auto after = Stat(*path);
    if (after && after->exists && after->inSync && after->size == d->size && after->writeTime == d->writeTime) {
      update("отметка", [&](index::Tx& tx) -> base::Error {
        auto r = tx.Placed(id);
        if (!r) return r.error();
        if (!*r) return {};
        return queue::SetStamp(
            tx, id, {.Size = after->size, .WriteTime = after->writeTime, .USN = after->usn, .SHA = stamp->SHA});
      });
    }
    return false;
  }
  // This handle is given up first; the check passed below repeats the id and stamp comparison on
  // the mirror's handle, so an edit made in between is noticed.
  h->Close();
  if (!cfg_.Mirror) return false;
  auto took = cfg_.Mirror->TakeServerVersion(
      id, rel,
      [&](winapi::HANDLE mh) {
        auto s = statHandle(mh);
        return s && s->placeholder && s->id == id && sameStampOf(*s, stamp->Size, stamp->WriteTime, stamp->USN);
      },
      *row);
  if (!took) {
    log(fmt::format("«{}»: версия с сервера не взята: {}", rel, took.error().Message()));
    return false;
  }
  if (*took) {
    log(fmt::format("«{}»: файл не менялся, а на сервере новая версия — взята она", rel));
    return false;
  }
  return true;
}

void Sender::retryTakes() {
  // A copy, because the loop erases from takeLater_. A failed index read keeps the id for another
  // round; an id without a local path is dropped.
  std::vector<std::string> ids(takeLater_.begin(), takeLater_.end());
  for (const auto& id : ids) {
    std::optional<std::string> rel;
    if (!update("путь", [&](index::Tx& tx) -> base::Error {
          auto p = queue::LocalPath(tx, id);
          if (!p) return p.error();
          rel = *p;
          return {};
        })) {
      continue;
    }
    if (!rel || !afterMove(id, *rel, false)) takeLater_.erase(id);
  }
}

// True means nothing is left to move: the item is at its new place or there was none at the old
// one. Only a failed MoveNoReplace adds the id to followLater_, with the old path to start from.
bool Sender::follow(const std::string& id, const std::string& from, const std::string& to) {
  auto src = FullPath(cfg_.Root, from);
  auto dst = FullPath(cfg_.Root, to);
  if (!src || !dst) {
    followLater_.erase(id);
    return false;
  }
  auto st = Stat(*src);
  if (!st || !st->exists) {
    followLater_.erase(id);
    return true;
  }
  if (st->placeholder && st->id == id) {
    // The placeholder of this very id is moved by the mirror; a failure here leaves followLater_
    // as it was.
    base::Error err = cfg_.Mirror ? cfg_.Mirror->PutBack(id, from)
                                  : base::Errorf("запись {} вернёт следующая сверка", id);
    if (err) {
      log(fmt::format("«{}»: запись переименована или перенесена на сервере, а файл не перенесён в «{}»: {}", from, to,
                      err.Message()));
      return false;
    }
    followLater_.erase(id);
    log(fmt::format("«{}»: запись переименована или перенесена на сервере — файл перенесён в «{}»", from, to));
    return true;
  }
  auto there = Stat(*dst);
  if (there && there->exists) {
    log(fmt::format("«{}»: запись переименована или перенесена на сервере, а место «{}» занято — файл сверит детектор",
                    from, to));
    followLater_.erase(id);
    cfg_.Kick();
    return false;
  }
  Tokens tokens = expectMove(from, to);
  if (auto err = cf::MoveNoReplace(*src, *dst)) {
    withdraw(tokens);
    followLater_[id] = from;
    log(fmt::format(
        "«{}»: запись переименована или перенесена на сервере, а файл не перенесён в «{}» (повтор позже): {}", from,
        to, err.Message()));
    return false;
  }
  followLater_.erase(id);
  log(fmt::format("«{}»: запись переименована или перенесена на сервере — файл перенесён в «{}»", from, to));
  // A placeholder that gets here carries another id, so it is moved but not adopted under this
  // one.
  if (st->placeholder) return true;
  if (cfg_.Mirror) cfg_.Mirror->Adopt(id, to);
  rekeyConversion(id, to);
  return true;
}

// A move keeps size and write time but changes the USN. For a file known as size 120, time 5000,
// USN 70 that now shows 120, 5000, 74, the answer is 74; with size 121 it is nothing, as the
// content is no longer the known one.
std::optional<int64_t> Sender::movedUSN(const std::string& rel, const std::string&, bool folder, int64_t size,
                                        int64_t write) {
  if (folder) return std::nullopt;
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return std::nullopt;
  auto st = Stat(*path);
  if (!st || !st->exists || st->folder || st->size != size || st->writeTime != write) return std::nullopt;
  return st->usn;
}

void Sender::restamp(const std::string& id, const std::string& rel, int64_t size, int64_t write, int64_t,
                     const std::string& sha) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return;
  auto st = Stat(*path);
  // Without the in-sync mark, or with another size or time, the given sha may not describe what is
  // on disk, so the old stamp stays.
  if (!st || !st->exists || !st->inSync || st->size != size || st->writeTime != write) return;
  update("отметка после переноса", [&](index::Tx& tx) -> base::Error {
    auto r = tx.Placed(id);
    if (!r) return r.error();
    if (!*r) return {};
    return queue::SetStamp(tx, id, {.Size = st->size, .WriteTime = st->writeTime, .USN = st->usn, .SHA = sha});
  });
}

void Sender::rekey(int64_t seq, const std::string& rel, int64_t size, int64_t write) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return;
  auto st = Stat(*path);
  // Unlike restamp, this asks for no in-sync mark: the key belongs to a queued operation, not to a
  // settled file.
  if (!st || !st->exists || st->folder || st->size != size || st->writeTime != write) return;
  update("ключ после переноса",
         [&](index::Tx& tx) { return queue::SetKey(tx, seq, st->size, st->writeTime, st->usn); });
}

}  // namespace velkor::send
