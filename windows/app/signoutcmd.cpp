#include "windows/app/signoutcmd.h"

#include <ostream>
#include <thread>

#include "base/utf16.h"
#include "core/api/client.h"
#include "platform/winapi/kernel.h"
#include "core/api/error.h"
#include "windows/app/exitcode.h"
#include "windows/app/finish.h"
#include "windows/app/objects.h"
#include "windows/app/signin.h"
#include "windows/app/winfile.h"
#include "windows/creds/creds.h"

namespace velkor::app {

namespace {

using namespace std::chrono_literals;

bool kindIs(const base::Error& err, api::ErrorKind k) {
  auto* e = base::As<api::Error>(err);
  return e && e->Kind == k;
}

// Waits d unless ctx ends first; false when it ended.
bool pause(const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.Wait(d); }

// The steps of a sign-out that has no engine work to stop and no local files
// to move (see SignOutOnlyRun).
class plainSignOut : public signOutSteps {
 public:
  EngineConfig cfg;
  finisher fin;
  std::shared_ptr<api::Client> client;
  std::string login;
  std::string mark;
  std::vector<std::string> notes;
  bool asked = true;

  void log(const std::string& line) { base::Log(cfg.Log, line); }

  base::Result<bool> probe(const base::Context& ctx) override {
    auto [c, cancel] = base::WithTimeout(ctx, 30s);
    auto me = client->Me(c);
    if (me) return false;
    if (kindIs(me.error(), api::KindUnreachable)) {
      log("Сервер не ответил: " + me.error().Message());
      return base::Fail(me.error());
    }
    return kindIs(me.error(), api::KindUnauthorized);
  }
  void drain(const base::Context&) override {}  // no queue without the engine run
  base::Error revoke(const base::Context& ctx) override {
    auto [c, cancel] = base::WithTimeout(ctx, 30s);
    auto err = client->SignOut(c);
    if (!err || kindIs(err, api::KindUnauthorized)) {
      log("Токен отозван на сервере");
      return {};
    }
    log("Токен не отозван: " + err.Message());
    return errNoServer;
  }
  void quiesce() override {}
  void release() override {}
  base::Result<std::vector<provenFile>> evacuate() override {
    log("Ничего не переносится в «не отправлено»");
    SignOutList l{cfg.UnsentDir, {}, {}, notes};
    if (cfg.Announce) cfg.Announce(l);
    if (asked) {
      if (auto err = writeFileAtomic(signOutFile(cfg, kSignOutListFile), listBody(l))) {
        log("Список переносимого не записан: " + err.Message());
      }
    }
    return std::vector<provenFile>{};
  }
  base::Error record(std::string_view phase, const std::vector<provenFile>& proven) override {
    SignOutState s{std::string(phase), fin.root, fin.id, fin.index, fin.unsent, login, mark, proven, {}};
    auto err = writeSignOutState(signOutFile(cfg, kSignOutRecord), s);
    if (err) log("Запись выхода не сохранена: " + err.Message());
    return err;
  }
  base::Error stillOurs() override {
    auto saved = loadCredentials(cfg);
    if (!saved) {
      if (base::Is(saved.error(), creds::ErrNotSaved)) return {};
      return base::Errorf("учётные данные не прочитаны: {}", saved.error());
    }
    if (tokenMark(saved->second) != mark) {
      log(errNewSignIn.Message());
      return errNewSignIn;
    }
    return {};
  }
  base::Error deleteCredentials() override {
    auto held = holdMutex(credsMutex(cfg), 10s);
    if (!held) return base::Errorf("вход сейчас меняется: {}", held.error());
    if (auto err = stillOurs()) return err;
    return cfg.DeleteCredentials ? cfg.DeleteCredentials() : creds::Delete();
  }
  base::Error unregister() override { return fin.unregister(); }
  base::Error deleteIndex() override { return fin.deleteIndex(); }
  base::Error remainder(const std::vector<provenFile>& proven) override { return fin.remainder(proven); }
  base::Error forget() override { return fin.forget(); }
};

// Local work only the engine run can sort out: an index, or a file in the folder.
base::Error localWork(const std::string& root, const std::string& index) {
  auto left = firstFileUnder(root);
  bool work = !left || !left->empty();
  if (auto w = base::ToUTF16Path(index); !w || winapi::GetFileAttributesW(w->c_str()) != winapi::INVALID_FILE_ATTRIBUTES) {
    work = true;
  }
  if (!work) return {};
  return base::Error::New(
      "в папке синхронизации есть то, что разбирает работа клиента, а её в этой сборке ещё нет — выход не выполнен, "
      "ничего не изменено");
}

}  // namespace

void writeResult(const base::Error& err, const base::LogFn& log, const EngineConfig& c) {
  if (auto werr = writeFileAtomic(signOutFile(c, kSignOutResult), outcomeLine(err) + "\n")) {
    base::Log(log, "Итог выхода не записан: " + werr.Message());
  }
}

base::Error SignOutOnlyRun(const base::Context& ctx, EngineConfig c) {
  auto mu = takeMutex(c.Mutex);
  if (!mu) return mu.error();
  auto fail = [&](base::Error err) {
    writeResult(err, c.Log, c);
    return err;
  };
  auto saved = loadCredentials(c);
  bool none = !saved && base::Is(saved.error(), creds::ErrNotSaved);
  if (!saved && !none) return fail(base::Errorf("учётные данные: {}", saved.error()));

  std::string path = signOutFile(c, kSignOutRecord);
  auto rec = readSignOutState(path);
  if (!rec) return fail(base::Errorf("{} — выход не выполнен, запись оставлена", rec.error()));
  bool resume = false;
  if (*rec) {
    const SignOutState& r = **rec;
    if (r.phase == kPhaseCommitted) {
      base::Log(c.Log, "Завершаю прерванный выход");
      auto fin = finisherOf(r, c, c.Log);
      if (!fin) return fail(base::Errorf("прерванный выход не завершён: {}", fin.error()));
      if (auto err = finishSignOut(*fin, r.proven)) return fail(base::Errorf("прерванный выход не завершён: {}", err));
      base::Log(c.Log, "Выход выполнен");
      writeResult({}, c.Log, c);
      return {};
    }
    if (none || (!r.token.empty() && r.token == tokenMark(saved->second))) {
      base::Log(c.Log, "Выход был прерван после отзыва токена — довожу его");
      resume = true;
    } else {
      base::Log(c.Log, "Прерванный выход другого входа отброшен: сохранён новый вход");
      if (auto err = removeFile(path)) return fail(err);
    }
  }
  if (none && !resume) return errNotSignedIn;

  plainSignOut s;
  s.cfg = c;
  s.login = saved ? saved->first : (*rec)->login;
  std::string token = saved ? saved->second : std::string();
  s.mark = resume && none ? (*rec)->token : tokenMark(token);
  if (resume) {
    auto fin = finisherOf(**rec, c, c.Log);
    if (!fin) return fail(fin.error());
    s.fin = *fin;
    s.fin.byHash = false;
  } else {
    auto id = syncRootIDFor(c, s.login);
    if (!id) return fail(id.error());
    s.fin.cfg = c;
    s.fin.root = c.Root;
    s.fin.id = *id;
    s.fin.index = c.IndexPath;
    s.fin.unsent = c.UnsentDir;
    s.fin.log = c.Log;
  }
  if (auto err = localWork(s.fin.root, s.fin.index)) return fail(err);
  s.client = api::NewClient(c.Nodes, token, c.HTTP ? c.HTTP : api::NewHTTPClient());
  base::Log(c.Log, "Выход: папка " + s.fin.root + ", вход " + s.login);

  if (!resume) {
    base::Error net;
    if (c.Uninstalling) {
      auto note = runUninstallNetwork(ctx, s);
      if (!note) {
        net = note.error();
      } else if (!note->empty()) {
        base::Log(c.Log, "Выход: " + *note);
        s.notes.push_back(*note);
      }
    } else {
      net = runSignOutNetwork(ctx, s);
    }
    auto [go, warning] = afterNetwork(net);
    if (!go) return fail(net);
    if (!warning.empty()) {
      base::Log(c.Log, "Выход: " + warning);
      s.notes.push_back(warning);
    }
  }
  if (auto err = runSignOutLocal(s)) return fail(err);
  base::Log(c.Log, "Выход выполнен");
  writeResult({}, c.Log, c);
  return {};
}

void printList(std::ostream& out, const SignOutList& l) {
  if (l.Moved.empty()) {
    out << "Неотправленного нет: в «не отправлено» ничего не переносится.\n";
  } else {
    out << "Не отправлено — переносится в " << l.Dir << ":\n";
    for (const auto& p : l.Moved) out << "  " << p << "\n";
  }
  if (!l.Lost.empty()) {
    out << "Не отправлены переименования и переносы нескачанных файлов (на сервере они остаются прежними):\n";
    for (const auto& p : l.Lost) out << "  " << p << "\n";
  }
  for (const auto& n : l.Notes) out << n << "\n";
  out.flush();
}

base::Error waitEngine(const base::Context& ctx, std::ostream& out, const EngineConfig& c) {
  bool shown = false;
  for (;;) {
    if (!shown) {
      if (auto list = readWhole(signOutFile(c, kSignOutListFile)); list && *list) {
        printList(out, parseList(**list));
        shown = true;
      }
    }
    auto result = readWhole(signOutFile(c, kSignOutResult));
    if (result && *result) {
      auto o = parseResult(**result);
      if (o.done) {
        out << "Вы вышли.\n";
        out.flush();
        return {};
      }
      if (o.refused) return base::Error::New(o.text);
      return base::Error::New("выход не закончен: " + o.text);
    }
    auto mu = takeMutex(c.Mutex);
    if (!mu) {
      if (!pause(ctx, 300ms)) {
        return base::Error::New("выход ещё идёт в работе клиента — повторите выход позже, чтобы узнать итог");
      }
      continue;
    }
    mu->Close();
    auto again = readWhole(signOutFile(c, kSignOutResult));
    if (!again || !*again) {
      return base::Error::New("работа клиента завершилась, не сообщив итог выхода — повторите выход");
    }
  }
}

base::Error SignOutCommand(const base::Context& ctx, std::ostream& out, EngineConfig c, RunEngineFn runEngine) {
  auto cli = takeMutex(cliMutex(c));
  if (!cli) {
    if (base::Is(cli.error(), errAlreadyRunning)) {
      return base::Error::New("Выход уже выполняется в другом окне — дождитесь его итога");
    }
    return cli.error();
  }
  auto clean = [&c] {
    removeFile(signOutFile(c, kSignOutResult));
    removeFile(signOutFile(c, kSignOutListFile));
  };
  clean();
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{clean};
  c.SignOutOnly = true;
  c.NoShell = true;
  c.Announce = [&out, announce = c.Announce](const SignOutList& l) {
    printList(out, l);
    if (announce) announce(l);
  };
  for (;;) {
    auto err = runEngine(ctx, c);
    if (!err) {
      out << "Вы вышли.\n";
      out.flush();
      return {};
    }
    if (base::Is(err, errNotSignedIn)) {
      out << "Вход не выполнен — выходить не из чего.\n";
      out.flush();
      return {};
    }
    if (!base::Is(err, errAlreadyRunning)) return err;
    if (auto rec = readSignOutState(signOutFile(c, kSignOutRecord)); rec && *rec) {
      return base::Error::New(signOutPending(**rec));
    }
    auto saved = loadCredentials(c);
    if (!saved && base::Is(saved.error(), creds::ErrNotSaved)) {
      out << "Вход не выполнен — выходить не из чего.\n";
      out.flush();
      return {};
    }
    auto asked = askEngine(c.SignOutEvent, "событие выхода");
    if (!asked) return asked.error();
    if (*asked) return waitEngine(ctx, out, c);
    if (!pause(ctx, 300ms)) return base::Error::New("работа клиента не ответила на запрос выхода");
  }
}

}  // namespace velkor::app
