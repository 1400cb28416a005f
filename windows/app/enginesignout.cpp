/*
 * Carries an engine run out of its account in two phases: a network phase that revokes the token
 * while the client still works, and a local phase that moves unsent files away and removes the
 * saved sign-in. watchSignOut takes a request, runs the first phase and cancels the run;
 * signOutLocal then does the second, retrying while files are held open. Both share one
 * engineSignOut, which keeps the token mark, the waiting files, the notes and the asked flag. A
 * record on disk lets startSignOutRecord continue after an interruption.
 */
#include "windows/app/enginesignout.h"

#include <algorithm>
#include <set>

#include "core/api/error.h"
#include "windows/app/backoff.h"
#include "windows/app/exitcode.h"
#include "windows/app/signin.h"
#include "windows/app/winfile.h"
#include "windows/creds/creds.h"
#include "windows/mirror/signout.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::app {

namespace {

using namespace std::chrono_literals;

// An error that carries no api::Error matches no kind, so a purely local failure is neither
// unreachable nor unauthorized here.
bool kindIs(const base::Error& err, api::ErrorKind k) {
  auto* e = base::As<api::Error>(err);
  return e && e->Kind == k;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : "; ") + i;
  return out;
}

}  // namespace

// Both casts truncate: 59.9 s reads as 59 с, and 119 s as 1 мин.
std::string minutesText(std::chrono::nanoseconds d) {
  if (d < 1min) return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " с";
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + " мин";
}

std::unique_ptr<engineSignOut> newEngineSignOut(SignOutHost& s, std::shared_ptr<api::Client> client,
                                                const std::string& login, const std::string& token,
                                                const EngineConfig& c, const std::string& root,
                                                const std::string& rootID) {
  auto es = std::make_unique<engineSignOut>();
  es->fin.cfg = c;
  es->fin.root = root;
  es->fin.id = rootID;
  es->fin.index = c.IndexPath;
  es->fin.unsent = c.UnsentDir;
  // The logger holds s by reference, so a copy of the finisher is tied to the host's lifetime as
  // well.
  es->fin.log = [&s](std::string_view l) { s.log(l); };
  es->fin.byHash = false;
  es->s = &s;
  es->client = std::move(client);
  es->login = login;
  es->token = token;
  // Taken once from the token this run works with; stillOurs later compares whatever is saved
  // against it.
  es->mark = tokenMark(token);
  es->asked = c.SignOutOnly;
  return es;
}

base::Result<std::pair<std::string, std::string>> engineSignOut::credentials() const {
  return loadCredentials(fin.cfg);
}

base::Error engineSignOut::stillOurs() {
  auto saved = credentials();
  if (!saved) {
    // Nothing saved still counts as ours: a resumed sign-out may have deleted the credentials
    // before it was cut short, and it has to get past this check.
    if (base::Is(saved.error(), creds::ErrNotSaved)) return {};
    return base::Errorf("учётные данные не прочитаны: {}", saved.error());
  }
  // The token decides, not the login, so the same user signing in again with a new token also
  // stops this sign-out.
  if (tokenMark(saved->second) != mark) {
    log(errNewSignIn.Message());
    return errNewSignIn;
  }
  return {};
}

// True means the server already refuses the token, false that it was not refused; only an
// unreachable server is a failure. Other errors from the service also give false.
base::Result<bool> engineSignOut::probe(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, 30s);
  auto me = client->Me(c);
  if (me) return false;
  if (kindIs(me.error(), api::KindUnreachable)) {
    log("Сервер не ответил: " + me.error().Message());
    return base::Fail(me.error());
  }
  return kindIs(me.error(), api::KindUnauthorized);
}

// Returns no outcome, so work still queued after 10 s does not stop the sign-out; evacuate reads
// the unsent marks afterwards.
void engineSignOut::drain(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, 10s);
  s->drain(c);
}

base::Error engineSignOut::revoke(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, 30s);
  auto err = client->SignOut(c);
  // An unauthorized answer means the token is already dead, which is the state wanted, so
  // repeating a revoke succeeds.
  if (!err || kindIs(err, api::KindUnauthorized)) {
    log("Токен отозван на сервере");
    return {};
  }
  log("Токен не отозван: " + err.Message());
  // The caller gets this one error whatever the cause was; the real message goes to the log alone.
  return errNoServer;
}

base::Error engineSignOut::record(std::string_view phase, const std::vector<provenFile>& proven) {
  // The fields are filled by position and many are plain strings, so a swapped pair would still
  // compile. waiting is taken as it stands now and must be set before the call.
  SignOutState st{std::string(phase), fin.root, fin.id, fin.index, fin.unsent, login, mark, proven, waiting};
  auto err = writeSignOutState(signOutFile(fin.cfg, kSignOutRecord), st);
  if (err) log("Запись выхода не сохранена: " + err.Message());
  return err;
}

base::Error engineSignOut::deleteCredentials() {
  // The mutex stays held until the return, covering both the check and the deletion. Without it a
  // sign-in saved between the two by another holder of this mutex would be deleted.
  auto held = holdMutex(credsMutex(fin.cfg), 10s);
  if (!held) return base::Errorf("вход сейчас меняется: {}", held.error());
  if (auto err = stillOurs()) return err;
  return fin.cfg.DeleteCredentials ? fin.cfg.DeleteCredentials() : creds::Delete();
}

void engineSignOut::announce(const std::vector<std::string>& moved, const std::vector<std::string>& lost) {
  if (moved.empty()) {
    log("Ничего не переносится в «не отправлено»");
  } else {
    log("В " + fin.unsent + " переносится (" + std::to_string(moved.size()) + "): " + joined(moved));
  }
  if (!lost.empty()) {
    log("Не отправлены переименования и переносы нескачанных файлов (на сервере они прежние): " + joined(lost));
  }
  SignOutList l{fin.unsent, moved, lost, notes};
  if (fin.cfg.Announce) fin.cfg.Announce(l);
  s->signOutSeen(l);
  // The list file is for a command waiting in another process; a request from the window gets its
  // list through signOutSeen.
  if (asked) {
    if (auto err = writeFileAtomic(signOutFile(fin.cfg, kSignOutListFile), listBody(l))) {
      log("Список переносимого не записан: " + err.Message());
    }
  }
}

// Works in two passes over one plan: the first settles and announces what will move, the second
// moves it. A retry reads the marks and plans afresh, so files moved earlier need no bookkeeping
// here.
base::Result<std::vector<provenFile>> engineSignOut::evacuate() {
  auto marks = s->unsentMarks();
  if (!marks) return base::Fail(base::Errorf("отметки «не отправлено» не прочитаны: {}", marks.error()));
  auto [plan, err] = s->mirror().SignOutPlan(base::Context::Background(), hashFile, *marks);
  if (err) return base::Fail(base::Errorf("папка не просмотрена: {}", err));
  std::vector<std::string> moved, lost;
  for (auto& item : plan) {
    // Has to come before the tests below, so that a file the index cannot vouch for is listed as
    // moved and never reaches the proven list.
    if (distrust && item.Action == mirror::SignOutSame) item.Action = mirror::SignOutToUnsent;
    if (item.Action == mirror::SignOutToUnsent) moved.push_back(item.Rel);
    // A queued change with no local bytes to save cannot be carried over, so it is only reported.
    if (item.Action == mirror::SignOutNothing && item.Queued) lost.push_back(item.Rel);
    if (item.Action == mirror::SignOutPartial) {
      log("«" + item.Rel + "» скачан не целиком — его байты на сервере; что от него останется, уйдёт в «не отправлено»");
    }
  }
  announce(moved, lost);
  std::vector<provenFile> proven;
  std::vector<std::string> held;
  for (const auto& item : plan) {
    // A file equal to the server's copy stays where it is; its size, write time and hash go to the
    // record and remainder steps as proof.
    if (item.Action == mirror::SignOutSame) {
      proven.push_back({item.Rel, item.Size, item.Write, item.SHA});
      continue;
    }
    if (item.Action != mirror::SignOutToUnsent) continue;
    auto dst = s->mirror().SignOutMove(item);
    if (!dst) {
      // A file that is not fully downloaded does not block the sign-out, while another move
      // failure puts the file on the held list.
      if (base::Is(dst.error(), mirror::ErrNotWhole)) {
        log("«" + item.Rel + "» скачан не целиком — не перенесён");
      } else {
        log("«" + item.Rel + "» не перенесён в «не отправлено»: " + dst.error().Message());
        held.push_back(item.Rel);
      }
      continue;
    }
    if (!dst->empty()) log("«" + item.Rel + "» перенесён в " + *dst);
  }
  // Reported after the whole plan was tried, so one open file does not keep the others from being
  // moved.
  if (!held.empty()) return base::Fail(HeldOpenError(std::move(held)));
  return proven;
}

void engineSignOut::result(const base::Error& err) {
  s->signOutTold(err);
  // The exchange tests and clears the flag in one step, so one request gets one result file even
  // if result is called again.
  if (asked.exchange(false)) writeResult(err, fin.log, fin.cfg);
}

void writeResult(const base::Error& err, const base::LogFn& log, const EngineConfig& c) {
  if (auto werr = writeFileAtomic(signOutFile(c, kSignOutResult), outcomeLine(err) + "\n")) {
    base::Log(log, "Итог выхода не записан: " + werr.Message());
  }
}

base::Result<SignOutStart> startSignOutRecord(bool noCredentials, const std::string& token, const base::LogFn& log,
                                              const EngineConfig& c) {
  std::string path = signOutFile(c, kSignOutRecord);
  auto rec = readSignOutState(path);
  if (!rec) {
    if (c.SignOutOnly) return base::Fail(base::Errorf("{} — выход не выполнен, запись оставлена", rec.error()));
    base::Log(log, rec.error().Message() + " — оставлена как есть");
    return SignOutStart{};
  }
  if (!*rec) return SignOutStart{};
  const SignOutState& r = **rec;
  // A committed sign-out has only its finishing left, so the saved token is not consulted.
  if (r.phase == kPhaseCommitted) {
    base::Log(log, "Завершаю прерванный выход");
    auto fin = finisherOf(r, c, log);
    if (!fin) return base::Fail(base::Errorf("прерванный выход не завершён: {}", fin.error()));
    if (auto err = finishSignOut(*fin, r.proven)) {
      return base::Fail(base::Errorf("прерванный выход не завершён: {}", err));
    }
    base::Log(log, "Выход выполнен");
    return SignOutStart{false, true, r};
  }
  // With credentials saved, the record resumes only if its mark fits their token: a record made
  // for "t" resumes with "t" and is dropped with "new". A record without a mark resumes only when
  // nothing is saved.
  if (noCredentials || (!r.token.empty() && r.token == tokenMark(token))) {
    // The record's paths steer moves and deletions: the same check as before
    // finishing, on this road too, and the run goes on with the checked paths.
    auto fin = finisherOf(r, c, log);
    if (!fin) return base::Fail(base::Errorf("прерванный выход не завершён: {}", fin.error()));
    base::Log(log, "Выход был прерван после отзыва токена — довожу его");
    SignOutState checked = r;
    checked.root = fin->root;
    checked.index = fin->index;
    checked.unsent = fin->unsent;
    return SignOutStart{true, false, std::move(checked)};
  }
  base::Log(log, "Прерванный выход другого входа отброшен: сохранён новый вход");
  // A record that cannot be removed fails the start, because the next start would find it again.
  if (auto err = removeFile(path)) return base::Fail(err);
  return SignOutStart{};
}

// A delay of 5 s becomes ten slices, so a stop is noticed within about half a second. A delay of
// zero returns true without looking at the stop file.
bool pauseOrStop(const base::Context& ctx, SignOutHost& s, std::chrono::nanoseconds delay) {
  std::string stop = s.stopFile();
  while (delay > std::chrono::nanoseconds(0)) {
    auto slice = std::min<std::chrono::nanoseconds>(delay, 500ms);
    if (ctx.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(slice))) return false;
    delay -= slice;
    if (!stop.empty()) {
      auto there = readWhole(stop);
      // An empty stop file counts as present, and one that cannot be read also stops the wait.
      if (!there || *there) return false;
    }
  }
  return true;
}

std::pair<bool, base::Error> signOutLocal(const base::Context& ctx, SignOutHost& s, engineSignOut& es,
                                          bool signOutOnly) {
  // Lives across the retries, so a file that stays open gives one notice and one opened later
  // still gets its own.
  std::set<std::string> named;
  bool told = false;
  std::chrono::nanoseconds delay{0};
  for (;;) {
    auto err = runSignOutLocal(es);
    if (!err) {
      es.result({});
      return {true, {}};
    }
    // Points into err, so err must not be reassigned while the file list is still needed below.
    auto* held = base::As<heldOpenError>(err);
    if (held) {
      es.waiting = held->files;
      // Keeps the phase at revoked with nothing proven, so the next start resumes the local phase.
      // A failed write is logged by record itself and does not end the wait.
      es.record(kPhaseRevoked, {});
    }
    if (signOutOnly || !held) {
      if (held) err = base::Errorf("{} — закройте файл и повторите выход", err);
      es.result(err);
      return {false, err};
    }
    if (!told) {
      told = true;
      // Also answers a waiting command and clears asked, so the success that comes later reaches
      // the shell but writes no second result file.
      es.result(base::Errorf("{} — закройте файл, и выход закончится сам", err));
    }
    for (const auto& f : held->files) {
      if (named.insert(f).second) {
        s.notice("Выход не закончен", "«" + f + "» открыт в программе — закройте файл, и выход закончится сам");
      }
    }
    // The run length is passed as zero, so the delay does not start over: the first wait is 5 s,
    // and 80 s is followed by 120 s.
    delay = kOpenFilesBackoff.Next(delay, std::chrono::nanoseconds(0));
    s.log("Выход ждёт закрытия файлов; новая попытка через " + minutesText(delay));
    if (!pauseOrStop(ctx, s, delay)) {
      s.log("Выход остановлен до закрытия файлов; следующий запуск его доведёт");
      return {false, {}};
    }
  }
}

void watchSignOut(const base::Context& ctx, SignOutHost& s, const Handle* event, engineSignOut& es,
                  const std::function<void()>& cancel) {
  // Asleep until a request or the run's end; the window's request goes before
  // the event's when both came.
  std::vector<winapi::HANDLE> waits;
  winapi::HANDLE window = s.windowAsk();
  if (window) waits.push_back(window);
  if (event) waits.push_back(event->get());
  while (!ctx.Done()) {
    auto r = waitAny(ctx, waits);
    if (!r) {
      s.log("Ожидание запроса выхода: " + r.error().Message());
      return;
    }
    // The wait ended without a signalled handle; the loop condition decides whether the run is
    // over.
    if (!*r) continue;
    winapi::HANDLE got = waits[**r];
    if (got == window) {
      s.log("Получен запрос выхода из окна");
    } else {
      s.log("Получен запрос выхода");
      // Set before the network phase, so that a refusal also reaches the command that asked.
      es.asked = true;
    }
    s.setSignOutBusy(true);
    auto err = runSignOutNetwork(ctx, es);
    if (ctx.Done()) return;
    auto [go, warning] = afterNetwork(err);
    if (go) {
      if (!warning.empty()) {
        s.log("Выход: " + warning);
        // Kept for announce, which hands the notes to the user with the list of files.
        es.notes.push_back(warning);
      }
      // The flag goes up before the cancel, so a run that wakes from it already knows a sign-out
      // follows. Busy stays set on this path.
      s.setSigningOut();
      cancel();
      return;
    }
    s.log("Выход не выполнен: " + err.Message() + "; работа клиента продолжается");
    // Cleared before the outcome is told, so whoever hears of the refusal finds the flag down; the
    // loop then waits for another request.
    s.setSignOutBusy(false);
    es.result(err);
  }
}

// Success is not reported through result here, since the local phase still has to run and gives
// the final outcome.
base::Error signOutOnlyNetwork(const base::Context& ctx, engineSignOut& es, bool uninstalling) {
  base::Error net;
  if (uninstalling) {
    auto note = runUninstallNetwork(ctx, es);
    if (!note) {
      net = note.error();
    } else if (!note->empty()) {
      es.s->log("Выход: " + *note);
      es.notes.push_back(*note);
    }
  } else {
    net = runSignOutNetwork(ctx, es);
  }
  auto [go, warning] = afterNetwork(net);
  if (!go) {
    es.result(net);
    return net;
  }
  if (!warning.empty()) {
    es.s->log("Выход: " + warning);
    es.notes.push_back(warning);
  }
  return {};
}

base::Result<bool> foreignIndex(index::Index& idx, const std::string& login) {
  auto recorded = idx.State("windows_login");
  if (!recorded) return base::Fail(base::Errorf("указатель: {}", recorded.error()));
  auto stale = idx.State("windows_account_stale");
  if (!stale) return base::Fail(base::Errorf("указатель: {}", stale.error()));
  // An index with no login recorded is not foreign. With "Ivan" recorded, " ivan " is the same
  // account and "petr" is not; a non-empty stale mark makes the index foreign for either.
  return (!recorded->empty() && !sameLogin(*recorded, login)) || !stale->empty();
}

bool registeredAt(const std::string& id, const std::string& root) {
  auto ids = syncroot::Current();
  // A failure to list the roots, or to find the path below, counts as not registered.
  if (!ids || std::find(ids->begin(), ids->end(), id) == ids->end()) return false;
  auto at = syncroot::PathOf(id);
  return at && samePlace(*at, root);
}

}  // namespace velkor::app
