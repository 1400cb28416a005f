// Content the server will not take, or whose record is gone, leaves the sync
// root for the unsent folder. Every move is made safe against a crash by a
// "sender" mark written before it and cleared after the queue change; the
// marks a crash leaves are settled at start and then every minute.
#include <fmt/format.h>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "core/api/error.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "windows/send/internal.h"
#include "windows/send/steps.h"

namespace velkor::send {

using namespace std::chrono_literals;

namespace {

// Stands in front of the reason in an op's Words, written by mark and by the deferrals and read
// back by unsentWhy. It lives in the queue between runs, so with another value the ops already
// stored would no longer be recognised.
constexpr std::string_view kUnsentPrefix = "unsent:";
constexpr uint32_t kRemoved = 2, kModified = 3;

std::string parentOf(const std::string& rel) {
  size_t cut = rel.rfind('\\');
  return cut == std::string::npos ? "" : rel.substr(0, cut);
}

bool partial(const base::Error& err) { return base::Is(err, ErrNotWhole) || err.Message() == ErrNotWhole.Message(); }

// The saved place in the unsent folder when a file is there.
std::string fileAt(const std::string& dst) {
  if (dst.empty()) return "";
  auto st = Stat(dst);
  return st && st->exists && !st->folder ? dst : "";
}

std::string duration(nanoseconds d) { return base::FormatDuration(std::chrono::round<std::chrono::seconds>(d)); }

}  // namespace

std::string serverWords(const base::Error& err) {
  if (auto e = base::As<api::Error>(err); e && !e->Message.empty()) return e->Message;
  return err.Message();
}

// The flag is needed beside the text: "unsent:" alone is marked with an empty reason, while words
// without the prefix give the same empty text and false.
std::pair<std::string, bool> unsentWhy(std::string_view words) {
  if (!words.starts_with(kUnsentPrefix)) return {"", false};
  return {std::string(words.substr(kUnsentPrefix.size())), true};
}

// ---- The generic sequences ----

FileEnd endFile(FileSteps& s) {
  // Everything rests on this order. The mark comes first, so that a stop at a later point leaves a
  // trace; the op is dropped only after the file is out of the way, and the server's version
  // returns only after the drop. A failed step ends the run with the op still queued, to be tried
  // again from the top.
  if (auto err = s.mark()) return {{}, false, err};
  auto ev = s.evacuate();
  if (!ev) return {{}, false, ev.error()};
  if (auto err = s.drop(*ev)) return {*ev, false, err};
  s.restore(*ev);
  return {*ev, true, {}};
}

// Empties a local folder and drops its op once the folder is gone from disk. Failures up to the
// list of spots end the run at once; after that each placeholder is handled on its own and
// problems are collected, so that one stubborn item does not hold up the others. done is true only
// when gone has confirmed it and drop has succeeded.
FolderEnd endFolder(FolderSteps& s) {
  FolderEnd out;
  if (auto err = s.mark()) return {{}, false, err};
  auto moved = s.movePlain();
  if (!moved) return {{}, false, moved.error()};
  out.moved = *moved;
  if (auto err = s.release()) return {out.moved, false, err};
  auto spots = s.spots();
  if (!spots) return {out.moved, false, spots.error()};
  std::vector<base::Error> problems;
  for (const auto& sp : *spots) {
    auto live = s.live(sp.id);
    if (!live) {
      problems.push_back(live.error());
    } else if (*live) {
      if (auto err = s.putBack(sp.id, sp.rel)) problems.push_back(err);
    } else if (!s.clear(sp.rel)) {
      problems.push_back(ErrNotEmptied);
    }
  }
  auto more = s.moveRest();
  if (more) out.moved.insert(out.moved.end(), more->begin(), more->end());
  if (!more) {
    problems.push_back(more.error());
    return {out.moved, false, base::Join(problems)};
  }
  if (s.gone()) {
    base::Error err = s.drop();
    return {out.moved, !err, err};
  }
  problems.push_back(ErrNotEmptied);
  return {out.moved, false, base::Join(problems)};
}

// Returns the ids whose marks must stay. An error at a check keeps the mark; an id with queued ops
// is neither returned nor cleared. A live entry loses its mark only when placeFilled says that its
// place is taken again, whatever putBack answered.
std::vector<std::string> pruneRecords(const std::vector<std::string>& ids, PruneSteps& s) {
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    auto rows = s.hasRows(id);
    if (!rows) {
      kept.push_back(id);
      continue;
    }
    if (*rows) continue;  // the queued work settles its own mark
    auto live = s.live(id);
    if (!live) {
      kept.push_back(id);
      continue;
    }
    if (*live) {
      s.putBack(id);
      auto filled = s.placeFilled(id);
      if (!filled || !*filled) {
        kept.push_back(id);
        continue;
      }
    }
    // clear returns an error here, so true means that the mark is still there; in FolderSteps the
    // same name returns true on success.
    if (s.clear(id)) kept.push_back(id);
  }
  return kept;
}

// ---- Entry points ----

nanoseconds Sender::contentRefused(const std::string& why, Taken& t) {
  // A folder still to be created is emptied as a whole, anything else is treated as one file. An
  // op without a live record or a path goes to notLive.
  if (t.live && !t.rel.empty()) {
    if (t.o.Kind == queue::KindCreateFolder) return folderUnsent(t.rel, why, false, t);
    return fileUnsent(t.rel, why, false, t);
  }
  return notLive(t);
}

// Takes two visits. The first defers the op with kNotLiveWords and waits notLiveWait, in case the
// record comes back; the next finds those words and ends the op. Words with the prefix mean that
// an evacuation has begun, so they lead straight to the end.
nanoseconds Sender::notLive(Taken& t) {
  if (t.o.Words.starts_with(kUnsentPrefix) || t.o.Words == kNotLiveWords) return endNotLive(t);
  log(fmt::format("Операция {} ({} «{}»): записи нет в папке — ждёт", t.o.Seq, t.o.Kind, t.o.Name));
  nanoseconds p = deferOp(t.o.Seq, notLiveWait, kNotLiveWords);
  cfg_.Kick();
  return p;
}

// Ends an op whose entry has no place in the folder. Edits, new files and new folders may hold
// content the server never got, so they are evacuated with gone set; for the other kinds only the
// row is dropped. The reason saved in the words is used again if there is one.
nanoseconds Sender::endNotLive(Taken& t) {
  auto [why, marked] = unsentWhy(t.o.Words);
  if (!marked) why = "записи больше нет в папке Velkor";
  nanoseconds p = 0s;
  const auto& k = t.o.Kind;
  auto dropRow = [&] { return update("строка без записи", [&](index::Tx& tx) { return queue::Drop(tx, t.o.Seq); }); };
  if (k == queue::KindEdit || k == queue::KindCreateFile) {
    p = fileUnsent(t.o.Rel, why, true, t);
  } else if (k == queue::KindCreateFolder) {
    bool folder = false;
    if (!t.o.Rel.empty()) {
      auto path = FullPath(cfg_.Root, t.o.Rel);
      auto st = path ? Stat(*path) : base::Result<DiskState>(base::Fail(path.error()));
      // Only a plain folder may be emptied, and only if no other entry is live at that path.
      // otherLiveAt comes last, so the index is asked only when the disk has passed.
      folder = st && st->exists && st->folder && !st->placeholder && !otherLiveAt(t.o.Rel, t.o.ID);
    }
    if (folder) {
      p = folderUnsent(t.o.Rel, why, true, t);
    } else if (!dropRow()) {
      p = b_.failed();
    }
  } else if (dropRow()) {
    log(fmt::format("Операция {} ({} «{}»): записи нет в папке — снята", t.o.Seq, t.o.Kind, t.o.Name));
  } else {
    p = b_.failed();
  }
  // Placeholders left of a folder the server no longer has go with it.
  if (cfg_.Mirror) {
    // Climbs from the parent of Rel towards the top and stops at the first folder for which Tidy
    // answers false: for "А\Б\y.txt" it tries "А\Б", then "А".
    for (std::string up = parentOf(t.o.Rel); !up.empty() && cfg_.Mirror->Tidy(up); up = parentOf(up)) {
    }
  }
  cfg_.Kick();
  return p;
}

// ---- Files ----

namespace {

// Fits the sender's methods to the steps of endFile. It keeps references to the sender and the op,
// so it must not outlive the fileUnsent call that builds it.
struct FileEndSteps : FileSteps {
  FileEndSteps(Sender& s, Sender::Taken& tk, std::string rel, std::string why, bool gone,
               std::function<base::Result<DiskState>(const std::string&)> stat,
               std::function<base::Result<Evacuated>(const std::string&)> evacuateFile,
               std::function<std::string(const std::string&)> movedBefore,
               std::function<base::Error(const std::string&, const std::string&, const queue::Op&)> mark,
               std::function<base::Error(const std::function<base::Error(index::Tx&)>&)> tx,
               std::function<void(const std::string&, const std::string&)> putBack,
               std::function<void(const std::string&)> done, std::function<void(std::string_view)> reached)
      : s(s), tk(tk), rel(std::move(rel)), why(std::move(why)), gone(gone), stat(std::move(stat)),
        evacuateFileFn(std::move(evacuateFile)), movedBeforeFn(std::move(movedBefore)), markFn(std::move(mark)),
        tx(std::move(tx)), putBackFn(std::move(putBack)), doneFn(std::move(done)), reached(std::move(reached)) {}

  base::Error mark() override {
    base::Error err = markFn(rel, why, tk.o);
    if (!err) reached("unsent-marked");
    return err;
  }
  base::Result<Evacuated> evacuate() override {
    auto ev = evacuateNow();
    // Nothing left to move may mean an earlier run moved it and stopped
    // before the drop: its saved place names the file for the notice.
    if (ev && ev->dst.empty() && !ev->kept && !rel.empty()) ev->dst = movedBeforeFn(tk.o.ID);
    return ev;
  }
  base::Result<Evacuated> evacuateNow() {
    if (rel.empty()) return Evacuated{};
    if (gone) {
      // Without a record only exactly what was queued may go.
      auto d = stat(rel);
      // An edit made since the op was queued changes the stamp, and then the file stays where it
      // is and the op ends without a move.
      if (!d || !d->exists || d->folder || !sameStampOf(*d, tk.o.Size, tk.o.WriteTime, tk.o.USN) ||
          (d->placeholder && d->inSync)) {
        return Evacuated{};
      }
    }
    auto ev = evacuateFileFn(rel);
    if (ev) reached("unsent-moved");
    return ev;
  }
  // Only an edit has a server version to come back. A created file has none, a file kept in place
  // must not be replaced, and with gone set there is no record to follow. drop and restore both
  // ask here, so the stamp is cleared exactly when the entry is to be put back.
  bool restores(const Evacuated& ev) const { return tk.o.Kind == queue::KindEdit && !ev.kept && !gone; }
  base::Error drop(const Evacuated& ev) override {
    base::Error err = tx([&](index::Tx& t) -> base::Error {
      if (auto e = queue::Drop(t, tk.o.Seq)) return e;
      if (restores(ev)) return queue::ClearStamp(t, tk.o.ID);
      return {};
    });
    if (!err) reached("unsent-dropped");
    return err;
  }
  void restore(const Evacuated& ev) override {
    if (restores(ev)) {
      putBackFn(tk.o.ID, rel);
      reached("unsent-put-back");
    }
    // The mark goes last. If the run stops before this line, pruneUnsent finds the mark without an
    // op and puts a live entry back itself.
    doneFn(tk.o.ID);
  }

  Sender& s;
  Sender::Taken& tk;
  std::string rel, why;
  bool gone;
  std::function<base::Result<DiskState>(const std::string&)> stat;
  std::function<base::Result<Evacuated>(const std::string&)> evacuateFileFn;
  std::function<std::string(const std::string&)> movedBeforeFn;
  std::function<base::Error(const std::string&, const std::string&, const queue::Op&)> markFn;
  std::function<base::Error(const std::function<base::Error(index::Tx&)>&)> tx;
  std::function<void(const std::string&, const std::string&)> putBackFn;
  std::function<void(const std::string&)> doneFn;
  std::function<void(std::string_view)> reached;
};

}  // namespace

// The words on the op tell the next visit that the evacuation has begun; the mark is kept apart
// from the op, outlives it and serves movedBefore and pruneUnsent. Both are written in one
// transaction. Without a path there is nothing to move, and the words alone are set.
base::Error Sender::mark(const std::string& rel, const std::string& why, const queue::Op& op) {
  base::Time at = now();
  return cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    if (auto err = queue::SetWords(tx, op.Seq, std::string(kUnsentPrefix) + why)) return err;
    if (rel.empty()) return {};
    return queue::SetUnsent(tx, {.ID = op.ID, .Rel = rel, .Owner = "sender", .Reason = why, .Since = at});
  });
}

void Sender::unsentDone(const std::string& id) {
  update("отметка «не отправлено»", [&](index::Tx& tx) { return queue::ClearUnsent(tx, id, "sender"); });
}

// Answers with the place saved in the sender's own mark, and only if a file is there now: a run
// that stopped between saving and moving left a place with no file in it.
std::string Sender::movedBefore(const std::string& id) {
  std::string dst;
  update("отметка «не отправлено»", [&](index::Tx& tx) -> base::Error {
    auto marks = queue::Unsents(tx);
    if (!marks) return marks.error();
    for (const auto& m : *marks) {
      if (m.ID == id && m.Owner == "sender") dst = m.Dst;
    }
    return {};
  });
  return fileAt(dst);
}

// Has four outcomes: a place when the file moved, kept when it is not downloaded whole, an empty
// result when there is nothing to move, and an error that calls for another try.
base::Result<Evacuated> Sender::evacuateFile(const std::string& rel, const Placeholders::UnsentChosen& chosen) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return base::Fail(path.error());
  auto d = Stat(*path);
  if (!d) return base::Fail(d.error());
  // A placeholder in sync holds only what the server has, so it is not evacuated; one out of sync
  // may hold local changes and is.
  if (!d->exists || d->folder || (d->placeholder && d->inSync)) return Evacuated{};
  if (!cfg_.Mirror) return base::Fail(base::Error::New("папка «не отправлено» не задана"));
  auto dst = cfg_.Mirror->ToUnsent(rel, chosen);
  if (!dst) {
    if (partial(dst.error())) return Evacuated{.kept = true};
    // Gone since it was looked at (the mirror moved it there itself, or the
    // user deleted it with its folder): nothing is left to move.
    if (winapi::IsErrno(dst.error(), winapi::ERROR_FILE_NOT_FOUND) ||
        winapi::IsErrno(dst.error(), winapi::ERROR_PATH_NOT_FOUND)) {
      return Evacuated{};
    }
    return base::Fail(dst.error());
  }
  return Evacuated{.dst = *dst};
}

nanoseconds Sender::fileUnsent(const std::string& rel, const std::string& why, bool gone, Taken& t) {
  FileEndSteps steps(
      *this, t, rel, why, gone,
      [&](const std::string& r) -> base::Result<DiskState> {
        auto p = FullPath(cfg_.Root, r);
        if (!p) return base::Fail(p.error());
        return Stat(*p);
      },
      [&](const std::string& r) {
        if (r.empty()) return evacuateFile(r);
        // The place is saved with the mark before the move, so that a run
        // stopped right after it still finds the file (movedBefore).
        auto save = [&](const std::string& dst) {
          return cfg_.Index->Update([&](index::Tx& tx) { return queue::SetUnsentDst(tx, t.o.ID, "sender", dst); });
        };
        auto ev = evacuateFile(r, [&](const std::string& dst) {
          base::Error err = save(dst);
          if (!err) reached("unsent-chosen");
          return err;
        });
        // A failed move leaves the place to whatever takes it next.
        if (!ev) save("");
        return ev;
      },
      [&](const std::string& id) { return movedBefore(id); },
      [&](const std::string& r, const std::string& w, const queue::Op& o) { return mark(r, w, o); },
      [&](const std::function<base::Error(index::Tx&)>& fn) { return cfg_.Index->Update(fn); },
      [&](const std::string& id, const std::string& r) { putBack(id, r); },
      [&](const std::string& id) { unsentDone(id); }, [&](std::string_view n) { reached(n); });
  FileEnd end = endFile(steps);
  if (!end.done) {
    log(fmt::format("«{}» не отправлен ({}) и пока не перенесён в «не отправлено»: {} — повтор через {}", rel, why,
                    end.err.Message(), duration(unsentWait)));
    return deferOp(t.o.Seq, unsentWait, std::string(kUnsentPrefix) + why);
  }
  cfg_.Kick();
  // With gone set and nothing moved or kept, the user has no file to look for, so the log alone is
  // enough.
  if (!gone || !end.ev.dst.empty() || end.ev.kept) {
    tellUnsent(rel, why, end.ev.dst, end.ev.kept, false);
  } else {
    log(fmt::format("Операция {} ({} «{}»): записи нет в папке — снята", t.o.Seq, t.o.Kind, t.o.Name));
  }
  return 0s;
}

// One text serves the notice and the log. A saved place takes precedence over kept, and
// UnsentMoved is called only when there is such a place.
void Sender::tellUnsent(const std::string& rel, const std::string& why, const std::string& dst, bool kept,
                        bool folder) {
  std::string text = folder ? fmt::format("Папка «{}» не создана на сервере: {}", rel, why)
                            : fmt::format("«{}» не отправлен: {}", rel, why);
  if (!dst.empty()) {
    text += (folder ? " — её содержимое перенесено в " : " — файл перенесён в ") + dst;
  } else if (kept) {
    text += " — файл скачан не целиком и остался на месте";
  }
  cfg_.Notify("Не отправлено", text);
  log(text);
  if (!dst.empty() && cfg_.UnsentMoved) cfg_.UnsentMoved(dst, why);
}

// ---- Folders ----

namespace {

// The hooks must be set before endFolder runs, as calling an empty std::function throws. movePlain
// and moveRest share one hook and differ only in the sweep flag.
struct FolderEndSteps : FolderSteps {
  FolderEndSteps(Sender& s, Sender::Taken& tk, std::string rel, std::string why) : s(s), tk(tk), rel(rel), why(why) {}
  Sender& s;
  Sender::Taken& tk;
  std::string rel, why;
  std::vector<std::string> moved;
  // Hooks into the sender, set by folderUnsent.
  std::function<bool(const std::string&)> clearFn;
  std::function<base::Error()> dropFn, markFn, releaseFn;
  std::function<bool()> goneFn;
  std::function<base::Result<bool>(const std::string&)> liveFn;
  std::function<base::Result<std::vector<std::string>>(bool)> moveFn;
  std::function<base::Error(const std::string&, const std::string&)> putBackFn;
  std::function<base::Result<std::vector<Spot>>()> spotsFn;

  bool clear(const std::string& r) override { return clearFn(r); }
  base::Error drop() override { return dropFn(); }
  bool gone() override { return goneFn(); }
  base::Result<bool> live(const std::string& id) override { return liveFn(id); }
  base::Error mark() override { return markFn(); }
  base::Result<std::vector<std::string>> movePlain() override { return moveFn(false); }
  base::Result<std::vector<std::string>> moveRest() override { return moveFn(true); }
  base::Error putBack(const std::string& id, const std::string& r) override { return putBackFn(id, r); }
  base::Error release() override { return releaseFn(); }
  base::Result<std::vector<Spot>> spots() override { return spotsFn(); }
};

}  // namespace

// Live means that the entry has a local path. On an index failure the result is false with err
// set, so callers must look at err first; a local id returns false and leaves err alone.
bool Sender::liveID(const std::string& id, base::Error& err) {
  if (index::IsLocal(id)) return false;
  bool live = false;
  err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
    auto p = queue::LocalPath(tx, id);
    if (!p) return p.error();
    live = p->has_value();
    return {};
  });
  return live;
}

nanoseconds Sender::folderUnsent(const std::string& rel, const std::string& why, bool gone, Taken& t) {
  FolderEndSteps s(*this, t, rel, why);
  // A file an earlier run moved out of this folder before it stopped: the
  // drop takes the mark with it, so it is read first.
  std::string earlier = movedBefore(t.o.ID);
  Placeholders::UnsentChosen save = [&](const std::string& dst) {
    return cfg_.Index->Update([&](index::Tx& tx) { return queue::SetUnsentDst(tx, t.o.ID, "sender", dst); });
  };
  auto absOf = [&](const std::string& r) { return FullPath(cfg_.Root, r); };
  s.markFn = [&] {
    base::Error err = mark(rel, why, t.o);
    if (!err) reached("folder-marked");
    return err;
  };
  s.moveFn = [&](bool sweep) -> base::Result<std::vector<std::string>> {
    std::vector<std::string> list;
    if (auto err = evacuateTree(rel, sweep, list, false, save)) return base::Fail(err);
    reached(sweep ? "folder-swept" : "folder-moved");
    return list;
  };
  s.releaseFn = [&] {
    return cfg_.Index->Update([&](index::Tx& tx) { return queue::ReleaseInside(tx, t.o.ID); });
  };
  s.spotsFn = [&]() -> base::Result<std::vector<Spot>> {
    std::vector<Spot> out;
    if (auto err = placeholdersIn(rel, out)) return base::Fail(err);
    return out;
  };
  s.liveFn = [&](const std::string& id) -> base::Result<bool> {
    base::Error err;
    bool live = liveID(id, err);
    if (err) return base::Fail(err);
    return live;
  };
  s.putBackFn = [&](const std::string& id, const std::string& r) -> base::Error {
    if (!cfg_.Mirror) return base::Error::New("папка «не отправлено» не задана");
    if (auto err = cfg_.Mirror->PutBack(id, r)) return err;
    auto p = absOf(r);
    if (p) {
      auto st = Stat(*p);
      // An accepted PutBack is not enough: while something still lies at r the folder cannot go,
      // so this counts as a problem and the op is tried again.
      if (!st || st->exists) return base::Errorf("«{}» осталась в новой папке", r);
    }
    return {};
  };
  s.clearFn = [&](const std::string& r) {
    auto p = absOf(r);
    if (p) {
      auto st = Stat(*p);
      if (st && st->exists && st->folder) {
        // inner is true, so folder placeholders are entered as well, and plain files inside them
        // are moved out before Tidy is asked to remove the rest.
        if (auto err = evacuateTree(r, false, s.moved, true, save)) {
          log(fmt::format("«{}»: {}", r, err.Message()));
          return false;
        }
      }
    }
    return cfg_.Mirror && cfg_.Mirror->Tidy(r);
  };
  s.goneFn = [&] {
    auto p = absOf(rel);
    if (!p) return false;
    auto st = Stat(*p);
    return st && !st->exists;
  };
  s.dropFn = [&] {
    base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Exec("DELETE FROM windows_unsent WHERE id = ? AND owner = ?", {t.o.ID, std::string("sender")});
      if (!r) return r.error();
      return queue::Drop(tx, t.o.Seq);
    });
    if (!err) reached("folder-dropped");
    return err;
  };
  FolderEnd end = endFolder(s);
  end.moved.insert(end.moved.end(), s.moved.begin(), s.moved.end());
  if (!end.done) {
    log(fmt::format("Папка «{}» не создана на сервере ({}) и пока не убрана в «не отправлено»: {} — повтор через {}",
                    rel, why, end.err.Message(), duration(unsentWait)));
    return deferOp(t.o.Seq, unsentWait, std::string(kUnsentPrefix) + why);
  }
  cfg_.Kick();
  std::string counterpart;
  if ((!end.moved.empty() || !earlier.empty()) && cfg_.Mirror) {
    if (auto c = cfg_.Mirror->UnsentFolder(rel)) counterpart = *c;
  }
  if (!gone || !counterpart.empty()) tellUnsent(rel, why, counterpart, false, true);
  return 0s;
}

// Moves local content under rel to the unsent folder and goes on after an error, returning the
// first one. Without sweep only plain files move; with it placeholders out of sync follow and
// emptied plain folders are removed. inner also opens folders that are placeholders. moved gets
// the new places of the files.
base::Error Sender::evacuateTree(const std::string& rel, bool sweep, std::vector<std::string>& moved, bool inner,
                                 const Placeholders::UnsentChosen& chosen) {
  auto dir = FullPath(cfg_.Root, rel);
  if (!dir) return dir.error();
  auto names = readNames(*dir);
  if (!names) return names.error();
  base::Error first;
  auto remember = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (const auto& name : *names) {
    std::string child = rel.empty() ? name : rel + "\\" + name;
    auto path = FullPath(cfg_.Root, child);
    if (!path) {
      remember(path.error());
      continue;
    }
    auto st = Stat(*path);
    if (!st) {
      remember(st.error());
      continue;
    }
    if (!st->exists) continue;
    if (st->folder) {
      if (!st->placeholder || inner) {
        if (auto err = evacuateTree(child, sweep, moved, inner, chosen)) remember(err);
      } else if (sweep) {
        log(fmt::format("«{}» осталась на месте: это папка с сервера", child));
      }
      continue;
    }
    if (st->placeholder && !sweep) continue;
    if (st->placeholder && st->inSync) {
      log(fmt::format("«{}» остался на месте: версия с сервера, её вернёт сверка", child));
      continue;
    }
    if (!cfg_.Mirror) {
      remember(base::Errorf("«{}»: папка «не отправлено» не задана", child));
      continue;
    }
    auto dst = cfg_.Mirror->ToUnsent(child, chosen);
    // Not an error for the walk, yet the file keeps its folder from being empty, so gone will
    // answer false and the op waits.
    if (!dst && partial(dst.error())) {
      log(fmt::format("«{}» остался на месте: скачан не целиком", child));
    } else if (!dst) {
      remember(base::Errorf("«{}»: {}", child, dst.error()));
    } else {
      moved.push_back(*dst);
    }
  }
  // The names are read again, as the walk has changed them. Since the walk goes down first, a
  // subfolder is removed before its parent is examined, and rel itself goes last. The counterpart
  // in the unsent folder is asked for before the removal; if that fails the folder stays.
  if (auto now = readNames(*dir); sweep && !first && now && now->empty()) {
    auto st = Stat(*dir);
    if (st && st->exists && st->folder && !st->placeholder && cfg_.Mirror) {
      if (auto c = cfg_.Mirror->UnsentFolder(rel); !c) return c.error();
      removeEmpty(rel);
    }
  }
  return first;
}

// Lists placeholders without entering them, so a folder placeholder stands for all that is in it;
// only plain folders are searched. Unlike evacuateTree it stops at the first error, because a
// shortened list would pass for a complete one.
base::Error Sender::placeholdersIn(const std::string& rel, std::vector<Spot>& out) {
  auto dir = FullPath(cfg_.Root, rel);
  if (!dir) return dir.error();
  auto names = readNames(*dir);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string child = rel.empty() ? name : rel + "\\" + name;
    auto path = FullPath(cfg_.Root, child);
    if (!path) return path.error();
    auto st = Stat(*path);
    if (!st) return st.error();
    if (!st->exists) continue;
    if (st->placeholder) {
      out.push_back({st->id, child});
    } else if (st->folder) {
      if (auto err = placeholdersIn(child, out)) return err;
    }
  }
  return {};
}

// The mirror is told beforehand to expect the removal and the change in the parent, and this is
// withdrawn if the removal fails. RemoveDirectoryW removes only empty folders, so a file that
// appeared meanwhile makes it fail and is not lost.
void Sender::removeEmpty(const std::string& rel) {
  auto path = FullPath(cfg_.Root, rel);
  if (!path) return;
  std::vector<std::function<void()>> withdraw;
  if (cfg_.Mirror) {
    withdraw.push_back(cfg_.Mirror->Expect(rel, {kRemoved}));
    if (std::string up = parentOf(rel); !up.empty()) withdraw.push_back(cfg_.Mirror->Expect(up, {kModified}));
  }
  if (!winapi::RemoveDirectoryW(base::ToUTF16(cf::LongPath(*path)).c_str())) {
    // Read at once: the withdraw calls below may change the last error.
    base::Error err = winapi::LastError();
    for (auto& w : withdraw) {
      if (w) w();
    }
    log(fmt::format("«{}» не удалена: {}", rel, err.Message()));
  }
}

// Walks the index one component at a time: for "А\Б" it looks up "А" at the top, then "Б" under
// the entry found. A missing component means that no entry is there. A failed transaction answers
// true, so that endNotLive leaves the folder untouched when in doubt.
bool Sender::otherLiveAt(const std::string& rel, const std::string& id) {
  bool other = true;
  bool ok = update("запись на месте", [&](index::Tx& tx) -> base::Error {
    std::string parent;
    std::optional<index::Placed> found;
    for (size_t at = 0; at <= rel.size();) {
      size_t end = rel.find('\\', at);
      if (end == std::string::npos) end = rel.size();
      auto r = tx.Lookup(parent, rel.substr(at, end - at));
      if (!r) return r.error();
      if (!*r) {
        other = false;
        return {};
      }
      found = *r;
      parent = (*r)->Entry.ID;
      at = end + 1;
    }
    other = !found || found->Entry.ID != id;
    return {};
  });
  return ok ? other : true;
}

// ---- The clean-up of marks a crash left ----

namespace {

struct Pruner : PruneSteps {
  explicit Pruner(Sender& s) : s(s) {}
  Sender& s;
  std::function<base::Error(const std::string&)> clearFn, putBackFn;
  std::function<base::Result<bool>(const std::string&)> hasRowsFn, liveFn, filledFn;
  base::Error clear(const std::string& id) override { return clearFn(id); }
  base::Result<bool> hasRows(const std::string& id) override { return hasRowsFn(id); }
  base::Result<bool> live(const std::string& id) override { return liveFn(id); }
  base::Result<bool> placeFilled(const std::string& id) override { return filledFn(id); }
  base::Error putBack(const std::string& id) override { return putBackFn(id); }
};

}  // namespace

// Settles the marks whose ops are gone and returns true while some must wait for another round.
// Marks with an owner other than "sender" are passed over.
bool Sender::pruneUnsent(bool logKept) {
  std::vector<std::string> ids;
  std::map<std::string, queue::Unsent> byID;
  update("отметки «не отправлено»", [&](index::Tx& tx) -> base::Error {
    auto marks = queue::Unsents(tx);
    if (!marks) return marks.error();
    for (const auto& m : *marks) {
      if (m.Owner != "sender") continue;
      ids.push_back(m.ID);
      byID[m.ID] = m;
    }
    return {};
  });
  if (ids.empty()) return false;
  Pruner p(*this);
  p.hasRowsFn = [&](const std::string& id) -> base::Result<bool> {
    bool rows = false;
    base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Query("SELECT seq FROM windows_ops WHERE entry = ? ORDER BY seq", {id});
      if (!r) return r.error();
      auto more = r->Next();
      if (!more) return more.error();
      rows = *more;
      return {};
    });
    if (err) return base::Fail(err);
    return rows;
  };
  p.liveFn = [&](const std::string& id) -> base::Result<bool> {
    base::Error err;
    bool live = liveID(id, err);
    if (err) return base::Fail(err);
    return live;
  };
  p.putBackFn = [&](const std::string& id) -> base::Error {
    if (cfg_.Mirror) cfg_.Mirror->PutBack(id, "");
    return {};
  };
  p.filledFn = [&](const std::string& id) -> base::Result<bool> {
    std::optional<std::string> rel;
    base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
      auto r = queue::LocalPath(tx, id);
      if (!r) return r.error();
      rel = *r;
      return {};
    });
    if (err) return base::Fail(err);
    // An entry without a local path counts as not filled, so its mark is kept for the next round.
    if (!rel) return false;
    auto path = FullPath(cfg_.Root, *rel);
    if (!path) return base::Fail(path.error());
    auto st = Stat(*path);
    if (!st) return base::Fail(st.error());
    return st->exists;
  };
  p.clearFn = [&](const std::string& id) {
    // Read before the mark goes: a file the stopped run moved is still to be told.
    std::string dst = fileAt(byID[id].Dst);
    base::Error err = cfg_.Index->Update([&](index::Tx& tx) -> base::Error {
      auto r = tx.Exec("DELETE FROM windows_unsent WHERE id = ? AND owner = ?", {id, std::string("sender")});
      return r ? base::Error{} : r.error();
    });
    // Told only after the mark is deleted; if the deletion fails, the mark stays and the next
    // round can tell of the file instead.
    if (!err && !dst.empty()) {
      const auto& m = byID[id];
      tellUnsent(m.Rel, m.Reason, dst, false, false);
    }
    return err;
  };
  auto kept = pruneRecords(ids, p);
  if (logKept) {
    for (const auto& id : kept) {
      log(fmt::format("Отметка «не отправлено» записи {} оставлена: её место ещё не вернулось", id));
    }
  }
  return !kept.empty();
}

}  // namespace velkor::send
