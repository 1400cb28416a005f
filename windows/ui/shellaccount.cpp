// The shell's account windows: the sign-in window and the wait of a process in
// which nobody is signed in (with its own update runner), and the sign-out
// question with the progress the run reports back.
#include <fmt/format.h>

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf16.h"
#include "core/api/nodes.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "windows/ui/files.h"
#include "windows/ui/pages.h"
#include "windows/ui/shell.h"
#include "windows/ui/toast.h"
#include "windows/ui/window.h"
#include "windows/update/runner.h"

namespace velkor::ui {

using namespace winapi;

namespace {

// An argument that is absent or not a string reads as empty, so a malformed call from the page
// cannot make get() throw.
std::string textArg(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) return {};
  return args[i].get<std::string>();
}

// The window a binding belongs to, known only once the opener has the host's
// answer, which may come after the page's first call.
class ownWindow {
 public:
  // The opener calls this after Registry->Open returns. All waiters are woken because several
  // spawned calls can be blocked in get() at once.
  void set(const std::shared_ptr<Window>& w) {
    std::lock_guard lk(mu_);
    w_ = w;
    // Kept apart from w_ because an expired w_ cannot tell "no answer yet" from "the window is
    // already gone"; get() has to wait in the first case and return null in the second.
    known_ = true;
    cv_.notify_all();
  }
  // Waits (off the window's thread) until the opener knows the window, or ctx ends.
  std::shared_ptr<Window> get(const base::Context& ctx) {
    // The end of ctx does not notify cv_, so the wait runs in 50 ms slices and looks at ctx
    // between them. If ctx ends first, w_ is still empty and the caller gets null, which is why
    // the callers test the pointer before using it.
    std::unique_lock lk(mu_);
    while (!known_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(50));
    return w_.lock();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool known_ = false;
  // Weak, because the window's own bindings capture this object and a strong pointer here could
  // keep the window alive through them.
  std::weak_ptr<Window> w_;
};

// A folder counts as existing too, and a path that cannot be converted to UTF-16 counts as absent.
bool fileExists(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  return w && GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

base::Error Shell::writeWhole(const std::string& path, std::string_view bytes) {
  if (cfg_.Account.WriteAtomic) return cfg_.Account.WriteAtomic(path, bytes);
  return writeFile(path, bytes);
}

// The callback returns an error, so an empty result means the credentials can be read. Without a
// callback this is false, and then waitLoop does not end with SignedIn whatever wakes it.
bool Shell::credentialsLoad() { return cfg_.Account.CredentialsLoad && !cfg_.Account.CredentialsLoad(); }

// ---- The sign-in window ----

void Shell::openSignInWindow(bool activate, const std::string& login, const std::string& note) {
  if (!cfg_.Registry || ctx_.Done()) return;
  // Created before the window because the bindings have to be passed to Open, while the window
  // they act on is known only from its result. set() below closes that gap.
  auto self = std::make_shared<ownWindow>();
  Bindings b{
      {"signIn",
       [this, self](const nlohmann::json& args) -> base::Result<nlohmann::json> {
         std::string login = textArg(args, 0), password = textArg(args, 1);
         // Handed to another thread for two reasons: get() may have to wait for the opener, and
         // the sign-in itself may last up to kSignInLimit. The page gets its result later through
         // signInDone.
         spawn([this, self, login, password] { submitSignIn(self->get(ctx_), login, password); });
         return nlohmann::json();
       }},
      {"openSite",
       [this](const nlohmann::json&) -> base::Result<nlohmann::json> {
         spawn([this] { openSite(); });
         return nlohmann::json();
       }},
  };
  auto opened = cfg_.Registry->Open("signin", Page(SignInHTML), b, Options{"Вход — Velkor", 460, 620, activate});
  if (!opened) {
    base::Log(log_, "Окно входа не открылось: " + opened.error().Message());
    return;
  }
  auto w = *opened;
  self->set(w);
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // Open can hand back the window already recorded. Comparing the pointers under the lock tells
    // a new window, whose page still needs setUp, from one that was only asked for again.
    fresh = signInWin_ != w;
    signInWin_ = w;
    // Stamped on a repeated request as well, so signedOutIdle counts from the latest time the
    // window was asked for, not from its creation.
    signInAt_ = clock_.Now();
  }
  // A window that is already set up is left as it is when there is no login or note to show.
  if (fresh || !login.empty() || !note.empty()) {
    w->Call("setUp", {SignInSetUp(login, note, cfg_.Version)});
  }
}

void Shell::submitSignIn(const std::shared_ptr<Window>& window, const std::string& login,
                         const std::string& password) {
  // While this counter is above zero signedOutIdle reports busy. It is a count and not a flag
  // because two submissions can overlap, and the guard lowers it on the failure return as well as
  // at the end.
  ++signingIn_;
  struct lower {
    std::atomic<int>& n;
    ~lower() { --n; }
  } guard{signingIn_};
  // Derived from ctx_, so the attempt ends at the time limit or when the shell closes, whichever
  // comes first.
  auto [ctx, cancel] = base::WithTimeout(ctx_, kSignInLimit);
  logWriter out(log_);
  base::Result<std::string> got =
      cfg_.Account.SignIn ? cfg_.Account.SignIn(ctx, login, password, out)
                          : base::Result<std::string>(base::Fail(base::Error::New("вход недоступен")));
  cancel();
  if (!got) {
    base::Log(log_, "Вход в окне не выполнен: " + got.error().Message());
    if (window) window->Call("signInDone", {signInWords(got.error())});
    return;
  }
  base::Log(log_, "Вход выполнен в окне: " + *got);
  // The mark must be on disk before signedIn_ is signalled below: the signal can end the wait, and
  // the next Attach looks for this file to decide whether to open the status window. A failed
  // write is only logged, as the sign-in itself has succeeded.
  if (auto err = writeWhole(dataFile("sign-in.window"), "")) {
    base::Log(log_, "Отметка входа в окне не записана: " + err.Message());
  }
  if (window) {
    // An empty string tells the page of success; the failure branch sends the words for the error
    // instead.
    window->Call("signInDone", {""});
    window->Close();
  }
  // Wakes waitLoop when nobody is signed in. In a process that already has a run, the run is told
  // through CheckNewSignIn below.
  signedIn_.TrySend(true);
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    run = run_;
  }
  if (run) run->CheckNewSignIn("вход в окне");
}

// Gives the update runner {busy, since}. A sign-in under way is busy; a live window gives its last
// opening time, so one asked for at 12:00 yields {false, 12:00}; with no live window the time is
// zero. The window and its time are copied under one lock so that they belong together.
std::pair<bool, base::Time> Shell::signedOutIdle() {
  std::shared_ptr<Window> w;
  base::Time at;
  {
    std::lock_guard lk(mu_);
    w = signInWin_;
    at = signInAt_;
  }
  if (signingIn_.load() > 0) return {true, base::Time{}};
  if (w && w->Alive()) return {false, at};
  return {false, base::Time{}};
}

// ---- The signed-out wait ----

SignedOutEnd Shell::WaitSignedOut(const base::Context& ctx, void* newSignIn) {
  base::Log(log_, "Вход не выполнен: значок у часов и окно входа ждут входа");
  auto [installed, stop] = startSignedOutUpdate(ctx);
  SignedOutEnd end = waitLoop(ctx, newSignIn, installed);
  // The runner is stopped before the flag is read again. An install that succeeded while waitLoop
  // was already returning, for example with Stopped, is thereby still reported as Updating.
  stop();
  if (installed && installed->load()) return {SignedOutEnd::Updating, {}};
  return end;
}

SignedOutEnd Shell::waitLoop(const base::Context& ctx, void* newSignIn,
                             const std::shared_ptr<std::atomic<bool>>& installed) {
  (void)removeFile(dataFile("sign-in.window"));
  // The note of a finished sign-out has to be read before the window opens, since it decides two
  // things: the text shown, and whether the window comes to the front even on a quiet start.
  std::string note = takeNote();
  openSignInWindow(!note.empty() || !cfg_.QuietStart, "", note);
  for (;;) {
    // A zero timeout only polls the event, so a sign-in saved elsewhere is noticed at the start of
    // a pass, up to one WaitPass after it is signalled. The signal alone is not enough: the
    // credentials must also load.
    if (newSignIn && WaitForSingleObject(newSignIn, 0) == WAIT_OBJECT_0 && credentialsLoad()) {
      base::Log(log_, "Сохранён вход — работа клиента перезапускается с ним");
      return {SignedOutEnd::SignedIn, {}};
    }
    // A pass ends on a message in signedIn_ or after WaitPass. The timeout is what gets the tray
    // failure, the stop file and the newSignIn event looked at again, as none of them sends a
    // message here.
    auto [pass, cancel] = base::WithTimeout(ctx, cfg_.WaitPass);
    auto woken = signedIn_.Recv(pass);
    cancel();
    if (ctx.Done()) return {SignedOutEnd::Stopped, {}};
    if (installed && installed->load()) {
      base::Log(log_, "Ставится обновление — ожидание входа завершается");
      return {SignedOutEnd::Updating, {}};
    }
    // The value matters: submitSignIn sends true, while the install hook sends false just to cut
    // the pass short. After a false, or a true whose credentials do not load, the loop goes on to
    // the checks below.
    if (woken && *woken && credentialsLoad()) {
      base::Log(log_, "Вход выполнен — работа клиента перезапускается с ним");
      return {SignedOutEnd::SignedIn, {}};
    }
    if (auto err = trayFailure()) {
      base::Log(log_, err.Message());
      return {SignedOutEnd::Failed, err};
    }
    // The file is removed once seen, so that the next process does not find it and stop at once.
    if (!cfg_.StopFile.empty() && fileExists(cfg_.StopFile)) {
      base::Log(log_, "Получен сигнал остановки");
      (void)removeFile(cfg_.StopFile);
      return {SignedOutEnd::Stopped, {}};
    }
  }
}

std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> Shell::startSignedOutUpdate(
    const base::Context& ctx) {
  // With no update configured the flag is null and the stop function does nothing. WaitSignedOut
  // and waitLoop therefore test the pointer before loading the flag.
  if (!cfg_.Update || !cfg_.Update->Install) return {nullptr, [] {}};
  LineLimit limit = cfg_.NewLimit ? cfg_.NewLimit() : LineLimit{};
  if (auto err = RegisterAUMID()) base::Log(log_, "Уведомления без входа: " + err.Message());
  std::shared_ptr<Toaster> toaster = NewToaster(toastFailed(limit, log_));
  auto notice = newNotice(limit, log_, [toaster](const std::string& t, const std::string& b) { toaster->Show(t, b); });
  auto installed = std::make_shared<std::atomic<bool>>(false);

  // The settings are copied and then adapted, so the hooks replaced below do not touch
  // cfg_.Update. The hooks for Idle and Install capture this, which WaitSignedOut covers by
  // stopping the runner before it returns.
  update::Config u = *cfg_.Update;
  u.Nodes = [nodes = cfg_.Nodes] { return nodes ? update::nodesFirst(nodes.get()) : std::vector<std::string>{}; };
  u.Idle = [this] {
    auto [busy, since] = signedOutIdle();
    return update::Idleness{busy, since};
  };
  u.Press = nullptr;
  u.Offer = [log = log_](const update::Offer& o) {
    if (!o.Line.empty()) base::Log(log, "Обновление без входа: " + o.Line);
  };
  u.Tell = [notice](std::string_view title, std::string_view text) { (*notice)(std::string(title), std::string(text)); };
  u.Log = log_;
  u.Install = [install = cfg_.Update->Install, log = log_, installed, this](const std::string& program) {
    auto err = install(program);
    if (!err) {
      base::Log(log, "Обновление: новая программа запущена, ожидание входа завершается");
      // The flag is raised before the message goes out, so the woken loop already sees it.
      // exchange returns the old value, so a second successful install sends nothing more.
      if (!installed->exchange(true)) signedIn_.TrySend(false);  // wakes the wait
    }
    return err;
  };
  auto stopRunner = update::Run(ctx, std::move(u));
  return {installed, [stopRunner, toaster, log = log_] {
            // The runner stops first because its Tell hook still feeds the toaster; closing the
            // toaster earlier would leave it notices to show after its end.
            stopRunner();
            auto [ended, dropped] = toaster->Close();
            if (dropped > 0) base::Log(log, fmt::format("Уведомления: при остановке отброшено {} из очереди", dropped));
            if (!ended) {
              base::Log(log, "Уведомления: поток не закончился за " + base::FormatDuration(Toaster::kCloseWait));
            }
          }};
}

// ---- The sign-out window ----

void Shell::openSignOut() {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    run = run_;
  }
  if (!run || !cfg_.Registry || ctx_.Done()) return;
  std::vector<UnsentItem> rows;
  // The question lists what has not been sent. A failed read of the queue or of the marks is
  // logged and leaves that part empty, and the window still opens.
  if (run->HasReader()) {
    std::vector<Waiting> queued;
    std::vector<Mark> marks;
    if (auto q = run->Queued()) {
      queued = std::move(*q);
    } else {
      base::Log(log_, "Очередь для вопроса о выходе не прочитана: " + q.error().Message());
    }
    if (auto m = run->Unsents()) {
      marks = std::move(*m);
    } else {
      base::Log(log_, "Отметки «не отправлено» для вопроса о выходе не прочитаны: " + m.error().Message());
    }
    rows = unsentItems(queued, marks);
  }
  auto self = std::make_shared<ownWindow>();
  Bindings b{
      {"confirmSignOut",
       [this](const nlohmann::json&) -> base::Result<nlohmann::json> {
         spawn([this] { confirmSignOut(); });
         return nlohmann::json();
       }},
      {"cancelSignOut",
       [this, self](const nlohmann::json&) -> base::Result<nlohmann::json> {
         spawn([this, self] {
           if (auto w = self->get(ctx_)) w->Close();
         });
         return nlohmann::json();
       }},
  };
  auto opened = cfg_.Registry->Open("signout", Page(SignOutHTML), b, Options{"Выход — Velkor", 520, 480, true});
  if (!opened) {
    base::Log(log_, "Окно выхода не открылось: " + opened.error().Message());
    return;
  }
  auto w = *opened;
  self->set(w);
  bool fresh, asked;
  std::string moving, waiting;
  std::vector<std::string> movingList;
  {
    std::lock_guard lk(mu_);
    // A window that was already open keeps its page. A new one gets setUp and then a replay of the
    // stored progress, so closing and reopening it during a sign-out shows the same state.
    fresh = signOutWin_ != w;
    signOutWin_ = w;
    asked = asked_;
    moving = movingText_;
    movingList = movingList_;
    waiting = waitingText_;
  }
  if (!fresh) return;
  w->Call("setUp", {ToJSON(SignOutPage(rows))});
  if (!asked) return;
  w->Call("going", {"Выходим…"});
  if (!moving.empty()) w->Call("moving", {moving, nlohmann::json(movingList)});
  if (!waiting.empty()) w->Call("waiting", {waiting});
}

void Shell::confirmSignOut() {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    run = run_;
    // Clearing the texts along with this flag keeps a window opened later from replaying the
    // progress of an earlier attempt.
    asked_ = run != nullptr;
    movingText_.clear();
    movingList_.clear();
    waitingText_.clear();
  }
  if (!run) return;
  base::Log(log_, "Выход запрошен в окне");
  run->AskSignOut();
}

std::shared_ptr<Window> Shell::signOutWindow() {
  std::lock_guard lk(mu_);
  return signOutWin_;
}

void Shell::announced(const SignOutList& list) {
  std::string text = MovingText(list);
  {
    std::lock_guard lk(mu_);
    // Stored before the window is called: a window opened in between picks the text up from these
    // fields, and told() later writes the same list to disk.
    list_ = list;
    movingText_ = text;
    movingList_ = list.Moved;
  }
  if (auto w = signOutWindow()) w->Call("moving", {text, nlohmann::json(list.Moved)});
}

// Sorts the outcome four ways: no error means signed out; a held error means something open is
// still waited for; another error with the run gone or signing out means the rest is left for
// later; any other error is a refusal. The first and third leave a mark for the next sign-in
// window.
void Shell::told(const base::Error& err) {
  bool held = err && cfg_.Account.HeldOpen && cfg_.Account.HeldOpen(err);
  bool asked, ending;
  SignOutList list;
  {
    std::lock_guard lk(mu_);
    asked = asked_;
    list = list_;
    ending = !run_ || run_->SigningOut();
    // The local asked was read before this reset, so an unfinished sign-out still writes its mark
    // below.
    if (err && !held) asked_ = false;
    if (!err) waitingText_ = "Вы вышли.";
    if (held) waitingText_ = err.Message();
  }
  auto w = signOutWindow();
  bool mark = false;
  if (!err) {
    mark = true;
    if (w) w->Call("waiting", {"Вы вышли."});
  } else if (held) {
    if (w) w->Call("waiting", {err.Message()});
  } else if (ending) {
    mark = true;
    if (w) w->Call("unfinished", {err.Message(), kSignOutLater});
  } else if (w) {
    w->Call("refused", {err.Message()});
  }
  // Only a sign-out confirmed in the window leaves this file. The next signed-out wait turns it
  // into a note through takeNote.
  if (mark && asked) {
    std::string body = cfg_.Account.ListBody ? cfg_.Account.ListBody(list) : list.Dir + "\n";
    if (auto werr = writeWhole(dataFile("sign-out.window"), body)) {
      base::Log(log_, "Итог выхода для окна входа не записан: " + werr.Message());
    }
  }
}

// Reading consumes the file, so the note appears in one wait and not again after a restart.
std::string Shell::takeNote() {
  std::string path = dataFile("sign-out.window");
  auto text = readFile(path);
  if (!text) return "";
  (void)removeFile(path);
  SignOutList list;
  if (cfg_.Account.ParseList) list = cfg_.Account.ParseList(*text);
  return SignOutNote(list);
}

nlohmann::json SignInSetUp(const std::string& login, const std::string& note, const std::string& version) {
  // The lead text goes with a login. openSignInAsked passes one when the user was signed in, while
  // the signed-out wait passes none.
  return {{"login", login}, {"lead", login.empty() ? "" : kLostLead}, {"note", note}, {"version", version}};
}

std::string MovingText(const SignOutList& list) {
  return list.Moved.empty() ? "Ничего не переносится в «не отправлено»."
                            : "Неотправленное переносится в «" + list.Dir + "»:";
}

std::string SignOutNote(const SignOutList& list) {
  if (list.Moved.empty()) return "Вы вышли. Всё было отправлено.";
  std::string joined;
  // The separator goes before every name but the first: "a.txt" and "b.txt" give "a.txt, b.txt".
  for (size_t i = 0; i < list.Moved.size(); ++i) joined += (i ? ", " : "") + list.Moved[i];
  return "Вы вышли. Неотправленное перенесено в «" + list.Dir + "»: " + joined;
}

}  // namespace velkor::ui
