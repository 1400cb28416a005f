// The dispatch in this process, with build settings and roles a test chooses:
// what each role is handed and how its outcome becomes the exit code and log.
#include "windows/cmd/velkor/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/winsim/session.h"
#include "platform/winsim/testing.h"
#include "windows/app/exitcode.h"
#include "windows/cmd/velkor/build.h"
#include "core/crashreport/reporter.h"
#include "windows/update/manifest.h"
#include "windows/update/runner.h"

namespace velkor::cmd {
namespace {

// The installed copy's path under the LOCALAPPDATA that SetUp sets. The default IsInstalled
// accepts it and refuses one in Downloads, so the two have to change together.
constexpr const char* kProgram = "C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";

// Runs the real runArgs with replaced roles: a test edits build_ and roles_, calls run with a
// command line, then compares the exit code, the captured streams and the log file. googletest
// makes a new fixture for each test, so replaced roles do not carry over, but the environment
// belongs to the process and has to be set and cleared.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    build_ = Built();
    roles_ = DefaultRoles();
    roles_.ProgramPath = [] { return base::Result<std::string>(kProgram); };
  }
  void TearDown() override {
    unsetenv("USERPROFILE");
    unsetenv("LOCALAPPDATA");
  }
  // One dispatch with fresh streams. build_, roles_ and the files in world_ stay as the previous
  // call left them, so a second run in the same test starts from those.
  int run(std::vector<std::string> args, const std::string& input = "") {
    in_.str(input);
    // str() does not reset the stream's state: input that ended without a newline may have left
    // eofbit set, and the next run would then read nothing.
    in_.clear();
    out_.str("");
    err_.str("");
    return runArgs(args, build_, folders_, roles_, {in_, out_, err_});
  }
  // A missing file reads as an empty string, because the iterator of an unopened stream is at its
  // end at once. An expected "" therefore means that nothing was logged, whether or not the file
  // exists.
  std::string log(const std::string& name) {
    std::ifstream in(world_.Host("C:\\Users\\test\\AppData\\Local\\Velkor\\" + name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  winsim::TestWorld world_;
  BuildSettings build_;
  // Built before SetUp has set the variables, yet the runs find them, and a test that unsets
  // LOCALAPPDATA later gets the missing-variable error: the lookup happens when a folder is asked
  // for, not here.
  Folders folders_ = EnvironmentFolders();
  Roles roles_;
  std::istringstream in_;
  std::ostringstream out_, err_;
};

TEST_F(Dispatch, EngineGetsItsSettings) {
  app::EngineConfig got;
  roles_.RunEngine = [&](const base::Context&, app::EngineConfig c) {
    got = c;
    return base::Error{};
  };
  std::string autostartFor;
  roles_.EnsureAutostart = [&](const std::string& p) {
    autostartFor = p;
    return base::Error{};
  };
  // Four items give two addresses: blanks and the trailing slash go, the empty third is skipped,
  // and the fourth equals the first after that trimming, so the list keeps n1 and n2 in their
  // order.
  build_.Nodes = " https://n1.velkor.ru/ ,https://n2.velkor.ru,, https://n1.velkor.ru";
  EXPECT_EQ(run({"--engine", "--quiet"}), 0);
  EXPECT_EQ(got.Root, "C:\\Users\\test\\Velkor");
  EXPECT_EQ(got.IndexPath, "C:\\Users\\test\\AppData\\Local\\Velkor\\index.sqlite3");
  EXPECT_EQ(got.SyncRootID, "");
  EXPECT_EQ(got.DisplayName, "Velkor");
  EXPECT_EQ(got.IconResource, std::string(kProgram) + ",0");
  EXPECT_EQ(got.Version, "0.5.0");
  ASSERT_TRUE(got.Nodes);
  EXPECT_EQ(got.Nodes->List(), (std::vector<std::string>{"https://n1.velkor.ru", "https://n2.velkor.ru"}));
  EXPECT_TRUE(got.HTTP);
  EXPECT_EQ(got.Mutex, "Local\\Velkor-engine");
  EXPECT_EQ(app::cliMutex(got), "Local\\Velkor-engine-sign-out");
  EXPECT_EQ(app::credsMutex(got), "Local\\Velkor-engine-creds");
  EXPECT_EQ(got.StopFile, "C:\\Users\\test\\AppData\\Local\\Velkor\\stop");
  EXPECT_EQ(got.UnsentDir, "C:\\Users\\test\\Velkor — не отправлено");
  EXPECT_EQ(got.SignOutEvent, "Local\\Velkor-sign-out");
  EXPECT_EQ(got.ReloadEvent, "Local\\Velkor-reload");
  EXPECT_FALSE(got.SignOutOnly || got.Uninstalling || got.NoShell);
  EXPECT_EQ(got.DataDir, "C:\\Users\\test\\AppData\\Local\\Velkor");
  EXPECT_EQ(app::dataDir(got), got.DataDir);
  EXPECT_TRUE(got.QuietStart);
  EXPECT_EQ(got.ShowEvent, "Local\\Velkor-show");
  ASSERT_TRUE(got.Autostart);
  // The configuration carries the autostart step as a function. Calling it reaches the
  // EnsureAutostart role with the program's path, and an empty error means success, hence
  // EXPECT_FALSE.
  EXPECT_FALSE(got.Autostart());
  EXPECT_EQ(autostartFor, kProgram);
  EXPECT_EQ(got.Thumbnails, kProgram);
  EXPECT_FALSE(got.Reports);  // no collector in this build
  EXPECT_FALSE(got.Update);   // no release key in this build
  ASSERT_TRUE(got.Log);
  // The run has returned by now, so the log function has to keep working after the dispatch is
  // over. The search begins with a blank because a prefix stands before the message.
  got.Log("строка работы клиента");
  EXPECT_NE(log("engine.log").find(" строка работы клиента\n"), std::string::npos);
}

TEST_F(Dispatch, OnlyTheInstalledCopyPointsTheTaskAndThumbnailsAtItself) {
  // A development build or a setup file running as the engine must not take
  // the logon task or the thumbnail class over from the installed program.
  roles_.ProgramPath = [] { return base::Result<std::string>("C:\\Users\\test\\Downloads\\Velkor.exe"); };
  roles_.EnsureAutostart = [](const std::string&) {
    ADD_FAILURE() << "the logon task was set up";
    return base::Error{};
  };
  app::EngineConfig got;
  roles_.RunEngine = [&](const base::Context&, app::EngineConfig c) {
    got = c;
    return base::Error{};
  };
  build_.Nodes = "https://n1.velkor.ru";
  EXPECT_EQ(run({"--engine"}), 0);
  // The step is left empty instead of being one that does nothing, so whoever uses the
  // configuration has to test it before calling. The icon still follows the running copy.
  EXPECT_FALSE(got.Autostart);
  EXPECT_EQ(got.Thumbnails, "");
  EXPECT_EQ(got.IconResource, "C:\\Users\\test\\Downloads\\Velkor.exe,0");
}

// Two independent conditions share one run. An unknown program path must not stop the engine: it
// only drops autostart and thumbnails and shortens the icon to a bare file name. A collector
// address must produce a Reports function.
TEST_F(Dispatch, EngineWithoutProgramPathOrWithACollector) {
  roles_.ProgramPath = [] { return base::Result<std::string>(base::Fail(base::Error::New("нет пути"))); };
  build_.Collector = "https://0123456789abcdef0123456789abcdef@sentry.example/7";
  app::ReportsSettings reports;
  roles_.StartReports = [&](const app::ReportsSettings& s) {
    reports = s;
    return std::function<void()>([] {});
  };
  app::EngineConfig got;
  roles_.RunEngine = [&](const base::Context&, app::EngineConfig c) {
    got = c;
    // Reports() starts the reporter through the StartReports role and returns the function that
    // stops it, which the second pair of parentheses calls straight away. Without this call the
    // settings checked below would never be filled in.
    if (got.Reports) got.Reports()();
    return base::Error{};
  };
  EXPECT_EQ(run({"--engine"}), 0);
  EXPECT_FALSE(got.QuietStart);
  EXPECT_FALSE(got.Autostart);
  EXPECT_EQ(got.Thumbnails, "");
  EXPECT_EQ(got.IconResource, "Velkor.exe,0");
  EXPECT_NE(log("engine.log").find(" Путь программы не найден, запуск при входе не настроен: нет пути\n"),
            std::string::npos);
  EXPECT_EQ(reports.Collector, build_.Collector);
  EXPECT_EQ(reports.Release, "velkor-windows@0.5.0+5");
  EXPECT_EQ(reports.Environment, "production");
  EXPECT_EQ(reports.Client, "velkor-windows/0.5.0");
  EXPECT_EQ(reports.OSName, "Windows");
  EXPECT_EQ(reports.OSVersion, "10.0.19045");
  EXPECT_EQ(reports.Desktop, "");
  EXPECT_EQ(reports.Folder, "C:\\Users\\test\\AppData\\Local\\Velkor\\reports");
}

// Each row lets the engine end with one result and expects its exit code and log line: signed out
// counts as success, a restart is 6, an index from a newer client 5, an update in progress 7 and
// an unrecognised error 1. The index error has to be recognised although Errorf has wrapped it. An
// empty line means that the log must hold nothing.
TEST_F(Dispatch, EngineOutcomeBecomesExitCodeAndLog) {
  struct Case {
    base::Error result;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {app::errNotSignedIn, 0, ""},
      {app::RestartError("сохранён новый вход"), 6, "Работа клиента перезапускается: сохранён новый вход"},
      {app::errRestart, 6, "Работа клиента перезапускается: вход изменился: работа клиента перезапускается"},
      {base::Errorf("указатель: {}", index::ErrNewerIndex), 5,
       "Указатель создан более новой версией клиента — обновите клиент"},
      {base::Error::New("диск отвалился"), 1, "Работа клиента завершилась ошибкой: диск отвалился"},
      {app::errUpdating, 7, ""},
  };
  for (const auto& c : cases) {
    // Without a fresh log the last row, which expects silence, could find the line of the row
    // before it, and a row could pass on an earlier row's text.
    std::filesystem::remove(world_.Host("C:\\Users\\test\\AppData\\Local\\Velkor\\engine.log"));
    roles_.RunEngine = [&](const base::Context&, app::EngineConfig) { return c.result; };
    EXPECT_EQ(run({"--engine"}), c.code) << c.result;
    std::string text = log("engine.log");
    if (c.line.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find(" " + c.line + "\n"), std::string::npos) << text;
    }
  }
}

// The same bad setting is reported differently by role: the engine writes to engine.log and exits
// with 4, while sign-in, sign-out and uninstall write to standard error and exit with 1.
TEST_F(Dispatch, BuildWithoutNodeAddresses) {
  build_.Nodes = " , ,";
  EXPECT_EQ(run({"--engine"}), 4);
  EXPECT_NE(log("engine.log").find(" В сборку не заданы адреса узлов.\n"), std::string::npos);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(run({"--sign-in", "ivan"}, "пароль\n"), 1);
  EXPECT_EQ(err_.str(), "В сборку не заданы адреса узлов.\n");
  EXPECT_EQ(run({"--uninstall"}), 1);
  EXPECT_EQ(err_.str(), "Удаление Velkor не закончено: В сборку не заданы адреса узлов.\n");
  // An address is present this time, but its scheme is refused, so the message changes to the one
  // for wrong addresses; the engine's code stays 4.
  build_.Nodes = "ftp://n1.velkor.ru";
  EXPECT_EQ(run({"--sign-out"}), 1);
  EXPECT_EQ(err_.str(), "Адреса узлов заданы неверно: Нет ни одного адреса ноды\n");
  EXPECT_EQ(run({"--engine"}), 4);
}

TEST_F(Dispatch, SignInReadsOneLineOfPassword) {
  std::string gotLogin, gotPassword;
  roles_.SignIn = [&](const base::Context& ctx, const std::string& login, const std::string& password,
                      std::ostream&, app::EngineConfig c) -> base::Result<std::string> {
    gotLogin = login;
    gotPassword = password;
    EXPECT_TRUE(ctx.Deadline());
    EXPECT_TRUE(c.Log);
    return std::string("Ivan");
  };
  // The line ends at the first \r\n and both characters go, but the blank before them is part of
  // the password. The rest of the input is ignored. The login follows an equals sign here and is a
  // separate argument below; both forms have to work.
  EXPECT_EQ(run({"--sign-in=ivan"}, "секрет с пробелом \r\n\r\nвторая строка"), 0);
  EXPECT_EQ(gotLogin, "ivan");
  EXPECT_EQ(gotPassword, "секрет с пробелом ");
  EXPECT_EQ(err_.str(), "Вы вошли как Ivan.\n");
  // End of input closes the line as well, so a password piped in without a newline is kept whole.
  EXPECT_EQ(run({"--sign-in", "ivan"}, "без перевода строки"), 0);
  EXPECT_EQ(gotPassword, "без перевода строки");
  roles_.SignIn = [](const base::Context&, const std::string&, const std::string&, std::ostream&,
                     app::EngineConfig) -> base::Result<std::string> {
    return base::Fail(base::Error::New("Неверный логин или пароль"));
  };
  EXPECT_EQ(run({"--sign-in", "ivan"}, "x\n"), 1);
  EXPECT_EQ(err_.str(), "Не удалось войти: Неверный логин или пароль\n");
}

TEST_F(Dispatch, SignOutCommandOutcome) {
  // The stream handed to the command is the one for errors, which is why its text turns up in
  // err_.
  roles_.SignOutCommand = [](const base::Context& ctx, std::ostream& out, app::EngineConfig c) {
    EXPECT_TRUE(ctx.Deadline());
    EXPECT_FALSE(c.SignOutOnly);  // the command sets its own flags
    out << "Выход выполнен\n";
    return base::Error{};
  };
  EXPECT_EQ(run({"--sign-out"}), 0);
  EXPECT_EQ(err_.str(), "Выход выполнен\n");
}

// The program running here is the new one in the update folder, and kProgram is the copy to
// replace. The three roles append to one vector, so the comparison also proves their order: swap,
// note the version, start.
TEST_F(Dispatch, UpdateSwapsAndStartsTheNewProgram) {
  std::vector<std::string> calls;
  roles_.IsInstalled = [](const std::string& p) { return p == kProgram; };
  roles_.Exe = [] { return std::string(kProgram); };
  roles_.ProgramPath = [] { return base::Result<std::string>("C:\\Users\\test\\AppData\\Local\\Velkor\\update\\new.exe"); };
  roles_.Swap = [&](const std::string& installed, const std::string& running, const std::vector<uint32_t>& ids,
                    base::LogFn) {
    calls.push_back("swap " + installed + " " + running + " " + std::to_string(ids.size()));
    return base::Error{};
  };
  roles_.NoteVersion = [&](int64_t code, const std::string& name) {
    calls.push_back("note " + std::to_string(code) + " " + name);
    // A version that cannot be recorded is only logged; the new program is started all the same
    // and the exit code stays 0.
    return base::Error::New("нет доступа");
  };
  roles_.StartInstalled = [&](base::LogFn) {
    calls.push_back("start");
    return base::Error{};
  };
  EXPECT_EQ(run({"--update", kProgram, "--pids", "10, 11"}), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "swap " + std::string(kProgram) + " C:\\Users\\test\\AppData\\Local\\Velkor\\update\\new.exe 2",
                       "note 5 0.5.0", "start"}));
  std::string text = log("update.log");
  EXPECT_NE(text.find(" Обновление до 0.5.0 (5): жду завершения прежней программы\n"), std::string::npos);
  EXPECT_NE(text.find(" Версия в «Параметры → Приложения» не записана: нет доступа\n"), std::string::npos);
  EXPECT_NE(text.find(" Обновление до 0.5.0 выполнено, программа запущена\n"), std::string::npos);

  // A failed swap while the previous program still runs: nothing is started twice.
  calls.clear();
  roles_.Swap = [](const std::string&, const std::string&, const std::vector<uint32_t>&, base::LogFn) {
    return base::Error::New("файл занят");
  };
  // Reports the previous program as running for a non-empty list, here the single id 10. With that
  // answer the failed update must leave it alone instead of starting it again.
  roles_.Alive = [](const std::vector<uint32_t>& ids) { return !ids.empty(); };
  EXPECT_EQ(run({"--update", kProgram, "--pids", "10"}), 1);
  // The recording NoteVersion and StartInstalled are still in place, so an empty vector proves
  // that neither ran after the failed swap.
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(log("update.log").find(
                " Обновление не выполнено: файл занят; прежняя программа ещё работает, второй раз не запускаю\n"),
            std::string::npos);
  EXPECT_EQ(err_.str(), "");
}

// Without LOCALAPPDATA there is no data folder for update.log, so the lines go to standard error.
// The failed update still tries to restore the shortcut and start the previous program, and each
// attempt reports its own failure.
TEST_F(Dispatch, UpdateRunWithoutEnvironmentLogsToStandardError) {
  unsetenv("LOCALAPPDATA");
  EXPECT_EQ(run({"--update", kProgram, "--pids", "1"}), 1);
  std::string err = err_.str();
  // rfind with position 0 can match only at the very start, so the result 0 means that the text
  // opens with this line.
  EXPECT_EQ(err.rfind("Обновление не выполнено: Не задана переменная окружения LOCALAPPDATA; запускаю прежнюю "
                      "программу\n",
                      0),
            0u)
      << err;
  // Without the environment there is no installed program to start, and nothing is written anywhere.
  EXPECT_NE(err.find("Ярлык не восстановлен: ярлык в меню «Пуск»: путь не полный: "), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\nПрежняя программа не запустилась: установленная программа не запустилась: путь "
                            "программы не полный: \\Programs\\Velkor\\Velkor.exe\n"))
      << err;
}

TEST_F(Dispatch, InstallerRolesReportThroughMessageBoxes) {
  std::string home = world_.Dir() + "/home";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  setenv("VELKOR_WINSIM_HOME", home.c_str(), 1);
  std::string installedFrom;
  roles_.Install = [&](const std::string& program, int64_t code, const std::string& name, base::LogFn log) {
    installedFrom = program + " " + std::to_string(code) + " " + name;
    log("Установка: готово");
    return base::Error{};
  };
  EXPECT_EQ(run({"--install"}), 0);
  EXPECT_EQ(installedFrom, std::string(kProgram) + " 5 0.5.0");
  EXPECT_NE(log("install.log").find(" Установка: готово\n"), std::string::npos);
  EXPECT_TRUE(winsim::MessageBoxes().empty());

  // The uninstall log goes to the TEMP folder, outside the data folder that holds the other logs.
  // With TEMP set to Local it becomes Local\Velkor-uninstall.log, which is read below.
  setenv("TEMP", "C:\\Users\\test\\AppData\\Local", 1);
  roles_.Uninstall = [](std::ostream&, UninstallReport& report, app::EngineConfig c) {
    EXPECT_TRUE(c.Log);
    report.UnsentFolder = "C:\\Users\\test\\Velkor — не отправлено";
    report.Moved = 2;
    return base::Error{};
  };
  // Gets the report that the Uninstall role filled in through its reference, so Moved = 2 has to
  // turn up as (2) in the box.
  roles_.UninstallMessage = [](const UninstallReport& r) {
    return "Velkor удалён. Неотправленные файлы (" + std::to_string(r.Moved) + ") — в «" + r.UnsentFolder + "».";
  };
  EXPECT_EQ(run({"--uninstall"}), 0);
  auto boxes = winsim::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Velkor");
  EXPECT_EQ(boxes[0].type, 0x40u);  // information icon, OK button
  EXPECT_EQ(boxes[0].text, "Velkor удалён. Неотправленные файлы (2) — в «C:\\Users\\test\\Velkor — не отправлено».");
  std::ifstream in(world_.Host("C:\\Users\\test\\AppData\\Local\\Velkor-uninstall.log"));
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find(" Удаление выполнено\n"), std::string::npos) << text;
  unsetenv("TEMP");
  unsetenv("VELKOR_WINSIM_HOME");
}

TEST_F(Dispatch, SelfUpdateOnlyInTheInstalledProgramOfABuildWithAValidKey) {
  const std::string key = update::EncodeBase64(std::string(32, '\x07'));
  const std::string elsewhere = "C:\\Users\\test\\Downloads\\Velkor.exe";
  const std::string refused = "ключ выпусков в сборке неверен: самообновление выключено";
  struct Case {
    std::string key, program;
    bool update;
    std::string line;  // logged by the engine role, or nothing about the key
  };
  // An update needs both a key that decodes to 32 bytes and the installed program. An empty key is
  // a build without self-update and stays silent, while a broken one is logged: the second row is
  // not base64 and the third decodes to 31 bytes, one too few. The fourth has a good key but runs
  // from Downloads, which is not logged.
  const Case cases[] = {
      {"", kProgram, false, ""},
      {"not base64!", kProgram, false, refused},
      {update::EncodeBase64(std::string(31, '\x07')), kProgram, false, refused},
      {key, elsewhere, false, ""},
      {key, kProgram, true, ""},
  };
  build_.Nodes = "https://n1.velkor.ru";
  std::vector<std::string> started;
  roles_.StartRelease = [&](const std::string& release, const std::string& installed, base::LogFn log) {
    started.push_back(release + " " + installed);
    EXPECT_TRUE(log);
    return base::Error::New("не запустилась");
  };
  for (const auto& c : cases) {
    std::filesystem::remove(world_.Host("C:\\Users\\test\\AppData\\Local\\Velkor\\engine.log"));
    build_.ReleaseKey = c.key;
    roles_.ProgramPath = [p = c.program] { return base::Result<std::string>(p); };
    app::EngineConfig got;
    roles_.RunEngine = [&](const base::Context&, app::EngineConfig e) {
      got = e;
      return base::Error{};
    };
    EXPECT_EQ(run({"--engine"}), 0);
    std::string text = log("engine.log");
    if (c.line.empty()) {
      EXPECT_EQ(text.find("ключ"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(" " + c.line + "\n"), std::string::npos) << text;
    }
    // ASSERT, because the lines below dereference Update; rows without one go no further.
    ASSERT_EQ(static_cast<bool>(got.Update), c.update) << c.key << " " << c.program;
    if (!got.Update) continue;
    EXPECT_EQ(got.Update->Dir, "C:\\Users\\test\\AppData\\Local\\Velkor\\update");
    EXPECT_EQ(got.Update->Self, 5);
    EXPECT_EQ(got.Update->Key, std::string(32, '\x07'));
    EXPECT_EQ(got.Update->HTTP, got.HTTP);
    EXPECT_FALSE(got.Update->Nodes || got.Update->Idle || got.Update->Offer || got.Update->Log);  // the run's own
    ASSERT_TRUE(got.Update->Install);
    auto err = got.Update->Install("C:\\Users\\test\\AppData\\Local\\Velkor\\update\\Velkor-6.exe");
    EXPECT_EQ(err.Message(), "не запустилась");
  }
  // Only the last row reaches Install, hence one entry: the new release's file first, then the
  // installed program.
  EXPECT_EQ(started, (std::vector<std::string>{"C:\\Users\\test\\AppData\\Local\\Velkor\\update\\Velkor-6.exe " +
                                               std::string(kProgram)}));
}

// The roles of the shipped program, not stand-ins: every one is there, and the
// crash reporter's folder is the data folder's on the user's drive.
TEST_F(Dispatch, DefaultRolesAreComplete) {
  Roles r = DefaultRoles();
  EXPECT_FALSE(r.ProgramPath);  // the process's own path unless a test gives one
  EXPECT_TRUE(r.Fallback && r.RunEngine && r.SignIn && r.SignOutCommand && r.Install && r.Uninstall &&
              r.UninstallMessage && r.LoadCredentials && r.SaveCredentials && r.DeleteCredentials &&
              r.EnsureAutostart && r.StartRelease && r.StartReports && r.ParsePIDs && r.Swap && r.IsInstalled &&
              r.Exe && r.NoteVersion && r.StartInstalled && r.Alive);
  EXPECT_TRUE(r.IsInstalled(kProgram));
  EXPECT_FALSE(r.IsInstalled("C:\\Users\\test\\Downloads\\Velkor.exe"));
}

// Runs the real reporter, whose on/off state is shared by the whole process, so each start is
// followed by a stop before the next. The three starts cover a good folder, a folder that cannot
// be made and an address that is refused.
TEST_F(Dispatch, DefaultRolesStartTheCrashReporterInTheDataFolder) {
  const std::string folder = "C:\\Users\\test\\AppData\\Local\\Velkor\\reports";
  std::vector<std::string> lines;
  app::ReportsSettings s;
  s.Collector = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/velkor";
  s.Release = "velkor-windows@0.5.0+5";
  s.Environment = "production";
  s.Client = "velkor-windows/0.5.0";
  s.OSName = "Windows";
  s.OSVersion = "10.0.19045";
  s.Folder = folder;
  s.Log = [&](std::string_view l) { lines.emplace_back(l); };
  auto r = DefaultRoles();
  auto stop = r.StartReports(s);
  EXPECT_TRUE(crashreport::Enabled());
  stop();
  EXPECT_FALSE(crashreport::Enabled());
  EXPECT_TRUE(lines.empty()) << lines.front();
  // On the user's drive, not in a folder of the working directory named like a Windows path.
  EXPECT_TRUE(std::filesystem::is_regular_file(world_.Host(folder + "\\crash.txt")));
  std::ifstream meta(world_.Host(folder + "\\crash.meta.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta), {}),
            R"({"release":"velkor-windows@0.5.0+5","environment":"production","client":"velkor-windows/0.5.0",)"
            R"("osName":"Windows","osVersion":"10.0.19045","osDesktop":""})");
  for (auto& e : std::filesystem::directory_iterator(".")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("C:")) << e.path();
  }

  // A file where the folder should be: the reporter stays off and says why.
  std::filesystem::remove_all(world_.Host(folder));
  std::ofstream(world_.Host(folder)) << "x";
  stop = r.StartReports(s);
  EXPECT_FALSE(crashreport::Enabled());
  // A start that failed still returns a function that can be called, so callers need no check
  // before stopping; the refused address below relies on it too.
  stop();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Отчёты об ошибках: каталог недоступен: ")) << lines[0];

  // An address that does not parse: its own line, nothing made.
  s.Collector = "ftp://0123456789abcdef0123456789abcdef@127.0.0.1/velkor";
  s.Folder = folder + "2";
  r.StartReports(s)();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Отчёты об ошибках: адрес приёмника не разобран, отчёты выключены");
  EXPECT_FALSE(std::filesystem::exists(world_.Host(s.Folder)));
}

// The whole text has to be a non-negative number: "5a" is not read as 5, and a leading blank is
// enough to give 0.
TEST(BuildSettings, VersionCode) {
  BuildSettings b;
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"5", 5}, {"12", 12}, {"-3", 0}, {"x", 0}, {"", 0}, {"5a", 0}, {" 5", 0}}) {
    b.VersionCode = text;
    EXPECT_EQ(b.Code(), want) << text;
  }
}

TEST(ParsePIDs, Items) {
  // Blanks around an item are trimmed and empty items are skipped, so these four items give three
  // ids.
  EXPECT_EQ(ParsePIDs(" 10, 11,,12 "), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(ParsePIDs(""), (std::vector<uint32_t>{}));
  // One bad item refuses the whole list, although 1 is valid, and the message quotes the item
  // without its blank.
  auto bad = ParsePIDs("1, 0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "неверный номер процесса: \"0\"");
  EXPECT_FALSE(ParsePIDs("1;2"));
}

}  // namespace
}  // namespace velkor::cmd
