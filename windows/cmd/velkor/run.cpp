/*
 * Turns the command line, the build settings and a table of role functions into one run of the
 * program and its exit code. A Dispatch object settles the cheap questions first (flags, program
 * path, folder check, one role at most) and then calls the role, building the node pool just for
 * those that talk to the service. The engine, sign-in, sign-out and uninstall share one base
 * configuration, which the engine extends. Once the arguments are recognised as an update run,
 * each refusal goes through restartOld, which tries to start the installed program again.
 * Long-running roles stop through a cancel function that the console handler reaches under a
 * mutex.
 */
#include "windows/cmd/velkor/run.h"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <mutex>
#include <ostream>
#include <regex>

#include "base/text.h"
#include "base/utf16.h"
#include "core/api/client.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/process.h"
#include "platform/winapi/user.h"
#include "windows/app/exitcode.h"
#include "windows/app/logfile.h"
#include "windows/app/objects.h"
#include "windows/app/watchdog.h"
#include "windows/cmd/velkor/args.h"
#include "windows/install/install.h"
#include "windows/update/manifest.h"
#include "windows/update/runner.h"

namespace velkor::cmd {

using namespace std::chrono;

// The whole text must be a decimal number of at least 0, otherwise the code is 0: "120" gives 120,
// while "", "12a" and "-3" all give 0. The end check catches trailing characters, which from_chars
// alone would accept.
int64_t BuildSettings::Code() const {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(VersionCode.data(), VersionCode.data() + VersionCode.size(), v);
  if (ec != std::errc() || end != VersionCode.data() + VersionCode.size() || v < 0) return 0;
  return v;
}

base::Result<std::string> programPath() {
  std::u16string buf(32768, u'\0');
  uint32_t n = winapi::GetModuleFileNameW(nullptr, buf.data(), static_cast<uint32_t>(buf.size()));
  // The call returns 0 on failure and the full buffer size when the path was cut short, so both
  // count as errors. Any smaller n is the length without the terminating zero.
  if (n == 0 || n >= buf.size()) return base::Fail(winapi::LastError());
  return base::FromUTF16(std::u16string_view(buf.data(), n));
}

// Splits the build's address list at commas, trims each item and skips blanks, so "a, ,b" yields a
// and b. An empty list and an address that NewNodes rejects are separate errors. Plain HTTP is
// allowed by the exact text "true" and by no other spelling.
base::Result<std::shared_ptr<api::Nodes>> buildNodes(const BuildSettings& build, std::shared_ptr<api::HTTPClient> hc) {
  std::vector<std::string> items;
  std::string_view rest = build.Nodes;
  for (;;) {
    // Without a comma, find gives npos and substr takes the whole remainder, so the last item is
    // handled before the loop breaks.
    auto comma = rest.find(',');
    auto item = base::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (items.empty()) return base::Fail(base::Error::New("В сборку не заданы адреса узлов."));
  auto nodes = api::NewNodes(items, build.AllowPlainHTTP == "true", std::move(hc));
  if (!nodes) return base::Fail(base::Errorf("Адреса узлов заданы неверно: {}", nodes.error()));
  return nodes;
}

namespace {

// The setup-name start: a program file named like the installer package.
bool setupName(const std::string& program) {
  // The pattern is tried on the file name alone, so a folder with a matching name does not start
  // an installation.
  auto slash = program.rfind('\\');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  return std::regex_search(name, install::SetupName());
}

// The console's interrupt, break, close, log-off and shut-down events end the
// context of the long-running roles. One per process at a time.
std::mutex stopMu;
// Points into the live StopContext, or is null when there is none. Read and write it with stopMu
// held.
base::CancelFunc* stopCancel = nullptr;

// The system calls this on a thread of its own. Holding the lock during the cancel call keeps the
// StopContext destructor from finishing while its cancel function is in use. Returning TRUE marks
// the event as handled, so an interrupt does not reach the default handler, which would end the
// process before the role can wind down.
winapi::BOOL onConsoleEvent(uint32_t) {
  std::lock_guard lk(stopMu);
  if (stopCancel) (*stopCancel)();
  return winapi::TRUE;
}

// Ties a cancellable context to the console events for the lifetime of one object. A second live
// object would overwrite stopCancel, and the first to be destroyed would clear it for both.
class StopContext {
 public:
  StopContext() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    {
      std::lock_guard lk(stopMu);
      // The pointer is set before the handler is registered, so an event arriving right after
      // registration already finds something to cancel.
      stopCancel = &cancel_;
    }
    winapi::SetConsoleCtrlHandler(onConsoleEvent, winapi::TRUE);
  }
  ~StopContext() {
    // The reverse order of the constructor: unregister, then clear the pointer. The lock waits for
    // a handler call that is still cancelling, and cancel_ is destroyed after this body ends.
    winapi::SetConsoleCtrlHandler(onConsoleEvent, winapi::FALSE);
    std::lock_guard lk(stopMu);
    stopCancel = nullptr;
  }
  // stopCancel holds the address of this object's own cancel_, which a copy would not share.
  StopContext(const StopContext&) = delete;
  StopContext& operator=(const StopContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// One process's dispatch.
class Dispatch {
 public:
  // Settings, folders and roles are kept as references, so the caller's objects must outlive the
  // Dispatch.
  Dispatch(const BuildSettings& b, const Folders& f, const Roles& r, Io io) : b_(b), f_(f), r_(r), io_(io) {}

  int run(const std::vector<std::string>& args);

 private:
  // The refusal: one line on stderr, or in an update run the previous program again.
  int fail(const std::string& message) {
    // The empty log function makes updateRefused open update.log itself.
    if (updateRun_) return updateRefused(message, {});
    errLine(message);
    return 1;
  }

  void errLine(std::string_view text) {
    std::lock_guard lk(errMu_);
    io_.err << text << "\n";
    io_.err.flush();
  }

  base::LogFn stderrLog() {
    // The returned function captures this, so it must not be called after the Dispatch is gone.
    return [this](std::string_view line) { errLine(line); };
  }

  // A failure message of the installer roles: stderr, then a message box.
  void tell(const std::string& text) {
    errLine(text);
    // MessageBoxW stops reading at the first zero character, so a text containing one is left to
    // stderr instead of being shown cut off.
    if (base::HasZero(text)) return;
    auto t = base::ToUTF16(text);
    winapi::MessageBoxW(nullptr, t.c_str(), u"Velkor", winapi::MB_ICONERROR | winapi::MB_OK);
  }

  // A log that cannot be opened does not stop the role: the failure is reported once and the lines
  // go to stderr instead.
  base::LogFn openLog(const std::string& name) {
    auto log = app::OpenLog(f_.Data() + "\\" + name, app::kLogLimit);
    if (!log) {
      {
        std::lock_guard lk(errMu_);
        io_.err << fmt::format("Журнал {} не открылся: {}\n", name, log.error());
      }
      return stderrLog();
    }
    return app::LogFile::Fn(*log);
  }

  base::LogFn thumbsLog() {
    // The thumbnail server starts before the folder check in run, so the check is made here. If it
    // fails, log lines are dropped and the server still runs.
    if (f_.Check()) return [](std::string_view) {};
    return openLog("thumbs.log");
  }

  app::EngineConfig engineConfig(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc,
                                 base::LogFn log);
  app::ReportsSettings reportsConfig(base::LogFn log);
  std::shared_ptr<update::Config> updateConfig(const std::string& program, std::shared_ptr<api::HTTPClient> hc,
                                               const base::LogFn& log);
  int engine(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc, bool quiet);
  int watchdog(bool atLogon);
  int uninstall(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc);
  int signIn(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc, const std::string& login);
  int selfUpdate(const std::string& installed);
  int restartOld(const std::vector<uint32_t>& ids, const std::string& reason, const base::LogFn& log);
  int updateRefused(std::string reason, base::LogFn log);

  const BuildSettings& b_;
  const Folders& f_;
  const Roles& r_;
  Io io_;
  std::mutex errMu_;
  bool updateRun_ = false;
  std::string pids_;
  Flags flags_;
  // Starts as an error and is replaced in step 6 of run. Code after that must test it before use,
  // since the path lookup can fail too.
  base::Result<std::string> program_ = base::Fail(base::Error::New("путь программы не искали"));
};

// The order of the steps is part of the behaviour: each one relies on the earlier ones having
// returned, so moving a check changes which refusal wins and where it is reported.
int Dispatch::run(const std::vector<std::string>& args) {
  // 1. Explorer's start of the fallback thumbnail server; nothing else counts.
  if (FallbackArgs(args)) return r_.Fallback(thumbsLog());

  // 2. From here on an update run gives the previous program back on every refusal.
  auto scan = updateArgs(args);
  // Taken from the raw arguments before ParseFlags, because a parse failure must already know
  // whether this is an update run and which process ids were given.
  updateRun_ = scan.update;
  pids_ = scan.pids;

  // 3. Flags.
  auto parsed = ParseFlags(args);
  if (!parsed) {
    // In an update run a request for help counts as a refusal, so that the previous program is
    // started again instead of the usage text being printed.
    if (parsed.error().kind == ParseFailure::Help && !updateRun_) {
      io_.out << kUsage << "\n";
      io_.out.flush();
      return 0;
    }
    return fail(fmt::format("Неверные параметры: {}\n{}", flagError(parsed.error()), kUsage));
  }
  flags_ = std::move(*parsed);
  const Flags& fl = flags_;

  // 4–5.
  if (fl.Version) {
    io_.out << b_.VersionName << "\n";
    io_.out.flush();
    return 0;
  }
  if (fl.Thumbnails) return fail("--thumbnails запускается без других параметров.\n" + std::string(kUsage));

  // 6. A program file named like the installer package installs itself.
  program_ = r_.ProgramPath ? r_.ProgramPath() : programPath();
  bool install = fl.Install;
  // The file name decides only when no role, logon flag or leftover argument was given. A setup
  // file started with --uninstall therefore uninstalls.
  if (fl.SignIn.empty() && fl.Update.empty() && !fl.SignOut && !fl.Engine && !fl.Uninstall && !fl.AtLogon &&
      fl.Rest.empty() && program_ && setupName(*program_)) {
    install = true;
  }

  // 7. The environment.
  if (auto err = f_.Check()) {
    // stderr is used here because update.log belongs in the data folder, and the folder check has
    // just failed.
    if (updateRun_) return updateRefused(err.Message(), stderrLog());
    if (install) {
      tell("Установка Velkor не выполнена: " + err.Message());
    } else if (fl.Uninstall) {
      tell("Удаление Velkor не закончено: " + err.Message());
    } else {
      errLine(err.Message());
    }
    return 1;
  }

  // 8–9.
  int roles = !fl.SignIn.empty() + fl.SignOut + fl.Engine + install + fl.Uninstall + !fl.Update.empty();
  if (roles > 1) return fail("Выберите что-то одно: --sign-in, --sign-out, --engine, --install, --uninstall или --update.");
  if (!fl.Rest.empty()) return fail(fmt::format("Лишние параметры: {}\n{}", listText(fl.Rest), kUsage));

  // 10–12.
  if (!fl.Update.empty()) return selfUpdate(fl.Update);
  if (install) {
    if (!program_) {
      tell("Установка Velkor не выполнена: не найден путь программы: " + program_.error().Message());
      return 1;
    }
    if (auto err = r_.Install(*program_, b_.Code(), b_.VersionName, openLog("install.log"))) {
      tell("Установка Velkor не выполнена: " + err.Message());
      return 1;
    }
    return 0;
  }
  if (fl.SignIn.empty() && !fl.SignOut && !fl.Engine && !fl.Uninstall) return watchdog(fl.AtLogon);

  // 13. The service's nodes.
  auto hc = api::NewHTTPClient();
  auto nodes = buildNodes(b_, hc);
  if (!nodes) {
    if (fl.Uninstall) {
      tell("Удаление Velkor не закончено: " + nodes.error().Message());
      return 1;
    }
    if (fl.Engine) {
      // The engine's refusal goes to its log instead of stderr, and its exit code comes from
      // app::ExitCode, as after a normal engine run.
      openLog("engine.log")(nodes.error().Message());
      return app::ExitCode(base::Errorf("{}: {}", app::errNoNodes, nodes.error()));
    }
    errLine(nodes.error().Message());
    return 1;
  }

  // 14–18.
  if (fl.Engine) return engine(*nodes, hc, fl.Quiet);
  if (fl.Uninstall) return uninstall(*nodes, hc);
  if (fl.SignOut) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(120));
    auto err = r_.SignOutCommand(ctx, io_.err, engineConfig(*nodes, hc, openLog("sign-out.log")));
    if (err) {
      errLine("Не удалось выйти: " + err.Message());
      return 1;
    }
    return 0;
  }
  return signIn(*nodes, hc, fl.SignIn);
}

// The settings common to engine, sign-in, sign-out and uninstall. Fields that concern just the
// engine run, such as QuietStart, Update and Reports, are added in engine().
app::EngineConfig Dispatch::engineConfig(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc,
                                         base::LogFn log) {
  app::EngineConfig c;
  c.Root = f_.Root();
  c.IndexPath = f_.Index();
  c.DisplayName = "Velkor";
  // ",0" selects the first icon in the program file. If the path is unknown, the bare file name
  // stands in.
  c.IconResource = (program_ ? *program_ : std::string("Velkor.exe")) + ",0";
  c.Version = b_.VersionName;
  c.Nodes = std::move(nodes);
  c.HTTP = std::move(hc);
  c.Credentials = r_.LoadCredentials;
  c.Mutex = app::kEngineMutex;
  c.StopFile = f_.StopFile();
  c.UnsentDir = f_.Unsent();
  c.Log = std::move(log);
  c.SignOutEvent = app::kSignOutEvent;
  c.ReloadEvent = app::kReloadEvent;
  c.SaveCredentials = r_.SaveCredentials;
  c.DeleteCredentials = r_.DeleteCredentials;
  c.DataDir = f_.Data();
  return c;
}

app::ReportsSettings Dispatch::reportsConfig(base::LogFn log) {
  app::ReportsSettings s;
  s.Collector = b_.Collector;
  s.Release = "velkor-windows@" + b_.VersionName + "+" + b_.VersionCode;
  s.Environment = b_.ReportsEnvironment;
  s.Client = "velkor-windows/" + b_.VersionName;
  s.OSName = "Windows";
  winapi::RTL_OSVERSIONINFOW v{};
  // RtlGetVersion requires the structure's size to be filled in beforehand. It reports the real
  // system version, whatever the program's manifest declares.
  v.dwOSVersionInfoSize = sizeof v;
  winapi::RtlGetVersion(&v);
  s.OSVersion = fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  s.Folder = f_.Reports();
  s.Log = std::move(log);
  return s;
}

// Self-update runs only in the installed program of a build with a valid release key.
std::shared_ptr<update::Config> Dispatch::updateConfig(const std::string& program,
                                                       std::shared_ptr<api::HTTPClient> hc, const base::LogFn& log) {
  // A null result means the engine runs without self-update. A build with no key gets there
  // silently, while a malformed key is logged.
  auto key = update::parseKey(b_.ReleaseKey);
  if (!key) {
    if (!base::Is(key.error(), update::errNoKey)) log(key.error().Message());
    return nullptr;
  }
  if (!r_.IsInstalled || !r_.IsInstalled(program)) return nullptr;
  auto u = std::make_shared<update::Config>();
  u->Dir = f_.Data() + "\\update";
  u->Self = b_.Code();
  u->Key = std::move(*key);
  u->HTTP = std::move(hc);
  // The function holds its own copies of the role, the path and the log. An empty StartRelease is
  // reported as an error when an installation is attempted, since calling an empty std::function
  // would throw.
  u->Install = [start = r_.StartRelease, program, log](const std::string& release) {
    if (!start) return base::Error::New("самообновление не входит в эту сборку");
    return start(release, program, log);
  };
  return u;
}

int Dispatch::engine(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc, bool quiet) {
  auto log = openLog("engine.log");
  StopContext stop;
  // hc is copied here, not moved, because updateConfig needs the same client further down.
  auto c = engineConfig(std::move(nodes), hc, log);
  c.QuietStart = quiet;
  c.ShowEvent = app::kShowEvent;
  if (!program_) {
    log("Путь программы не найден, запуск при входе не настроен: " + program_.error().Message());
  } else {
    std::string p = *program_;
    // Only the installed copy may point the logon task and the thumbnail
    // server at itself: a setup file or a development build must not.
    if (r_.IsInstalled && r_.IsInstalled(p)) {
      if (r_.EnsureAutostart) c.Autostart = [ensure = r_.EnsureAutostart, p] { return ensure(p); };
      c.Thumbnails = p;
    }
    c.Update = updateConfig(p, hc, log);
  }
  if (!b_.Collector.empty() && r_.StartReports) {
    c.Reports = [start = r_.StartReports, settings = reportsConfig(log)] { return start(settings); };
  }
  auto err = r_.RunEngine(stop.ctx(), std::move(c));
  // The engine's error becomes the process exit code. Three codes get their own log line, and
  // other results return without one.
  int code = app::ExitCode(err);
  if (code == app::kExitRestart) {
    log("Работа клиента перезапускается: " + err.Message());
  } else if (code == app::kExitFailed) {
    log("Работа клиента завершилась ошибкой: " + err.Message());
  } else if (code == app::kExitNewerIndex) {
    log("Указатель создан более новой версией клиента — обновите клиент");
  }
  return code;
}

int Dispatch::watchdog(bool atLogon) {
  auto log = openLog("watchdog.log");
  if (!program_) {
    log("Не найден путь программы: " + program_.error().Message());
    return 1;
  }
  StopContext stop;
  app::WatchConfig c;
  // Quiet at logon, and on every start after the first of an interactive launch.
  c.Command = [program = *program_, atLogon, started = false]() mutable {
    auto cmd = app::EngineCommand(program, atLogon || started);
    started = true;
    return cmd;
  };
  c.Backoff = app::kWatchdogBackoff;
  c.StopFile = f_.StopFile();
  c.Log = log;
  c.ShowEvent = app::kShowEvent;
  auto err = app::RunWatchdog(stop.ctx(), app::kWatchdogMutex, std::move(c));
  // Finding another watchdog already running counts as success, so starting the program twice does
  // not end in an error code.
  if (!err || base::Is(err, app::errAlreadyRunning)) return 0;
  log("Сторож завершился ошибкой: " + err.Message());
  return 1;
}

int Dispatch::uninstall(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc) {
  // The data folder goes with the program, so this log lives in the temporary folder.
  std::shared_ptr<app::LogFile> file;
  // Logging is optional here: if the file cannot be opened, this empty function stays in place and
  // the uninstall goes ahead.
  base::LogFn log = [](std::string_view) {};
  if (auto opened = app::OpenLog(f_.Temp() + "\\Velkor-uninstall.log", app::kLogLimit)) {
    file = *opened;
    log = app::LogFile::Fn(file);
  }
  UninstallReport report;
  auto err = r_.Uninstall(io_.err, report, engineConfig(std::move(nodes), std::move(hc), log));
  int code = 0;
  if (err) {
    log("Удаление: " + err.Message());
    tell("Удаление Velkor не закончено: " + err.Message());
    code = 1;
  } else {
    log("Удаление выполнено");
    std::string message = r_.UninstallMessage ? r_.UninstallMessage(report) : std::string();
    // An uninstaller without a closing message, or one whose text contains a zero character,
    // finishes with no box. The exit code stays 0.
    if (!message.empty() && !base::HasZero(message)) {
      auto t = base::ToUTF16(message);
      winapi::MessageBoxW(nullptr, t.c_str(), u"Velkor", winapi::MB_ICONINFORMATION | winapi::MB_OK);
    }
  }
  if (file) file->Close();
  return code;
}

int Dispatch::signIn(std::shared_ptr<api::Nodes> nodes, std::shared_ptr<api::HTTPClient> hc,
                     const std::string& login) {
  // The 120 seconds begin before the password is read, so time spent waiting for input is taken
  // from the sign-in itself.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(120));
  // One line of standard input, up to and including the first line feed.
  std::string password;
  // Tells closed input from a blank line, which get different messages. "abc\r\n" and "abc" at end
  // of input both give "abc", as trailing line ends are stripped while spaces are kept.
  bool any = false;
  char ch;
  while (io_.in.get(ch)) {
    any = true;
    password += ch;
    if (ch == '\n') break;
  }
  if (!any) {
    errLine("Пароль не получен со стандартного ввода.");
    return 1;
  }
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  if (password.empty()) {
    errLine("Пароль пустой.");
    return 1;
  }
  auto who = r_.SignIn(ctx, login, password, io_.err, engineConfig(std::move(nodes), std::move(hc),
                                                                    openLog("sign-in.log")));
  if (!who) {
    errLine("Не удалось войти: " + who.error().Message());
    return 1;
  }
  std::lock_guard lk(errMu_);
  io_.err << fmt::format("Вы вошли как {}.\n", *who);
  io_.err.flush();
  return 0;
}

// Runs in the new program: check the ids and paths, swap the files, make sure the old processes
// are gone, note the version, then start the installed program. Failures up to and including the
// swap go to restartOld; after it, the installed file is already the new one.
int Dispatch::selfUpdate(const std::string& installed) {
  auto log = openLog("update.log");
  auto ids = r_.ParsePIDs(pids_);
  if (!ids) return restartOld({}, ids.error().Message(), log);
  if (!program_) return restartOld(*ids, "не найден путь программы: " + program_.error().Message(), log);
  if (!r_.IsInstalled(installed)) return restartOld(*ids, installed + " — не установленная программа", log);
  log(fmt::format("Обновление до {} ({}): жду завершения прежней программы", b_.VersionName, b_.Code()));
  // The swap target is r_.Exe(), not the path from the command line, which serves just for the
  // IsInstalled check above.
  if (auto err = r_.Swap(r_.Exe(), *program_, *ids, log)) return restartOld(*ids, err.Message(), log);
  // Starting now would put two copies side by side, so the run ends with 1 and leaves the swapped
  // file in place.
  if (r_.Alive(*ids)) {
    log("Обновление: процесс прежней программы ещё работает, новая не запускается");
    return 1;
  }
  // A version that could not be recorded is logged and the update carries on, because the program
  // itself is already replaced.
  if (auto err = r_.NoteVersion(b_.Code(), b_.VersionName)) {
    log("Версия в «Параметры → Приложения» не записана: " + err.Message());
  }
  if (auto err = r_.StartInstalled(log)) {
    log("Новая программа не запустилась: " + err.Message());
    return 1;
  }
  log("Обновление до " + b_.VersionName + " выполнено, программа запущена");
  return 0;
}

// Returns 1 in every case, even when the installed program starts, because the update itself did
// not happen. It starts nothing while one of the listed processes is still running the installed
// program.
int Dispatch::restartOld(const std::vector<uint32_t>& ids, const std::string& reason, const base::LogFn& log) {
  if (r_.Alive(ids)) {
    log("Обновление не выполнено: " + reason + "; прежняя программа ещё работает, второй раз не запускаю");
    return 1;
  }
  log("Обновление не выполнено: " + reason + "; запускаю прежнюю программу");
  if (auto err = r_.StartInstalled(log)) log("Прежняя программа не запустилась: " + err.Message());
  return 1;
}

// Used for refusals before selfUpdate is reached. Unreadable process ids do not stop the restart:
// their message is appended to the reason and restartOld gets an empty list.
int Dispatch::updateRefused(std::string reason, base::LogFn log) {
  if (!log) log = openLog("update.log");
  std::vector<uint32_t> ids;
  if (auto parsed = r_.ParsePIDs(pids_)) {
    ids = *parsed;
  } else {
    reason += "; " + parsed.error().Message();
  }
  return restartOld(ids, reason, log);
}

}  // namespace

int runArgs(const std::vector<std::string>& args, const BuildSettings& build, const Folders& folders,
            const Roles& roles, Io io) {
  // Each call gets a fresh Dispatch, as run leaves its flags, process ids and program path in the
  // object.
  Dispatch d(build, folders, roles, io);
  return d.run(args);
}

}  // namespace velkor::cmd
