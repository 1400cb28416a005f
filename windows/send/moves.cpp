// Renames, moves and relocations: the request, the answer laid into the index,
// refusals given up with the item put back as the server has it, and names
// taken on the server, resolved by waiting for (or running first) the queued
// operation that frees the name, by a temporary server name that breaks a
// cycle of renames, or by a numbered local name.
#include <fmt/format.h>

#include "core/api/error.h"
#include "core/arkel/random.h"
#include "core/names/names.h"
#include "core/writes/writes.h"
#include "windows/send/internal.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

// Bounds the walk in nameTaken, which could otherwise circle forever in a loop that does not
// include the operation it started from. The first freeing operation is found before the walk, so
// a cycle of 17 operations is still recognised and one of 18 is not.
constexpr int kMaxChain = 16;

// The folder part of a relative path ("" at the top).
std::string folderOf(std::string_view rel) {
  size_t cut = rel.rfind('\\');
  return cut == std::string_view::npos ? std::string() : std::string(rel.substr(0, cut));
}

bool isNameTaken(const base::Error& err) {
  return local::ClassAction(writes::ClassOf(err)) == local::ActionNameTaken;
}

}  // namespace

std::string swapName(std::string_view name, std::string_view digits) {
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return fmt::format("{} (обмен {}){}", stem, digits, ext);
}

// Gives eight hex digits either way: if random bytes fail, the low 32 bits of the clock stand in,
// enough for a name that only has to be unlikely to clash.
std::string hexOf4() {
  unsigned char b[4];
  if (arkel::RandomBytes(b)) return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("{:08x}", static_cast<uint32_t>(ns));
}

Sender::Tokens Sender::expect(std::string_view rel, std::initializer_list<watch::Action> kinds) {
  Tokens out;
  if (cfg_.Mirror) {
    if (auto* x = cfg_.Mirror->Expectations()) out.push_back(x->Expect(rel, kinds));
  }
  return out;
}

// Takes the empty list that expect returns without a mirror, so callers need not check for one.
void Sender::withdraw(const Tokens& tokens) {
  if (tokens.empty() || !cfg_.Mirror) return;
  if (auto* x = cfg_.Mirror->Expectations()) x->Forget(tokens);
}

// Windows reports a rename within a folder as an old and new name pair, and a move between folders
// as a removal and an addition, so both forms are announced. Call it before the move, and withdraw
// the tokens if the move fails.
Sender::Tokens Sender::expectMove(std::string_view from, std::string_view to) {
  Tokens out = expect(from, {watch::RenamedOld, watch::Removed});
  Tokens in = expect(to, {watch::RenamedNew, watch::Added});
  out.insert(out.end(), in.begin(), in.end());
  return out;
}

base::Result<api::Entry> Sender::place(const base::Context& ctx, const queue::Op& o) {
  std::optional<std::string> parent;
  if (!o.Parent.empty()) parent = o.Parent;
  // An entry that carries a temporary swap name on the server must take its
  // own name back with the move.
  if (o.Kind == queue::KindMove && o.Aside.empty()) return cfg_.Client->Move(ctx, o.ID, parent);
  if (o.Kind == queue::KindRename) return cfg_.Client->Rename(ctx, o.ID, names::ForServer(o.Name));
  return cfg_.Client->Relocate(ctx, o.ID, parent, names::ForServer(o.Name));
}

nanoseconds Sender::sendPlace(const base::Context& ctx, int depth, Taken& t) {
  auto dropCancelled = [&] {
    bool ok = update("отменённый перенос", [&](index::Tx& tx) { return queue::Drop(tx, t.o.Seq); });
    return ok ? 0s : b_.failed();
  };
  // The target folder has no server id, so no request can be made. Other cancelled operations are
  // still sent, even without a live record, and a refusal then just drops them.
  if (t.o.Cancelled && index::IsLocal(t.o.Parent)) return dropCancelled();
  if (!t.o.Cancelled && !t.live) {
    notLive(t);
    return 0s;
  }
  auto answer = place(ctx, t.o);
  if (!answer) {
    // A stopped run says nothing about the operation, so its error must not count as a refusal.
    if (ctx.Done()) return 0s;
    if (!t.o.Cancelled) {
      if (isNameTaken(answer.error())) return nameTaken(ctx, depth, answer.error(), t);
      return metaRefused(ctx, answer.error(), t.rel, t);
    }
    log(fmt::format("Операция {} ({} «{}») отменена удалением, сервер отказал: {} — снята", t.o.Seq, t.o.Kind,
                    t.o.Name, answer.error().Message()));
    return dropCancelled();
  }
  b_.reset();
  std::optional<std::string> rel;
  bool contentQueued = false;
  // The path is read after Done in the same transaction, so it belongs to the index as the answer
  // left it.
  bool ok = update("ответ на перенос", [&](index::Tx& tx) -> base::Error {
    if (auto err = queue::Done(tx, t.o.Seq, *answer)) return err;
    auto p = queue::LocalPath(tx, answer->ID);
    if (!p) return p.error();
    rel = *p;
    if (!rel) return {};
    auto ops = queue::Of(tx, answer->ID);
    if (!ops) return ops.error();
    for (const auto& o : *ops) {
      if (o.Kind == queue::KindEdit || o.Kind == queue::KindCreateFile) contentQueued = true;
    }
    return {};
  });
  if (!ok) return b_.failed();
  if (!rel) return 0s;
  if (cfg_.Mirror) cfg_.Mirror->Adopt(answer->ID, *rel);
  // Content still waiting to be sent must not be marked in sync or replaced by the server's
  // version, which is what afterMove could do.
  if (contentQueued) return 0s;
  if (afterMove(answer->ID, *rel, answer->IsFolder())) takeLater_.insert(answer->ID);
  return 0s;
}

nanoseconds Sender::metaRefused(const base::Context& ctx, const base::Error& err, const std::string& rel, Taken& t) {
  if (ctx.Done()) return 0s;
  if (final(err)) return giveUp(err, rel, t);
  return refused(ctx, err, t);
}

// Looks for a queued operation that will free the name. Say x→y is refused while y→x is queued:
// the second wants the name the first gives up, so it is a cycle. The first item gets a temporary
// server name, y→x runs out of turn, and x→y is due again at once. With nobody to free the name,
// the item gets a number instead.
nanoseconds Sender::nameTaken(const base::Context& ctx, int depth, const base::Error& err, Taken& t) {
  std::optional<queue::Freed> freed;
  bool cycle = false;
  std::string serverName;
  const base::Time at = now();
  bool ok = update("кто освобождает имя", [&](index::Tx& tx) -> base::Error {
    auto f = queue::FreedBy(tx, t.o.Parent, t.o.Name, at);
    if (!f) return f.error();
    freed = *f;
    if (!freed) return {};
    // Follow the chain of operations that free each other's names.
    queue::Op link = freed->Op;
    int links = 0;
    for (; links < kMaxChain; ++links) {
      auto next = queue::FreedBy(tx, link.Parent, link.Name, at);
      // A failed lookup, a name nobody frees or an operation that frees its own name ends the walk
      // as no cycle.
      if (!next || !*next || (*next)->Op.Seq == link.Seq) break;
      if ((*next)->Op.Seq == t.o.Seq) {
        cycle = true;
        break;
      }
      link = (*next)->Op;
    }
    if (cycle || links == kMaxChain) {
      auto row = tx.Placed(t.o.ID);
      if (!row) return row.error();
      if (*row) serverName = (*row)->Entry.Name;
    }
    return {};
  });
  if (!ok) return deferOp(t.o.Seq, b_.failed(), err.Message());
  if (!freed || freed->Op.Seq == t.o.Seq) return renumber(t.rel, t);

  // An operation due in 60 s gives 60 s; one already due gives 1 s, not zero or less, so waiting
  // does not become a busy loop.
  auto untilFreed = [&] { return std::max<nanoseconds>(1s, freed->Op.NextAt - now()); };
  if (cycle && depth == 0 && t.o.Aside.empty()) {
    std::string temp = swapName(serverName.empty() ? t.o.FromName : serverName, hexOf4());
    auto r = cfg_.Client->Rename(ctx, t.o.ID, temp);
    if (!r) {
      if (ctx.Done()) return 0s;
      if (isNameTaken(r.error())) return renumber(t.rel, t);
      return metaRefused(ctx, r.error(), t.rel, t);
    }
    b_.reset();
    // Recorded so that place sends a move as a relocation, which gives the item its own name back.
    // A non-empty Aside also prevents a second temporary name.
    if (update("временное имя", [&](index::Tx& tx) { return queue::SetAside(tx, t.o.Seq, temp); })) t.o.Aside = temp;
    log(fmt::format("«{}»: имена меняются местами — на сервере сначала временное имя «{}»", t.rel, temp));
    if (!freed->Ready) return deferOp(t.o.Seq, untilFreed(), err.Message());
  } else if (cycle && depth == 0 && !freed->Ready) {
    return deferOp(t.o.Seq, untilFreed(), err.Message());
  }
  // Only depth 0 runs another operation early; one started from here that meets a taken name
  // itself waits or renumbers, so the nesting stops at one level.
  if (freed->Ready && depth == 0) {
    Taken ft;
    bool took = update("освободить имя", [&](index::Tx& tx) -> base::Error {
      auto o = queue::Take(tx, freed->Op.Seq);
      if (!o) return o.error();
      ft.o = *o;
      auto p = queue::LocalPath(tx, ft.o.ID);
      if (!p) return p.error();
      ft.live = p->has_value();
      if (*p) ft.rel = **p;
      return {};
    });
    if (!took) return deferOp(t.o.Seq, b_.failed(), err.Message());
    log(fmt::format("«{}»: имя занято на сервере — сначала операция {} ({} «{}»), которая его освобождает", t.rel,
                    ft.o.Seq, ft.o.Kind, ft.o.FromName));
    run(ctx, depth + 1, ft);
    if (ctx.Done()) return 0s;
    // An operation that run neither finished nor put back would stay taken, so it is deferred here
    // with the backoff.
    if (stillTaken(ft.o.Seq)) {
      log(fmt::format("Операция {} ({}) не закончена — пауза", ft.o.Seq, ft.o.Kind));
      deferOp(ft.o.Seq, b_.failed(), "");
    }
    return deferOp(t.o.Seq, 0s, "");
  }
  log(fmt::format("«{}»: имя освободит операция {} ({} «{}») — ждёт её", t.rel, freed->Op.Seq, freed->Op.Kind,
                  freed->Op.FromName));
  return deferOp(t.o.Seq, untilFreed(), err.Message());
}

namespace {

// Numbered names an operation is given without a pause.
constexpr int64_t kRenumbersAtOnce = 2;

}  // namespace

// Index, queue and disk change together: the rows are written first and the file is renamed inside
// the same transaction, so a failed rename rolls the rows back. If the transaction fails after the
// rename, the rename is undone below.
nanoseconds Sender::renumber(const std::string& rel, Taken& t) {
  const bool isPlace = queue::IsPlace(t.o.Kind);
  std::string newRel, newName;
  Tokens tokens;
  bool renamed = false;
  auto from = FullPath(cfg_.Root, rel);
  // A node that finds every number taken would have the user's file renamed
  // turn after turn at once: from the third number on, each waits the backoff.
  const base::Time at = now() + (t.o.Attempts >= kRenumbersAtOnce ? b_.failed() : 0s);
  bool ok = update("имя с номером", [&](index::Tx& tx) -> base::Error {
    if (!from) return from.error();
    auto row = tx.Renumber(t.o.ID);
    if (!row) return row.error();
    newName = row->LocalName;
    newRel = joinPath(folderOf(rel), newName);
    auto to = FullPath(cfg_.Root, newRel);
    if (!to) return to.error();
    if (auto err = queue::SetName(tx, t.o.Seq, newName, newRel)) return err;
    if (auto err = queue::Defer(tx, t.o.Seq, at, "")) return err;
    std::optional<queue::Stamp> unchanged;
    if (isPlace) {
      // Compared with the full stamp before the rename, because the USN differs afterwards. If the
      // file matched at 120, 5000, 70 and then shows 120, 5000, 74, the stamp takes USN 74 and
      // keeps its SHA.
      auto st = Stat(*from);
      if (!st) return st.error();
      auto stamp = queue::StampOf(tx, t.o.ID);
      if (!stamp) return stamp.error();
      if (st->exists && !st->folder && *stamp && sameStampOf(*st, (*stamp)->Size, (*stamp)->WriteTime, (*stamp)->USN)) {
        unchanged = **stamp;
      }
    }
    tokens = expectMove(rel, newRel);
    if (auto err = cf::MoveNoReplace(*from, *to)) {
      withdraw(tokens);
      tokens.clear();
      return base::Errorf("«{}» не переименован в «{}»: {}", rel, newRel, err);
    }
    // Set right after the move, so that any later error leads to the undo below.
    renamed = true;
    if (unchanged) {
      auto st = Stat(*to);
      if (st && st->exists && st->size == unchanged->Size && st->writeTime == unchanged->WriteTime) {
        return queue::SetStamp(tx, t.o.ID,
                               {.Size = st->size, .WriteTime = st->writeTime, .USN = st->usn, .SHA = unchanged->SHA});
      }
      return {};
    }
    if (t.o.Kind == queue::KindCreateFile) {
      auto st = Stat(*to);
      if (!st || !st->exists) {
        return base::Errorf("«{}» после переименования: {}", newRel,
                            st ? base::Error::New("файла нет") : st.error());
      }
      // The key follows the rename only if the file is still the one that was queued; changed
      // content keeps the old key.
      if (st->size == t.o.Size && st->writeTime == t.o.WriteTime) {
        return queue::SetKey(tx, t.o.Seq, st->size, st->writeTime, st->usn);
      }
    }
    return {};
  });
  if (ok) {
    cfg_.Notify("Имя уже занято",
                fmt::format("На сервере в этой папке уже есть «{}» — отправлено как «{}»", t.o.Name, newName));
    return 0s;
  }
  if (renamed) {
    // The transaction did not commit: the item takes its old name back.
    withdraw(tokens);
    Tokens back = expectMove(newRel, rel);
    auto to = FullPath(cfg_.Root, newRel);
    base::Error err = to ? cf::MoveNoReplace(*to, *from) : to.error();
    // The item now stands under a name the index does not have, so the detector is called to sort
    // it out.
    if (err) {
      withdraw(back);
      log(fmt::format("«{}» не возвращён к имени «{}»: {} — детектор сверит", newRel, rel, err.Message()));
      cfg_.Kick();
    }
  }
  return deferOp(t.o.Seq, b_.failed(), "");
}

}  // namespace velkor::send
