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
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <thread>

#include "platform/winapi/com.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/creds.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/inspect.h"
#include "base/slack.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/runtime.h"
#include "platform/winsim/session.h"
#include "windows/syncroot/syncroot.h"
#include "windows/app/objects.h"
#include "windows/cmd/velkor/running_test.h"
#include "windows/cmd/velkor/args.h"
#include "windows/creds/creds.h"
#include "windows/install/install.h"
#include "windows/queue/queue.h"
#include "windows/app/signout.h"
#include "testnode/node.h"
#include "testnode/service.h"
#include "testnode/tree.h"
#include "testnode/uploads.h"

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

using velkor::cmdtest::Running;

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
    env_ = cmdtest::UserEnvironment(home_);
    Install(kInstalled);
  }
  void TearDown() override { unsetenv("VELKOR_WINSIM_HOME"); }

  // The host path of a C:\ path.
  std::string Host(const std::string& win) const { return cmdtest::HostPath(home_, win); }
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
    std::string base = dir_ + "/run" + std::to_string(++n);
    return cmdtest::Spawn(program, args, env_, base, input);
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

// The thumbnail class registered as a local server by this process, on a
// thread of its own, for as long as the value lives.
class ClassHeld {
 public:
  ClassHeld() {
    std::promise<void> ready;
    t_ = std::jthread([this, &ready](std::stop_token st) {
      constexpr winapi::GUID clsid = winapi::ParseGUID("{836F6ED6-2763-42AB-8B51-D52462146882}");
      EXPECT_GE(winapi::CoInitializeEx(nullptr, winapi::COINIT_MULTITHREADED), 0);
      void* unknown = winsim::NewShellItem("C:\\x");
      uint32_t cookie = 0;
      EXPECT_EQ(winapi::CoRegisterClassObject(&clsid, unknown, winapi::CLSCTX_LOCAL_SERVER,
                                              winapi::REGCLS_MULTIPLEUSE, &cookie), 0);
      ready.set_value();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait(lk, st, [] { return false; });
      winapi::CoRevokeClassObject(cookie);
      reinterpret_cast<uint32_t (*)(void*)>((*static_cast<void* const* const*>(unknown))[2])(unknown);
      winapi::CoUninitialize();
    });
    ready.get_future().wait();
  }

 private:
  std::jthread t_;
};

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
      // Nobody signed in and no unfinished sign-out: nothing to sign out.
      {{"--sign-out"}, "", {}, 0, "", "Вход не выполнен — выходить не из чего.\n", "sign-out.log", ""},
      // (An engine with nobody signed in waits in the tray: Engine.NobodySignedInWaitsInTheTrayUntilTheStopFile.)
      // The class is registered by this test (as by a running engine): the fallback cannot take it.
      {{"--thumbnails", "-embedding"}, "", {}, 1, "", "", "thumbs.log",
       "Миниатюры: запасной сервер не зарегистрирован: CoRegisterClassObject: 0x800401fc"},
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
  ClassHeld held;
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

// The environment reaches the program in UTF-16, as on Windows: a Cyrillic
// user name (which the ANSI form cannot hold) still leads to every folder.
TEST_F(Program, ACyrillicUserNameLeadsToTheUsersFolders) {
  const std::string user = "C:\\Users\\Иван";
  fs::create_directories(Host(user + "\\AppData\\Local\\Temp"));
  env_["USERPROFILE"] = user;
  env_["LOCALAPPDATA"] = user + "\\AppData\\Local";
  env_["APPDATA"] = user + "\\AppData\\Roaming";
  env_["TEMP"] = user + "\\AppData\\Local\\Temp";
  auto r = Run({"--uninstall"});
  EXPECT_EQ(r->code, 0) << readFile(r->err);
  std::string log = readFile(Host(user + "\\AppData\\Local\\Temp\\Velkor-uninstall.log"));
  EXPECT_NE(log.find(" Удаление выполнено\n"), std::string::npos) << log << readFile(r->err);
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\????")));
}

TEST_F(Program, ALogThatCannotOpenGoesToStandardError) {
  // The data folder's place is taken by a file.
  fs::create_directories(Host("C:\\Users\\ivan\\AppData\\Local"));
  std::ofstream(Host(kData)) << "x";
  // Nobody is signed in: the engine waits in the tray until the console's close.
  auto r = Start(Host(kInstalled), {"--engine"});
  const std::string waiting = "\nВход не выполнен: значок у часов и окно входа ждут входа\n";
  auto until = steady_clock::now() + base::Roomy(20s);
  while (readFile(r->err).find(waiting) == std::string::npos && steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  kill(r->pid, SIGTERM);
  ASSERT_TRUE(r->Wait());
  EXPECT_EQ(r->code, 0);
  std::string err = readFile(r->err);
  EXPECT_EQ(err.rfind("Журнал engine.log не открылся: ", 0), 0u) << err;
  EXPECT_NE(err.find(waiting), std::string::npos) << err;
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
  EXPECT_TRUE(readFile(Host(kInstalled)) == readFile(VELKOR_EXE));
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
  // The toast sender is registered with its name and picture.
  EXPECT_EQ(winsim::RegGetString("HKCU\\Software\\Classes\\AppUserModelId\\ru.velkor.windows", "DisplayName"), "Velkor");
  EXPECT_TRUE(fs::exists(Host(std::string(kData) + "\\icon.png")));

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
  // A saved sign-in, but the sync folder's place is taken by a file: every
  // engine start fails.
  ASSERT_FALSE(winsim::KeepCredentialsIn(home_));
  ASSERT_FALSE(creds::Save("ivan", "токен"));
  std::ofstream(Host("C:\\Users\\ivan\\Velkor")) << "x";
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
  winsim::KeepCredentialsIn("");
}

class Account : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    ASSERT_FALSE(winsim::KeepCredentialsIn(home_));  // the store the program's processes use
    std::string why;
    if (!cmdtest::privateNetwork(why)) GTEST_SKIP() << "no network of the test's own (" << why << "): the node's port may be taken";
    tree_ = std::make_shared<testnode::Tree>();
    tree_->AddUser({"u1", "ivan", "пароль"});
    tree_->AddUser({"u2", "petr", "секрет"});
    StartNode();
  }
  // The node on the build's first address, serving the tree.
  void StartNode() {
    testnode::Node::Options o;
    o.port = 8080;
    auto node = testnode::Node::Start(o);
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    node_->Serve(tree_);
  }
  void TearDown() override {
    if (node_) node_->Close();
    winsim::KeepCredentialsIn("");
    Program::TearDown();
  }
  std::unique_ptr<Running> SignIn(const std::string& login, const std::string& password) {
    return Run({"--sign-in", login}, password + "\n");
  }
  static creds::Saved Saved() {
    auto s = creds::Load();
    return s ? *s : creds::Saved{};
  }

  std::shared_ptr<testnode::Tree> tree_;
  std::unique_ptr<testnode::Node> node_;
};

TEST_F(Account, SignInSavesTheTokenAndTheNextOneRevokesThePrevious) {
  auto first = Run({"--sign-in", "ivan"}, "пароль\r\nлишнее");
  EXPECT_EQ(first->code, 0) << readFile(first->err);
  EXPECT_EQ(readFile(first->err), "Вы вошли как ivan.\n");
  auto one = Saved();
  EXPECT_EQ(one.Login, "ivan");
  EXPECT_TRUE(tree_->TokenValid(one.Token));
  bool named = false;
  for (const auto& r : node_->Log()) {
    if (r.path == "/api/auth/tokens") named = r.body.find("Windows — ") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the device name";

  // The same account typed otherwise keeps the saved form; the old token goes.
  auto second = SignIn(" IVAN ", "пароль");
  EXPECT_EQ(second->code, 0) << readFile(second->err);
  auto two = Saved();
  EXPECT_EQ(two.Login, "ivan");
  EXPECT_NE(two.Token, one.Token);
  EXPECT_TRUE(tree_->TokenValid(two.Token));
  EXPECT_FALSE(tree_->TokenValid(one.Token));
  EXPECT_EQ(node_->Count("DELETE", "/api/auth/tokens/current"), 1u);
  EXPECT_EQ(tree_->Tokens(), 1u);
  EXPECT_EQ(Log("sign-in.log").find("пароль"), std::string::npos) << "the password is never logged";
}

TEST_F(Account, SignInRefusals) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto saved = Saved();
  size_t logins = node_->Count("POST", "/api/auth/login");

  auto other = SignIn("petr", "секрет");
  EXPECT_EQ(other->code, 1);
  EXPECT_EQ(readFile(other->err),
            "Не удалось войти: Вы вошли как «ivan». Чтобы войти как «petr», сначала выйдите: Velkor.exe --sign-out — "
            "неотправленное перенесётся в «Velkor — не отправлено»\n");
  EXPECT_EQ(node_->Count("POST", "/api/auth/login"), logins) << "nothing sent for another account";

  std::string record = std::string(kData) + "\\sign-out.json";
  std::ofstream(Host(record)) << R"({"phase":"revoked","root":"C:\\Users\\ivan\\Velkor","waiting":["a.txt"]})";
  auto during = SignIn("ivan", "пароль");
  EXPECT_EQ(during->code, 1);
  EXPECT_EQ(readFile(during->err), "Не удалось войти: Идёт выход из учётной записи: закройте «a.txt» и выполните "
                                   "выход ещё раз. Войдите после этого.\n");
  fs::remove(Host(record));

  auto wrong = SignIn("ivan", "не тот");
  EXPECT_EQ(wrong->code, 1);
  EXPECT_TRUE(readFile(wrong->err).starts_with("Не удалось войти: ")) << readFile(wrong->err);
  EXPECT_EQ(node_->Count("POST", "/api/auth/login"), logins + 1);
  EXPECT_EQ(Saved().Token, saved.Token) << "the saved sign-in stays";
  EXPECT_TRUE(tree_->TokenValid(saved.Token));
}

TEST_F(Account, SignOutWithoutAnEngine) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto token = Saved().Token;

  // No answer from the service: nothing changes.
  node_->Close();
  auto refused = Run({"--sign-out"});
  EXPECT_EQ(refused->code, 1);
  EXPECT_EQ(readFile(refused->err), "Не удалось выйти: Нет связи с сервером — выход не выполнен\n");
  EXPECT_EQ(Saved().Token, token);
  EXPECT_FALSE(fs::exists(Host(std::string(kData) + "\\sign-out.json")));
  StartNode();

  auto out = Run({"--sign-out"});
  EXPECT_EQ(out->code, 0) << readFile(out->err);
  EXPECT_EQ(readFile(out->err), "Неотправленного нет: в «не отправлено» ничего не переносится.\nВы вышли.\n");
  EXPECT_FALSE(creds::Load());
  EXPECT_FALSE(tree_->TokenValid(token));
  EXPECT_EQ(node_->Count("DELETE", "/api/auth/tokens/current"), 1u);
  for (const char* f : {"sign-out.json", "sign-out.result", "sign-out.list"}) {
    EXPECT_FALSE(fs::exists(Host(std::string(kData) + "\\" + f))) << f;
  }
  EXPECT_NE(Log("sign-out.log").find("Токен отозван на сервере"), std::string::npos);
  EXPECT_NE(Log("sign-out.log").find("Выход выполнен"), std::string::npos);

  auto again = Run({"--sign-out"});
  EXPECT_EQ(again->code, 0);
  EXPECT_EQ(readFile(again->err), "Вход не выполнен — выходить не из чего.\n");
  // Signed out, the other account may sign in.
  EXPECT_EQ(SignIn("petr", "секрет")->code, 0);
  EXPECT_EQ(Saved().Login, "petr");
}

TEST_F(Account, SignOutMovesTheFolderIntoUnsent) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  std::string root = "C:\\Users\\ivan\\Velkor";
  std::string unsent = "C:\\Users\\ivan\\Velkor — не отправлено";
  fs::create_directories(Host(root + "\\Папка"));
  std::ofstream(Host(root + "\\Папка\\отчёт.txt"), std::ios::binary) << "не отправлен";
  std::ofstream(Host(root + "\\a.bin"), std::ios::binary) << std::string(70000, '\x01');

  auto out = Run({"--sign-out"});
  EXPECT_EQ(out->code, 0) << readFile(out->err);
  EXPECT_EQ(readFile(out->err), "Не отправлено — переносится в " + unsent + ":\n  a.bin\n  Папка\\отчёт.txt\nВы вышли.\n");
  EXPECT_EQ(readFile(Host(unsent + "\\Папка\\отчёт.txt")), "не отправлен");
  EXPECT_EQ(readFile(Host(unsent + "\\a.bin")), std::string(70000, '\x01'));
  EXPECT_FALSE(fs::exists(Host(root)));
  EXPECT_FALSE(fs::exists(Host(std::string(kData) + "\\index.sqlite3")));
  EXPECT_FALSE(creds::Load());
}

TEST_F(Account, SignOutOfARunningEngineWaitsForItsResult) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  // This test stands in for the running engine: its mutex and its sign-out event.
  auto engine = app::takeMutex(app::kEngineMutex);
  ASSERT_TRUE(engine) << engine.error();
  auto event = app::createEvent(app::kSignOutEvent, "событие выхода");
  ASSERT_TRUE(event) << event.error();

  auto cmd = Start(Host(kInstalled), {"--sign-out"});
  auto asked = app::waitEvent(*event, 20s);
  ASSERT_TRUE(asked && *asked);
  auto second = Run({"--sign-out"});
  EXPECT_EQ(second->code, 1);
  EXPECT_EQ(readFile(second->err), "Не удалось выйти: Выход уже выполняется в другом окне — дождитесь его итога\n");
  auto signin = SignIn("ivan", "пароль");
  EXPECT_EQ(readFile(signin->err),
            "Не удалось войти: Идёт выход из учётной записи. Войдите после того, как он закончится.\n");

  std::string data = std::string(kData) + "\\";
  std::ofstream(Host(data + "sign-out.list")) << app::listBody({"C:\\Users\\ivan\\Velkor — не отправлено", {"a.txt"}, {}, {}});
  std::ofstream(Host(data + "sign-out.result")) << "failed: файл «a.txt» открыт\n";
  ASSERT_TRUE(cmd->Wait());
  EXPECT_EQ(cmd->code, 1);
  EXPECT_EQ(readFile(cmd->err),
            "Не отправлено — переносится в C:\\Users\\ivan\\Velkor — не отправлено:\n  a.txt\n"
            "Не удалось выйти: выход не закончен: файл «a.txt» открыт\n");
  EXPECT_FALSE(fs::exists(Host(data + "sign-out.result")));
  EXPECT_FALSE(fs::exists(Host(data + "sign-out.list")));

  // An engine that ends without a result.
  auto lost = Start(Host(kInstalled), {"--sign-out"});
  asked = app::waitEvent(*event, 20s);
  ASSERT_TRUE(asked && *asked);
  engine->Close();
  ASSERT_TRUE(lost->Wait());
  EXPECT_EQ(readFile(lost->err),
            "Не удалось выйти: работа клиента завершилась, не сообщив итог выхода — повторите выход\n");
}

TEST_F(Account, UninstallSignsOutFirstAndSaysWhenTheServiceWasSilent) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto token = Saved().Token;
  node_->Close();  // uninstalling goes on without the service, and says so
  auto r = Run({"--uninstall"});
  EXPECT_EQ(r->code, 0) << readFile(r->err);
  EXPECT_EQ(readFile(r->err),
            "Неотправленного нет: в «не отправлено» ничего не переносится.\n" + std::string(install::kUnrevokedNote) +
                "\nВы вышли.\n");
  EXPECT_FALSE(creds::Load());
  EXPECT_TRUE(tree_->TokenValid(token)) << "the service never heard of it";
  auto boxes = winsim::MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("Токены доступа"), std::string::npos) << boxes[0].text;
}

// The update run of a release: a copy of the program that is newer than the
// installed one, here a stand-in script reporting 0.4.0 that notes each start.
class Update : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    marker_ = dir_ + "/old-started";
    fs::remove(Host(kInstalled));  // not through the hard link
    std::ofstream(Host(kInstalled)) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 0.4.0; exit 0; fi\n"
                                       "echo started >> " + marker_ + "\n";
    chmod(Host(kInstalled).c_str(), 0700);
    Install(kRelease);
  }
  std::string Version() {
    auto r = Run({"--version"});
    return readFile(r->out);
  }
  // An old process of the program that ends soon.
  pid_t Old() {
    pid_t pid = 0;
    char sleep[] = "/bin/sleep", time[] = "0.3";
    char* argv[] = {sleep, time, nullptr};
    EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    return pid;
  }
  static constexpr const char* kRelease = "C:\\Users\\ivan\\AppData\\Local\\Velkor\\update\\Velkor-0.5.0.exe";
  std::string marker_;
};

TEST_F(Update, TheReleaseReplacesTheInstalledProgramAndStartsIt) {
  ASSERT_FALSE(winsim::StartFromEnvironment());
  ASSERT_EQ(Version(), "0.4.0\n");
  pid_t old = Old();
  auto u = Start(Host(kRelease), {"--update", kInstalled, "--pids", std::to_string(old)});
  ASSERT_TRUE(u->Wait());
  EXPECT_EQ(u->code, 0) << Log("update.log");
  int st = 0;
  EXPECT_EQ(waitpid(old, &st, WNOHANG), old);  // the swap waited for it
  std::string log = Log("update.log");
  EXPECT_NE(log.find("Обновление до 0.5.0 (5): жду завершения прежней программы"), std::string::npos) << log;
  EXPECT_NE(log.find("Программа заменена новой"), std::string::npos) << log;
  EXPECT_NE(log.find("Обновление до 0.5.0 выполнено, программа запущена"), std::string::npos) << log;
  EXPECT_TRUE(readFile(Host(kInstalled)) == readFile(VELKOR_EXE));
  EXPECT_FALSE(fs::exists(Host(std::string(kInstalled) + ".new")));
  struct stat s {};
  ASSERT_EQ(stat(Host(kInstalled).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);  // runnable by the user only
  EXPECT_FALSE(fs::exists(marker_));   // the old program was not started again
  // The installed program was started; it is the new one.
  uint32_t started = 0;
  for (auto& p : winsim::StartedProcesses()) {
    if (p.parent == static_cast<uint32_t>(u->pid) && p.commandLine == kInstalled) started = p.pid;
  }
  ASSERT_NE(started, 0u);
  EXPECT_EQ(Version(), "0.5.0\n");
  // Nobody is signed in: its engine waits in the tray; the stop file ends it and that watchdog.
  EXPECT_TRUE(WaitLog("engine.log", "Вход не выполнен: значок у часов и окно входа ждут входа")) << Log("engine.log");
  std::ofstream(Host(std::string(kData) + "\\stop")) << "";
  EXPECT_TRUE(WaitEnded(static_cast<pid_t>(started))) << Log("watchdog.log");
}

TEST_F(Update, AFailedSwapKeepsTheOldProgramAndStartsItAgain) {
  ASSERT_FALSE(winsim::StartFromEnvironment());
  std::string before = readFile(Host(kInstalled));
  // A folder in the way of the copy beside the program: the copy fails.
  std::string next = Host(std::string(kInstalled) + ".new");
  fs::create_directories(next + "/inside");
  auto u = Start(Host(kRelease), {"--update", kInstalled, "--pids", std::to_string(Old())});
  ASSERT_TRUE(u->Wait());
  EXPECT_EQ(u->code, 1);
  std::string log = Log("update.log");
  EXPECT_NE(log.find("Обновление не выполнено: новая программа не записана рядом с прежней: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("; запускаю прежнюю программу"), std::string::npos) << log;
  EXPECT_EQ(readFile(Host(kInstalled)), before);
  EXPECT_TRUE(fs::exists(next + "/inside"));  // not the swap's to remove
  auto until = steady_clock::now() + 10s;
  // The marker is made before it is written: wait for its words, not for the file.
  while (readFile(marker_) != "started\n" && steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(marker_), "started\n");
  EXPECT_EQ(Version(), "0.4.0\n");
}

// The engine role with a saved sign-in against the node on the build's first
// address: the sync root registered and connected, the index bound to the
// login, a local file sent, and the stop file ending the run with code 0.
class Engine : public Account {
 protected:
  static constexpr const char* kRoot = "C:\\Users\\ivan\\Velkor";
  std::string Stop() const { return Host(std::string(kData) + "\\stop"); }
  // Ends a running engine through its stop file.
  void StopEngine(Running& r) {
    std::ofstream(Stop()) << "";
    ASSERT_TRUE(r.Wait()) << "the engine did not stop";
    EXPECT_EQ(r.code, 0) << Log("engine.log");
    EXPECT_FALSE(fs::exists(Stop()));
  }
  void SetUp() override {
    Account::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The whole service: uploads land in the tree, its files can be downloaded.
    auto s = testnode::Service::Over(tree_);
    ASSERT_TRUE(s) << s.error();
    service_ = *s;
    service_.Attach(*node_);
  }
  // The record of a file uploaded under that name.
  std::optional<nlohmann::json> Uploaded(const std::string& name) {
    for (auto& j : service_.uploads->Committed()) {
      if (j.value("name", "") == name) return j;
    }
    return std::nullopt;
  }
  template <typename F>
  static bool Eventually(F f, std::chrono::seconds limit = 20s) {
    auto until = steady_clock::now() + base::Roomy(limit);
    while (!f()) {
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  testnode::Service service_;
  std::shared_ptr<testnode::Content>& content_ = service_.content;
};

TEST_F(Engine, RunsRegisteredAndConnectedAndStopsInReverseOrder) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto e = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка подключена")) << Log("engine.log");
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_TRUE(ids->front().ends_with("!ivan")) << ids->front();
  auto at = syncroot::PathOf(ids->front());
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(*at, kRoot);

  // A file made in the folder once the writing side runs reaches the node.
  ASSERT_TRUE(WaitLog("engine.log", "Папка сверена с указателем")) << Log("engine.log");
  std::ofstream(Host(std::string(kRoot) + "\\заметка.txt")) << "привет";
  auto until = steady_clock::now() + base::Roomy(20s);
  while (!Uploaded("заметка.txt") && steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  auto sent = Uploaded("заметка.txt");
  ASSERT_TRUE(sent) << Log("engine.log");
  EXPECT_EQ(*content_->Get(sent->value("id", ""))->bytes, "привет");

  StopEngine(*e);
  std::string log = Log("engine.log");
  EXPECT_NE(log.find("Работа клиента запущена: папка C:\\Users\\ivan\\Velkor, вход ivan"), std::string::npos) << log;
  EXPECT_NE(log.find("Получен сигнал остановки"), std::string::npos) << log;
  EXPECT_NE(log.find("Работа клиента остановлена"), std::string::npos) << log;
  // The registration stays for the next run; the connection went with this one.
  EXPECT_EQ(syncroot::Current()->size(), 1u);
}

// The installed engine serves the thumbnail class for as long as it runs:
// Explorer's start command and the sync root's provider name this program, the
// class is held by the engine's process (another registration is refused), and
// the stop lets it go. Activation does not cross processes here; the in-process
// run's tests ask for a picture.
TEST_F(Engine, HoldsTheThumbnailClassWhileItRuns) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto e = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Миниатюры: обработчик зарегистрирован")) << Log("engine.log");
  EXPECT_EQ(winsim::RegGetString(
                "HKCU\\Software\\Classes\\CLSID\\{836F6ED6-2763-42AB-8B51-D52462146882}\\LocalServer32", ""),
            "\"" + std::string(kInstalled) + "\" --thumbnails");
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids && ids->size() == 1u);
  EXPECT_EQ(winsim::RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\" +
                                     ids->front(),
                                 "ThumbnailProvider"),
            "{836F6ED6-2763-42AB-8B51-D52462146882}");

  constexpr winapi::GUID clsid = winapi::ParseGUID("{836F6ED6-2763-42AB-8B51-D52462146882}");
  ASSERT_GE(winapi::CoInitializeEx(nullptr, winapi::COINIT_MULTITHREADED), 0);
  void* unknown = winsim::NewShellItem("C:\\x");
  auto registerHere = [&] {
    uint32_t cookie = 0;
    auto hr = winapi::CoRegisterClassObject(&clsid, unknown, winapi::CLSCTX_LOCAL_SERVER,
                                            winapi::REGCLS_MULTIPLEUSE, &cookie);
    if (hr == 0) winapi::CoRevokeClassObject(cookie);
    return static_cast<uint32_t>(hr);
  };
  EXPECT_EQ(registerHere(), 0x800401FCu);  // held by the engine (CO_E_OBJISREG)
  StopEngine(*e);
  EXPECT_EQ(registerHere(), 0u);
  reinterpret_cast<uint32_t (*)(void*)>((*static_cast<void* const* const*>(unknown))[2])(unknown);
  winapi::CoUninitialize();
}

// The server's tree becomes placeholders, a file another device puts on the
// node appears, and another program reading a placeholder gets its content
// through the running engine.
TEST_F(Engine, ServerFilesBecomePlaceholdersThatAnotherProgramReads) {
  std::string docs = tree_->AddFolder("Документы");
  ASSERT_TRUE(service_.PutFile("отчёт.txt", docs, "квартальный отчёт"));
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto e = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка сверена с указателем")) << Log("engine.log");
  ASSERT_FALSE(winsim::StartFromEnvironment());
  const std::string report = std::string(kRoot) + "\\Документы\\отчёт.txt";
  auto v = winsim::PlaceholderOf(report);
  ASSERT_TRUE(v) << v.error() << Log("engine.log");
  EXPECT_TRUE(v->placeholder);
  EXPECT_TRUE(v->inSync);
  EXPECT_TRUE(v->ranges.empty());  // nothing downloaded yet

  ASSERT_TRUE(service_.PutFile("с телефона.txt", std::nullopt, "кот на диване"));
  const std::string phone = std::string(kRoot) + "\\с телефона.txt";
  ASSERT_TRUE(Eventually([&] { return fs::exists(Host(phone)); })) << Log("engine.log");

  winsim::SimProcess notepad(4242, "C:\\Windows\\System32\\notepad.exe");
  for (auto& [path, bytes] : {std::pair{report, std::string("квартальный отчёт")},
                              std::pair{phone, std::string("кот на диване")}}) {
    auto h = notepad.Open(path, winapi::GENERIC_READ, winapi::FILE_SHARE_READ);
    ASSERT_TRUE(h) << path << ": " << h.error();
    auto got = notepad.Read(*h, 0, 1000);
    ASSERT_TRUE(got) << path << ": " << got.error() << Log("engine.log");
    EXPECT_EQ(*got, bytes);
    ASSERT_FALSE(notepad.Close(*h));
  }
  StopEngine(*e);
}

TEST_F(Engine, ASecondEngineEndsWithThree) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto first = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка подключена")) << Log("engine.log");
  auto second = Run({"--engine"});
  EXPECT_EQ(second->code, 3);
  EXPECT_NE(Log("engine.log").find("Работа клиента уже запущена в этом сеансе, вторая не нужна"), std::string::npos);
  StopEngine(*first);
}

TEST_F(Engine, AnIndexOfANewerClientEndsWithFive) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto first = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка подключена")) << Log("engine.log");
  StopEngine(*first);
  {
    auto idx = index::Open(Host(std::string(kData) + "\\index.sqlite3"),
                           {index::WithNameRule(index::WindowsNameRule()), queue::Schema()});
    ASSERT_TRUE(idx) << idx.error();
    ASSERT_FALSE((*idx)->SetState("schema", "99"));
    (*idx)->Close();
  }
  auto newer = Run({"--engine"});
  EXPECT_EQ(newer->code, 5) << Log("engine.log");
  EXPECT_NE(Log("engine.log").find("Указатель создан более новой версией клиента"), std::string::npos);
}

// The icon of the only tray, once its tooltip is the one given.
std::optional<winsim::TrayIcon> trayShowing(const std::string& tip) {
  auto icons = winsim::TrayIcons();
  if (icons.size() != 1 || icons[0].tip != tip) return std::nullopt;
  return icons[0];
}

TEST_F(Engine, TheTrayShowsTheRunItsMenuWorksAndTheStopTakesItAway) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto e = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка сверена с указателем")) << Log("engine.log");
  ASSERT_TRUE(Eventually([] { return trayShowing("Velkor — Синхронизация включена").has_value(); }))
      << Log("engine.log");
  auto icon = *trayShowing("Velkor — Синхронизация включена");
  winsim::ChooseTrayMenu(icon.hwnd, icon.id, "Открыть папку");
  ASSERT_TRUE(winsim::WaitClicksTaken(base::Roomy(10s)));
  // The click is taken before the menu it opens is shown.
  std::vector<std::string> titles;
  ASSERT_TRUE(Eventually([&] {
    titles.clear();
    for (auto& entry : winsim::LastMenu()) titles.push_back(entry.title);
    return !titles.empty();
  }));
  EXPECT_NE(std::find(titles.begin(), titles.end(), "ivan"), titles.end()) << ::testing::PrintToString(titles);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Выйти…"), titles.end()) << ::testing::PrintToString(titles);
  EXPECT_EQ(Log("engine.log").find("Папка не открылась"), std::string::npos) << Log("engine.log");
  EXPECT_EQ(e->Wait(0ms), std::nullopt) << "the run goes on";
  StopEngine(*e);
  EXPECT_TRUE(winsim::TrayIcons().empty());
}

TEST_F(Engine, NobodySignedInWaitsInTheTrayUntilTheStopFile) {
  auto e = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(Eventually([] { return trayShowing("Velkor — Вход не выполнен").has_value(); })) << Log("engine.log");
  ASSERT_TRUE(WaitLog("engine.log", "Вход не выполнен: значок у часов и окно входа ждут входа")) << Log("engine.log");
  EXPECT_EQ(e->Wait(0ms), std::nullopt) << "the wait goes on";
  StopEngine(*e);
  EXPECT_TRUE(winsim::TrayIcons().empty());
  EXPECT_TRUE(syncroot::Current()->empty());
  EXPECT_EQ(Log("engine.log").find("Вход не выполнен: работа клиента не запущена"), std::string::npos);
}

TEST_F(Engine, TheSameAccountTypedOtherwiseKeepsTheFolderAndTheIndex) {
  ASSERT_EQ(SignIn("ivan", "пароль")->code, 0);
  auto first = Start(Host(kInstalled), {"--engine"});
  ASSERT_TRUE(WaitLog("engine.log", "Папка подключена")) << Log("engine.log");
  StopEngine(*first);
  auto ids = syncroot::Current();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  std::string id = ids->front();

  // With the sign-in saved, and again signed in anew without one.
  for (bool saved : {true, false}) {
    if (!saved) ASSERT_FALSE(creds::Delete());
    ASSERT_EQ(SignIn(" IVAN ", "пароль")->code, 0);
    fs::remove(Host(std::string(kData) + "\\engine.log"));
    auto again = Start(Host(kInstalled), {"--engine"});
    ASSERT_TRUE(WaitLog("engine.log", "Папка подключена")) << Log("engine.log");
    StopEngine(*again);
    std::string log = Log("engine.log");
    EXPECT_NE(log.find("Работа клиента запущена: папка C:\\Users\\ivan\\Velkor, вход ivan\n"), std::string::npos)
        << saved << "\n" << log;
    EXPECT_EQ(log.find("Указатель принадлежит другому входу"), std::string::npos) << saved << "\n" << log;
    EXPECT_EQ(log.find("Регистрирую папку синхронизации"), std::string::npos) << saved << "\n" << log;
    EXPECT_EQ(*syncroot::Current(), std::vector<std::string>{id}) << saved;
    EXPECT_FALSE(fs::exists(Host("C:\\Users\\ivan\\Velkor — не отправлено"))) << saved;
  }
}

}  // namespace
}  // namespace velkor::cmd
