/*
 * Carries out a sign-out asked for from outside a running engine. The command first tries the
 * engine run in its own process; if another engine holds the logon, it signals that engine and
 * polls the data folder for the list and result files. Both ways show the unsent files through the
 * same printing function. The command's own mutex keeps two commands from deleting or reading each
 * other's result files.
 */
#include "windows/app/signoutcmd.h"

#include <ostream>
#include <thread>

#include "windows/app/enginesignout.h"
#include "windows/app/exitcode.h"
#include "windows/app/objects.h"
#include "windows/app/signin.h"
#include "windows/app/winfile.h"
#include "windows/creds/creds.h"

namespace velkor::app {

namespace {

using namespace std::chrono_literals;

// Waits d unless ctx ends first; false when it ended.
bool pause(const base::Context& ctx, std::chrono::milliseconds d) { return !ctx.Wait(d); }

}  // namespace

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

// Each pass looks for the list, then for the result, and only then asks whether the engine is
// still there. The list is printed once.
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
    // The engine's mutex serves as a sign of life: failing to take it is read as an engine still
    // at work, so the wait goes on until ctx ends.
    auto mu = takeMutex(c.Mutex);
    if (!mu) {
      if (!pause(ctx, 300ms)) {
        return base::Error::New("выход ещё идёт в работе клиента — повторите выход позже, чтобы узнать итог");
      }
      continue;
    }
    // Given back at once, so that this check does not itself pass for a running engine.
    mu->Close();
    // The engine may have written its result after the first read and then exited. A second read
    // settles that: if the result is there, the next pass parses it.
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
  // A result left by an earlier run would otherwise be taken for the answer to this request.
  clean();
  // Runs on every return. It is declared after cli and so destroyed before it, which means the
  // files are removed while the command's mutex is still held.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{clean};
  c.SignOutOnly = true;
  c.NoShell = true;
  // The caller's callback is copied into the lambda before the assignment replaces it, so the
  // inner call reaches the caller and not this lambda again.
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
    // Only a running engine leads on to the signalling below.
    if (!base::Is(err, errAlreadyRunning)) return err;
    // An existing record means that engine is already signing out, so a second request is refused
    // with the files it waits for.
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
    // The request was not taken up; the next round starts with runEngine again, which can do the
    // work itself if the other engine has gone.
    if (!pause(ctx, 300ms)) return base::Error::New("работа клиента не ответила на запрос выхода");
  }
}

}  // namespace velkor::app
