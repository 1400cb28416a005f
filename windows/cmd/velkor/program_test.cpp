// The built program run as a real process by an isolated Windows user: its own
// substitute home (drive C: inside it), USERPROFILE, LOCALAPPDATA and TEMP. Each
// case checks the exit code, standard output and error, the role logs and the
// message boxes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "base/slack.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/session.h"
#include "windows/syncroot/syncroot.h"
#include "windows/app/objects.h"
#include "windows/cmd/velkor/args.h"

namespace velkor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kInstalled = "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";
constexpr const char* kData = "C:\\Users\\ivan\\AppData\\Local\\Velkor";
constexpr const char* kProgramDir = "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor";
constexpr const char* kShortcut = "C:\\Users\\ivan\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process of the program with its output in files.
struct Running {
  pid_t pid = -1;
  std::string out, err;
  std::optional<int> code;

  // Waits up to limit; the exit code (or the signal's negative).
  std::optional<int> Wait(milliseconds limit = base::Roomy(30s)) {
    if (code) return code;
    auto until = steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return code;
      }
      if (steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Running() {
    if (pid > 0 && !code) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One copy of the program for the suite; each user gets a hard link to it.
    char tmpl[] = "/tmp/velkor-program-XXXXXX";
    suite_ = mkdtemp(tmpl);
    fs::copy_file(VELKOR_EXE, suite_ + "/Velkor.exe");
  }
  static void TearDownTestSuite() {
    // A folder deleter an uninstall started may still be ending: retry what it took away under our feet.
    std::error_code ec;
    for (int i = 0; i < 100 && (fs::remove_all(suite_, ec), fs::exists(suite_)); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  void SetUp() override {
    static int n = 0;
    dir_ = suite_ + "/user" + std::to_string(++n);
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/drives/C/Users/ivan/AppData/Local/Temp");
    fs::create_directories(home_ + "/drives/C/Windows/System32");
    fs::copy_file(VELKOR_SCHTASKS_EXE, home_ + "/drives/C/Windows/System32/schtasks.exe");
    fs::copy_file(VELKOR_CMD_EXE, home_ + "/drives/C/Windows/System32/cmd.exe");
    chmod(home_.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);  // this process reads the same records
    env_ = {{"VELKOR_WINSIM_HOME", home_},
            {"USERPROFILE", "C:\\Users\\ivan"},
            {"LOCALAPPDATA", "C:\\Users\\ivan\\AppData\\Local"},
            {"APPDATA", "C:\\Users\\ivan\\AppData\\Roaming"},
            {"TEMP", "C:\\Users\\ivan\\AppData\\Local\\Temp"},
            {"PATH", "/usr/bin:/bin"},
            {"TZ", "UTC"}};
    Install(kInstalled);
  }
  void TearDown() override { unsetenv("VELKOR_WINSIM_HOME"); }

  // The host path of a C:\ path.
  std::string Host(std::string win) const {
    win = win.substr(2);
    for (auto& c : win) if (c == '\\') c = '/';
    return home_ + "/drives/C" + win;
  }
  void Install(const std::string& win) {
    fs::create_directories(fs::path(Host(win)).parent_path());
    std::error_code ec;
    fs::create_hard_link(suite_ + "/Velkor.exe", Host(win), ec);
    if (ec) fs::copy_file(suite_ + "/Velkor.exe", Host(win));
  }
  std::string Log(const std::string& name) const { return readFile(Host(std::string(kData) + "\\" + name)); }

  std::unique_ptr<Running> Start(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = "") {
    static int n = 0;
    auto r = std::make_unique<Running>();
    std::string base = dir_ + "/run" + std::to_string(++n);
    r->out = base + ".out";
    r->err = base + ".err";
    std::ofstream(base + ".in") << input;
    std::vector<std::string> envs;
    for (auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvs{program};
    argvs.insert(argvs.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvs) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, r->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, r->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&r->pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    return r;
  }
  std::unique_ptr<Running> Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = Start(Host(kInstalled), args, input);
    EXPECT_TRUE(r->Wait()) << "the program did not end";
    return r;
  }
  bool WaitLog(const std::string& name, const std::string& part, milliseconds limit = base::Roomy(20s)) {
    auto until = steady_clock::now() + limit;
    while (Log(name).find(part) == std::string::npos) {
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Waits until the host path is gone (the detached folder deleter of an uninstall).
  static bool WaitGone(const std::string& host, milliseconds limit = base::Roomy(20s)) {
    auto until = steady_clock::now() + limit;
    while (fs::exists(host)) {
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until a process that is not our child has ended (it may stay a zombie: nobody reaps it here).
  static bool WaitEnded(pid_t pid, milliseconds limit = base::Roomy(20s)) {
    auto until = steady_clock::now() + limit;
    for (;;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  static inline std::string suite_;
  std::string dir_, home_;
  std::map<std::string, std::string> env_;
};

const std::string usage = std::string(kUsage) + "\n";

TEST_F(Program, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> unset;  // environment variables left out
    int code;
    std::string out;
    std::string err;
    std::string log;      // a role log (in the data folder) that must hold logLine
    std::string logLine;
    std::string box;  // the text of an error message box shown
  };
  const std::string built = " в этой сборке ещё нет";
  const Case cases[] = {
      {{"--version"}, "", {}, 0, "0.5.0\n", ""},
      {{"--version", "--engine"}, "", {}, 0, "0.5.0\n", ""},
      {{"-h"}, "", {}, 0, usage, ""},
      {{"--help", "--engine"}, "", {}, 0, usage, ""},
      {{"-nosuch"}, "", {}, 1, "", "Неверные параметры: неизвестный параметр -nosuch\n" + usage},
      {{"---x"}, "", {}, 1, "", "Неверные параметры: неверная запись параметра: ---x\n" + usage},
      {{"--sign-in"}, "", {}, 1, "", "Неверные параметры: у параметра нет значения: -sign-in\n" + usage},
      {{"--engine=maybe"}, "", {}, 1, "", "Неверные параметры: неверное значение параметра -engine\n" + usage},
      {{"--thumbnails", "--quiet"}, "", {}, 1, "", "--thumbnails запускается без других параметров.\n" + usage},
      {{"--sign-out", "--engine"}, "", {}, 1, "",
       "Выберите что-то одно: --sign-in, --sign-out, --engine, --install, --uninstall или --update.\n"},
      {{"--engine", "extra", "more"}, "", {}, 1, "", "Лишние параметры: [extra more]\n" + usage},
      {{"--engine"}, "", {"USERPROFILE"}, 1, "", "Не задана переменная окружения USERPROFILE\n"},
      {{"--sign-out"}, "", {"LOCALAPPDATA"}, 1, "", "Не задана переменная окружения LOCALAPPDATA\n"},
      {{"--install"}, "", {"LOCALAPPDATA"}, 1, "",
       "Установка Velkor не выполнена: Не задана переменная окружения LOCALAPPDATA\n", "", "",
       "Установка Velkor не выполнена: Не задана переменная окружения LOCALAPPDATA"},
      {{"--uninstall"}, "", {"USERPROFILE"}, 1, "",
       "Удаление Velkor не закончено: Не задана переменная окружения USERPROFILE\n", "", "",
       "Удаление Velkor не закончено: Не задана переменная окружения USERPROFILE"},
      {{"--sign-in", "ivan"}, "", {}, 1, "", "Пароль не получен со стандартного ввода.\n"},
      {{"--sign-in", "ivan"}, "\r\n", {}, 1, "", "Пароль пустой.\n"},
      {{"--sign-in", "ivan"}, "пароль\r\nлишнее", {}, 1, "", "Не удалось войти: входа" + built + "\n", "sign-in.log",
       ""},
      // Nobody can be signed in without an index: nothing to sign out.
      {{"--sign-out"}, "", {}, 0, "", "Вход не выполнен — выходить не из чего.\n", "sign-out.log", ""},
      {{"--engine", "--quiet"}, "", {}, 1, "", "", "engine.log",
       "Работа клиента завершилась ошибкой: работы клиента" + built},
      {{"--thumbnails", "-embedding"}, "", {}, 1, "", "", "thumbs.log",
       "Миниатюры: запасной сервер не зарегистрирован: сервера миниатюр" + built},
      {{"-thumbnails", "/Embedding"}, "", {"USERPROFILE"}, 1, "", ""},  // no log without the environment
      // An update run refuses into its log and gives the previous program back.
      {{"--update", "C:\\x.exe", "--nosuch"}, "", {}, 1, "", "", "update.log",
       "Обновление не выполнено: Неверные параметры: неизвестный параметр -nosuch\n" + std::string(kUsage) +
           "; запускаю прежнюю программу"},
      {{"--update=C:\\x.exe", "--pids", "12, ab"}, "", {}, 1, "", "", "update.log",
       "Обновление не выполнено: неверный номер процесса: \"ab\"; запускаю прежнюю программу"},
      {{"--update=C:\\x.exe", "--pids=12,13"}, "", {}, 1, "", "", "update.log",
       "Обновление не выполнено: C:\\x.exe — не установленная программа; запускаю прежнюю программу"},
      {{"--update=C:\\x.exe", "--engine"}, "", {}, 1, "", "", "update.log",
       "Обновление не выполнено: Выберите что-то одно: --sign-in, --sign-out, --engine, --install, --uninstall "
       "или --update.; запускаю прежнюю программу"},
  };
  // An update run that refuses starts the previous program, a watchdog. A watchdog
  // already runs in this session (the test holds its mutex and listens for the show
  // event), so each started one shows it and ends instead of starting engines that
  // would write their logs into later cases and outlive the test.
  auto watchdog = app::takeMutex(app::kWatchdogMutex);
  ASSERT_TRUE(watchdog) << watchdog.error();
  auto show = app::createEvent(app::kShowEvent, "событие показа окна");
  ASSERT_TRUE(show) << show.error();
  for (const auto& c : cases) {
    std::string name;
    for (auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    auto saved = env_;
    for (auto& v : c.unset) env_.erase(v);
    fs::remove_all(Host(kData));
    fs::remove_all(home_ + "/shell");
    auto r = Run(c.args, c.input);
    env_ = saved;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(readFile(r->out), c.out);
    EXPECT_EQ(readFile(r->err), c.err);
    if (!c.log.empty()) {
      EXPECT_TRUE(fs::exists(Host(std::string(kData) + "\\" + c.log)));
      EXPECT_NE(Log(c.log).find(c.logLine), std::string::npos) << Log(c.log);
    }
    for (auto& p : winsim::StartedProcesses()) EXPECT_TRUE(WaitEnded(static_cast<pid_t>(p.pid))) << p.commandLine;
    auto boxes = winsim::MessageBoxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].caption, "Velkor");
      EXPECT_EQ(boxes[0].text, c.box);
      EXPECT_EQ(boxes[0].type, 0x10u);  // error icon, OK button
    }
  }
  // The update run left nothing on standard error and wrote no other log.
  EXPECT_FALSE(fs::exists(Host(std::string(kData) + "\\engine.log")));
}

TEST_F(Program, UninstallLogsInTheTemporaryFolder) {
  // Nothing installed, nobody signed in: every step finds nothing to remove.
  auto r = Run({"--uninstall"});
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(readFile(r->err), "Вход не выполнен — выходить не из чего.\n");
  std::string log = readFile(Host("C:\\Users\\ivan\\AppData\\Local\\Temp\\Velkor-uninstall.log"));
  EXPECT_NE(log.find(" Удаление выполнено\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(Host(std::string(kData))));
  EXPECT_TRUE(winsim::MessageBoxes().empty());
  // The program folder goes through the detached interpreter; the test ends after it.
  EXPECT_TRUE(WaitGone(Host(kProgramDir)));
}

TEST_F(Program, ALogThatCannotOpenGoesToStandardError) {
  // The data folder's place is taken by a file.
  fs::create_directories(Host("C:\\Users\\ivan\\AppData\\Local"));
  std::ofstream(Host(kData)) << "x";
  auto r = Run({"--engine"});
  EXPECT_EQ(r->code, 1);
  std::string err = readFile(r->err);
  EXPECT_EQ(err.rfind("Журнал engine.log не открылся: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nРабота клиента завершилась ошибкой: работы клиента в этой сборке ещё нет\n"),
            std::string::npos)
      << err;
}

// What is left of the program for this user: files, registry keys, the logon
// task, the shortcut, sync-root registrations and navigation-pane nodes.
std::vector<std::string> Leftovers(const std::function<std::string(std::string)>& host, const std::string& home) {
  std::vector<std::string> left;
  for (const char* win : {kProgramDir, kData, kShortcut}) {
    if (fs::exists(host(win))) left.push_back(win);
  }
  for (const char* key : {"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor",
                          "HKCU\\Software\\Classes\\AppUserModelId\\ru.velkor.windows",
                          "HKCU\\Software\\Classes\\CLSID\\{836F6ED6-2763-42AB-8B51-D52462146882}"}) {
    if (winsim::RegHasKey(key)) left.push_back(key);
  }
  std::error_code ec;
  for (auto& e : fs::directory_iterator(home + "/tasks", ec)) left.push_back("задание " + e.path().filename().string());
  if (auto roots = syncroot::Current()) {
    for (auto& id : *roots) left.push_back("регистрация " + id);
  } else {
    left.push_back("регистрации не прочитаны: " + roots.error().Message());
  }
  std::string sid = winsim::UserSid();
  auto mine = [&](std::string_view id) { return id.starts_with("Velkor!" + sid + "!"); };
  if (auto keys = syncroot::Keys(mine)) {
    for (auto& k : *keys) left.push_back("раздел " + k);
  }
  for (auto& n : winsim::RegSubKeys("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace")) {
    left.push_back("узел " + n);
  }
  return left;
}

TEST_F(Program, SetupInstallsRunsAndUninstallLeavesNothing) {
  ASSERT_FALSE(winsim::StartFromEnvironment());
  fs::remove(Host(kInstalled));  // a fresh machine
  std::string setup = "C:\\Users\\ivan\\Downloads\\VELKOR-SETUP (2).exe";
  Install(setup);
  // A setup-named file installs itself; other switches do not prevent it.
  auto r = Start(Host(setup), {"--quiet"});
  ASSERT_TRUE(r->Wait());
  EXPECT_EQ(r->code, 0) << readFile(r->err);
  EXPECT_NE(Log("install.log").find("Установка 0.5.0 (5) из " + setup + ": установлена \"\" (0), есть false — Fresh"),
            std::string::npos)
      << Log("install.log");
  EXPECT_EQ(readFile(Host(kInstalled)), readFile(VELKOR_EXE));
  auto sc = winsim::ReadShortcut(kShortcut);
  ASSERT_TRUE(sc) << sc.error();
  EXPECT_EQ(sc->path, kInstalled);
  EXPECT_EQ(sc->workingDir, kProgramDir);
  EXPECT_EQ(sc->icon, std::string(kInstalled) + ",0");
  EXPECT_EQ(sc->description, "Хранилище Velkor в Проводнике");
  std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";
  EXPECT_EQ(winsim::RegGetString(key, "UninstallString"), "\"" + std::string(kInstalled) + "\" --uninstall");
  EXPECT_EQ(winsim::RegGetString(key, "DisplayVersion"), "0.5.0");
  EXPECT_TRUE(fs::exists(home_ + "/tasks/Velkor.xml"));
  EXPECT_TRUE(winsim::MessageBoxes().empty());

  // The installed program was started: the watchdog. The console's close ends it.
  ASSERT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс "));
  pid_t watchdog = 0;
  for (auto& p : winsim::StartedProcesses()) {
    if (p.parent == static_cast<uint32_t>(r->pid) && p.commandLine == kInstalled) watchdog = static_cast<pid_t>(p.pid);
  }
  ASSERT_GT(watchdog, 0);
  kill(watchdog, SIGTERM);
  auto until = steady_clock::now() + base::Roomy(15s);
  while (app::mutexExists(app::kWatchdogMutex).value_or(true) && steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app::mutexExists(app::kWatchdogMutex), false);

  auto v = Run({"--version"});
  EXPECT_EQ(v->code, 0);
  EXPECT_EQ(readFile(v->out), "0.5.0\n");

  // What the engine, the toasts and the thumbnails register stands here for
  // their components: a sync root with its navigation node, the toast sender, the class.
  std::string sid = winsim::UserSid();
  std::string id = "Velkor!" + sid + "!ivan";
  ASSERT_FALSE(syncroot::Register(id, "C:\\Users\\ivan\\Velkor",
                                  {"Velkor", std::string(kInstalled) + ",0", "0.5.0", ""}));
  ASSERT_FALSE(winsim::RegPutString("HKCU\\Software\\Classes\\AppUserModelId\\ru.velkor.windows", "DisplayName", "Velkor"));
  ASSERT_FALSE(winsim::RegPutString(
      "HKCU\\Software\\Classes\\CLSID\\{836F6ED6-2763-42AB-8B51-D52462146882}\\LocalServer32", "",
      "\"" + std::string(kInstalled) + "\" --thumbnails"));
  ASSERT_FALSE(winsim::RegPutString(
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\{AAAAAAAA-0000-0000-0000-000000000001}", "", id));
  EXPECT_FALSE(Leftovers([&](std::string w) { return Host(w); }, home_).empty());

  auto u = Run({"--uninstall"});
  EXPECT_EQ(u->code, 0);
  EXPECT_EQ(readFile(u->err), "Вход не выполнен — выходить не из чего.\n");
  std::string log = readFile(Host("C:\\Users\\ivan\\AppData\\Local\\Temp\\Velkor-uninstall.log"));
  EXPECT_NE(log.find("Удаление папок запущено (вне задания вызвавшего)"), std::string::npos) << log;
  EXPECT_NE(log.find("Сняты узлы области навигации без регистрации: "), std::string::npos) << log;
  EXPECT_TRUE(winsim::MessageBoxes().empty());  // nothing unsent, nothing unrevoked: no closing message
  // The program folder goes through the detached interpreter.
  EXPECT_TRUE(WaitGone(Host(kProgramDir)));
  EXPECT_EQ(Leftovers([&](std::string w) { return Host(w); }, home_), std::vector<std::string>{});
  bool deleter = false;
  for (auto& p : winsim::StartedProcesses()) {
    if (p.commandLine.starts_with("\"C:\\Windows\\System32\\cmd.exe\" /d /c for /l %i in (1,1,90) do @(")) {
      deleter = true;
      EXPECT_EQ(p.flags, 0x9000200u);  // no window, own group, out of the caller's job
      EXPECT_TRUE(p.hidden);
    }
  }
  EXPECT_TRUE(deleter);
}

TEST_F(Program, SetupNamedFileWithARoleFlagIsTheProgram) {
  std::string setup = "C:\\Users\\ivan\\Downloads\\VELKOR-SETUP (2).exe";
  Install(setup);
  // With a role flag it is the program as any other: --at-logon runs the watchdog.
  auto w = Start(Host(setup), {"--at-logon"});
  ASSERT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс "));
  kill(w->pid, SIGINT);  // Ctrl+C
  EXPECT_EQ(w->Wait(), 0);
  // At logon every engine start is quiet.
  auto started = winsim::StartedProcesses();
  ASSERT_GE(started.size(), 1u);
  EXPECT_EQ(started[0].commandLine, "\"" + setup + "\" --engine --quiet");
  EXPECT_FALSE(fs::exists(home_ + "/tasks/Velkor.xml"));  // nothing was installed
}

TEST_F(Program, ProgramOutsideTheDrivesHasNoPath) {
  auto r = Start(VELKOR_EXE, {});
  ASSERT_TRUE(r->Wait());
  EXPECT_EQ(r->code, 1);
  EXPECT_NE(Log("watchdog.log").find(" Не найден путь программы: "), std::string::npos);
  auto i = Start(VELKOR_EXE, {"--install"});
  ASSERT_TRUE(i->Wait());
  EXPECT_EQ(i->code, 1);
  EXPECT_EQ(readFile(i->err).rfind("Установка Velkor не выполнена: не найден путь программы: ", 0), 0u);
}

TEST_F(Program, WatchdogRestartsTheEngineAndASecondOneShowsIt) {
  // An empty login counts no role: this is the watchdog.
  auto first = Start(Host(kInstalled), {"--sign-in="});
  ASSERT_TRUE(WaitLog("watchdog.log", "Работа клиента вышла с кодом 1 через "));
  EXPECT_NE(Log("watchdog.log").find("; перезапуск через 1s"), std::string::npos) << Log("watchdog.log");
  EXPECT_TRUE(WaitLog("engine.log", "Работа клиента завершилась ошибкой: "));
  // After an interactive launch only the first engine start is not quiet.
  ASSERT_TRUE(WaitLog("watchdog.log", "перезапуск через 2s"));
  auto started = winsim::StartedProcesses();
  ASSERT_GE(started.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(started[i].parent, static_cast<uint32_t>(first->pid));
    EXPECT_EQ(started[i].flags, 0x8000000u);  // no console window
    EXPECT_TRUE(started[i].hidden);
    EXPECT_EQ(started[i].commandLine, std::string(kInstalled) + (i ? " --engine --quiet" : " --engine"));
  }

  // An engine with a shell would listen for the show event; this test does.
  auto show = app::createEvent(app::kShowEvent, "событие показа окна");
  ASSERT_TRUE(show) << show.error();
  auto second = Start(Host(kInstalled), {"--at-logon"});
  ASSERT_TRUE(second->Wait(base::Roomy(15s)));
  EXPECT_EQ(second->code, 0);
  EXPECT_EQ(app::waitEvent(*show, 1s), true);
  EXPECT_NE(Log("watchdog.log").find(
                "Сторож уже запущен в этом сеансе: его окно выведено вперёд, второй сторож не нужен"),
            std::string::npos);
  EXPECT_EQ(winsim::ForegroundGrants(), (std::vector<uint32_t>{0xFFFFFFFF}));
  EXPECT_EQ(first->Wait(0ms), std::nullopt);  // the first one goes on

  kill(first->pid, SIGTERM);  // the console's close
  EXPECT_EQ(first->Wait(), 0);
  std::string log = Log("watchdog.log");
  EXPECT_NE(log.find("Сторож остановлен"), std::string::npos) << log;
  EXPECT_EQ(app::mutexExists(app::kWatchdogMutex), false);
}

}  // namespace
}  // namespace velkor::cmd
