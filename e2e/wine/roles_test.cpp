// Velkor.exe's roles under Wine, as a user and the system would see them: each
// journey starts the built program with CreateProcessW as a fresh user (its own
// profile folders in the environment) and reads what it left through the real
// API: exit codes, standard output and error, message boxes, role logs, files,
// the current user's registry, the credential store and named objects. The
// substitute node runs natively on loopback on the port of this build's node address.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <regex>

#include <sqlite3.h>

#include "e2e/wine/process_test.h"
#include "e2e/wine/user_test.h"
#include "windows/cmd/velkor/args.h"

namespace velkor::winetest {
namespace {

const std::string kVersion = VELKOR_WINE_VERSION_NAME;
const std::string kCode = VELKOR_WINE_VERSION_CODE;
const std::string usage = std::string(cmd::kUsage) + "\n";
// A role log's line: local date and time to the millisecond, a blank, the text.
const std::regex kLogLine(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \S)");

// Whether the system's schtasks.exe answers a query for a task that does not exist
// with a failure, as Windows does; Wine 8's has no /Query at all and ends with 0.
bool SchtasksQueries(std::string& how) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::string tool = Narrow(std::wstring_view(sys, n)) + "\\schtasks.exe";
  wchar_t tmp[MAX_PATH + 1];
  DWORD t = GetTempPathW(MAX_PATH + 1, tmp);
  std::string why;
  std::string base = Narrow(std::wstring_view(tmp, t)) + "velkor-schtasks-probe";
  auto p = Process::Start(tool, {"/Query", "/TN", "Velkor-no-such-task"}, {}, base, "", why);
  struct Remove {
    std::string base;
    ~Remove() {
      for (const char* ext : {".in", ".out", ".err"}) DeleteFileW(Wide(base + ext).c_str());
    }
  } remove{base};
  if (!p || !p->Wait(60s)) {
    how = "schtasks.exe did not run: " + why;
    return false;
  }
  how = "schtasks.exe /Query /TN Velkor-no-such-task ended with " + std::to_string(*p->Code()) + " and printed \"" +
        p->Out() + "\"";
  return *p->Code() != 0;
}

class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = Env("VELKOR_WINE_PROGRAM");
    if (program_.empty()) program_ = VELKOR_WINE_PROGRAM;
    if (program_.empty()) GTEST_SKIP() << "Velkor.exe is not linked by this Windows build yet";
    if (program_.starts_with("/")) program_ = FromUnix(program_);
    ClearMachine();
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    static int count = 0;
    dir_ = Narrow(std::wstring_view(tmp, n)) + "velkor-wine\\" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++count);
    RemoveAll(dir_);
    home_ = dir_ + "\\Users\\ivan";
    local_ = home_ + "\\AppData\\Local";
    roaming_ = home_ + "\\AppData\\Roaming";
    temp_ = local_ + "\\Temp";
    data_ = local_ + "\\Velkor";
    installed_ = local_ + "\\Programs\\Velkor\\Velkor.exe";
    ASSERT_TRUE(MakeFolders(temp_) && MakeFolders(roaming_) && MakeFolders(dir_ + "\\runs")) << dir_;
    env_ = {{L"USERPROFILE", Wide(home_)}, {L"LOCALAPPDATA", Wide(local_)}, {L"APPDATA", Wide(roaming_)},
            {L"TEMP", Wide(temp_)},        {L"TMP", Wide(temp_)}};
  }

  void TearDown() override {
    if (dir_.empty()) return;
    processes_.clear();
    EndProgramsUnder(dir_);
    node_.Stop();
    ClearMachine();
    for (int i = 0; i < 50 && Exists(dir_); ++i) {
      RemoveAll(dir_);
      if (Exists(dir_)) Sleep(100);
    }
    RemoveDirectoryW(Wide(dir_.substr(0, dir_.rfind('\\'))).c_str());  // the journeys' folder, once empty
  }

  // What Wine keeps for the whole prefix: the program's sign-in, its registry
  // entries and its logon task.
  static void ClearMachine() {
    CredDeleteW(Wide(kCredential).c_str(), CRED_TYPE_GENERIC, 0);
    for (const char* key : {kUninstallKey, kToastKey, kThumbnailKey}) RegDeleteTreeW(HKEY_CURRENT_USER, Wide(key).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, Wide(kUninstallKey).c_str());
    DeleteFileW(Wide(TaskFile()).c_str());
  }

  // Where Wine's task scheduler keeps a task's definition.
  static std::string TaskFile() {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    return Narrow(std::wstring_view(sys, n)) + "\\Tasks\\Velkor";
  }

  // Every process whose program file lies under dir (the watchdogs and engines
  // the journeys' programs started themselves) is ended.
  static void EndProgramsUnder(const std::string& dir) {
    std::wstring prefix = Wide(dir + "\\");
    CharUpperBuffW(prefix.data(), static_cast<DWORD>(prefix.size()));
    for (int round = 0; round < 3; ++round) {
      HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
      if (snap == INVALID_HANDLE_VALUE) return;
      PROCESSENTRY32W e{};
      e.dwSize = sizeof e;
      for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                               e.th32ProcessID);
        if (!h) continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (QueryFullProcessImageNameW(h, 0, image, &size)) {
          std::wstring path(image, size);
          CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
          if (path.starts_with(prefix)) {
            TerminateProcess(h, 255);
            WaitForSingleObject(h, 5000);
          }
        }
        CloseHandle(h);
      }
      CloseHandle(snap);
    }
  }

  // The program in its installed place (a hard link would do on NTFS; a copy is as good).
  void PutInstalled() {
    MakeFolders(local_ + "\\Programs\\Velkor");
    ASSERT_TRUE(CopyFileW(Wide(program_).c_str(), Wide(installed_).c_str(), FALSE)) << GetLastError();
  }

  Process* Start(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                 const Environment& more = {}) {
    static int n = 0;
    Environment env = env_;
    for (auto& [k, v] : more) env[k] = v;
    std::string why;
    auto p = Process::Start(program, args, env, dir_ + "\\runs\\run" + std::to_string(++n), input, why);
    EXPECT_TRUE(p) << why;
    if (!p) return nullptr;
    processes_.push_back(std::move(p));
    return processes_.back().get();
  }
  // Runs the installed program to its end.
  Process* Run(const std::vector<std::string>& args, const std::string& input = "", const Environment& more = {}) {
    auto* p = Start(installed_, args, input, more);
    if (p) {
      EXPECT_TRUE(p->Wait()) << "the program did not end";
    }
    return p;
  }

  std::string Log(const std::string& name) const { return Text(data_ + "\\" + name); }
  bool WaitLog(const std::string& name, const std::string& part, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Log(name).find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      Sleep(20);
    }
    return true;
  }
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      Sleep(20);
    }
    return true;
  }

  // The node on the build's node address, serving one account.
  void StartNode(const std::vector<std::string>& more = {}) {
    std::string why;
    if (!node_.Start("ivan:пароль для входа\n", VELKOR_WINE_NODE_PORT, more, why)) GTEST_SKIP() << why;
  }

  // What the uninstaller cannot finish under Wine, each named with what was found;
  // empty on a system that has it all. taskMissing: no logon task is there to remove.
  static std::string UninstallGaps(bool taskMissing) {
    std::string gaps, how;
    if (!HasSyncRootManager(how)) {
      gaps += "no sync-root manager (" + how + "): the registered sync roots cannot be listed";
    }
    if (taskMissing && !SchtasksQueries(how)) {
      if (!gaps.empty()) gaps += "; ";
      gaps += how + ", where Windows fails for a task that does not exist, so removing a missing logon task "
              "cannot be told from a failure";
    }
    return gaps;
  }

  std::string program_, dir_, home_, local_, roaming_, temp_, data_, installed_;
  Environment env_;
  std::vector<std::unique_ptr<Process>> processes_;
  Node node_;
};

TEST_F(Journey, VersionPrintsTheBuildsNameWhateverElseIsGiven) {
  PutInstalled();
  for (auto args : {std::vector<std::string>{"--version"}, {"--version", "--engine"}, {"-version"}}) {
    auto* p = Run(args);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Code(), 0);
    EXPECT_EQ(p->Out(), kVersion + "\n");
    EXPECT_EQ(p->Err(), "");
    EXPECT_TRUE(p->Boxes().empty());
  }
  EXPECT_FALSE(Exists(data_)) << "--version opens no log";
  // The build's own Velkor.exe (the journeys run a copy built for the test node) says the same.
  std::string built = VELKOR_WINE_BUILT;
  if (!built.empty()) {
    built = FromUnix(built);
    auto* p = Start(built, {"--version"});
    ASSERT_TRUE(p && p->Wait());
    EXPECT_EQ(p->Code(), 0);
    EXPECT_EQ(p->Out(), std::string(VELKOR_WINE_BUILT_VERSION) + "\n");
  }
}

TEST_F(Journey, CommandLineRefusals) {
  PutInstalled();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::wstring> unset;  // environment variables left out
    int code;
    std::string out, err;
    std::string box;  // the text of the error message box shown
  };
  const Case cases[] = {
      {{"-h"}, "", {}, 0, usage, ""},
      {{"-nosuch"}, "", {}, 1, "", "Неверные параметры: неизвестный параметр -nosuch\n" + usage},
      {{"--sign-in"}, "", {}, 1, "", "Неверные параметры: у параметра нет значения: -sign-in\n" + usage},
      {{"--thumbnails", "--quiet"}, "", {}, 1, "", "--thumbnails запускается без других параметров.\n" + usage},
      {{"--sign-out", "--engine"}, "", {}, 1, "",
       "Выберите что-то одно: --sign-in, --sign-out, --engine, --install, --uninstall или --update.\n"},
      {{"--engine", "extra", "more"}, "", {}, 1, "", "Лишние параметры: [extra more]\n" + usage},
      {{"--engine"}, "", {L"USERPROFILE"}, 1, "", "Не задана переменная окружения USERPROFILE\n"},
      {{"--sign-out"}, "", {L"LOCALAPPDATA"}, 1, "", "Не задана переменная окружения LOCALAPPDATA\n"},
      {{"--install"}, "", {L"LOCALAPPDATA"}, 1, "",
       "Установка Velkor не выполнена: Не задана переменная окружения LOCALAPPDATA\n",
       "Установка Velkor не выполнена: Не задана переменная окружения LOCALAPPDATA"},
      {{"--sign-in", "ivan"}, "", {}, 1, "", "Пароль не получен со стандартного ввода.\n"},
      {{"--sign-in", "ivan"}, "\r\n", {}, 1, "", "Пароль пустой.\n"},
  };
  const bool windows = CanShowWindows();
  for (const auto& c : cases) {
    std::string name;
    for (auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Environment more;
    for (auto& v : c.unset) more[v] = std::nullopt;
    auto* p = Run(c.args, c.input, more);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Code(), c.code);
    EXPECT_EQ(p->Out(), c.out);
    EXPECT_EQ(p->Err(), c.err);
    // Wine with no display driver at all shows no message box (MessageBoxW fails at
    // once): there the text is checked on standard error only.
    auto boxes = p->Boxes();
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty());
    } else if (windows) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].caption, "Velkor");
      EXPECT_EQ(boxes[0].text, c.box);
    }
  }
}

TEST_F(Journey, SignInSavesTheTokenInTheCredentialStoreAndSignOutTakesItAway) {
  PutInstalled();
  StartNode();
  // A wrong password: nothing is saved.
  auto* wrong = Run({"--sign-in", "ivan"}, "не тот\n");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Code(), 1);
  EXPECT_TRUE(wrong->Err().starts_with("Не удалось войти: ")) << wrong->Err();
  DWORD error = 0;
  EXPECT_FALSE(ReadCredential(&error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_FOUND));

  // The password as one UTF-8 line, Cyrillic, with CR LF and more after it.
  auto* in = Run({"--sign-in", "ivan"}, "пароль для входа\r\nлишнее");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Code(), 0) << in->Err();
  EXPECT_EQ(in->Err(), "Вы вошли как ivan.\n");
  auto saved = ReadCredential();
  ASSERT_TRUE(saved) << "no credential " << kCredential;
  EXPECT_EQ(saved->login, "ivan");
  EXPECT_FALSE(saved->token.empty());
  EXPECT_EQ(saved->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // Sign-in touches neither the index nor the sync folder; it logs, never the password.
  std::string log = Log("sign-in.log");
  EXPECT_EQ(log.find("пароль"), std::string::npos) << log;
  EXPECT_FALSE(Exists(data_ + "\\index.sqlite3"));
  EXPECT_FALSE(Exists(home_ + "\\Velkor"));

  // Another account is refused before anything is sent.
  auto* other = Run({"--sign-in", "petr"}, "секрет\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Code(), 1);
  EXPECT_EQ(other->Err(),
            "Не удалось войти: Вы вошли как «ivan». Чтобы войти как «petr», сначала выйдите: Velkor.exe --sign-out — "
            "неотправленное перенесётся в «Velkor — не отправлено»\n");
  EXPECT_EQ(ReadCredential()->token, saved->token);

  // A wrong password while signed in keeps the saved sign-in.
  auto* again = Run({"--sign-in", "ivan"}, "не тот\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Code(), 1);
  EXPECT_TRUE(again->Err().starts_with("Не удалось войти: ")) << again->Err();
  EXPECT_EQ(ReadCredential()->token, saved->token);

  // Signing out without an engine revokes the token and deletes the credential.
  auto* out = Run({"--sign-out"});
  ASSERT_TRUE(out);
  if (std::string how; !HasSyncRootManager(how)) {
    // Its last steps take the sync root's registration away, which needs the list of registrations.
    // The token is revoked before any local change; the sign-out stops at the registration.
    EXPECT_EQ(out->Code(), 1);
    EXPECT_NE(out->Err().find("Не удалось выйти: регистрация папки не снята: "), std::string::npos) << out->Err();
    EXPECT_NE(Log("sign-out.log").find(" Токен отозван на сервере\n"), std::string::npos) << Log("sign-out.log");
    GTEST_SKIP() << "Wine gap: no sync-root manager (" << how << "), so the sign-out cannot finish; it reported: "
                 << out->Err() << Log("sign-out.log");
  }
  EXPECT_EQ(out->Code(), 0) << out->Err();
  EXPECT_EQ(out->Err(), "Неотправленного нет: в «не отправлено» ничего не переносится.\nВы вышли.\n");
  EXPECT_FALSE(ReadCredential());
  for (const char* f : {"sign-out.json", "sign-out.result", "sign-out.list"}) {
    EXPECT_FALSE(Exists(data_ + "\\" + f)) << f;
  }
  std::string outLog = Log("sign-out.log");
  EXPECT_NE(outLog.find("Токен отозван на сервере"), std::string::npos) << outLog;
  EXPECT_NE(outLog.find("Выход выполнен"), std::string::npos) << outLog;
  EXPECT_TRUE(std::regex_search(outLog, kLogLine)) << outLog;
  auto* twice = Run({"--sign-out"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Code(), 0);
  EXPECT_EQ(twice->Err(), "Вход не выполнен — выходить не из чего.\n");
}

// A role log past 4 MiB moves aside to ".1" (replacing an older one) and starts again.
TEST_F(Journey, ARoleLogMovesAsideAtItsLimit) {
  PutInstalled();
  ASSERT_TRUE(MakeFolders(data_));
  const std::string full(4 << 20, 'x');
  ASSERT_TRUE(WriteFile(data_ + "\\watchdog.log", full));
  ASSERT_TRUE(WriteFile(data_ + "\\watchdog.log.1", "older"));
  // The watchdog's first line.
  ASSERT_TRUE(Start(installed_, {}));
  ASSERT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс ")) << Log("watchdog.log").substr(0, 200);
  EndProgramsUnder(local_ + "\\Programs");
  EXPECT_TRUE(Text(data_ + "\\watchdog.log.1") == full) << "the full log moved aside";
  std::string log = Log("watchdog.log");
  EXPECT_LT(log.size(), 4096u) << "the log started again";
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
}

// Reads a shortcut's target, folder, icon and description through the shell's own link object.
struct Shortcut {
  std::string path, folder, icon, description;
};
std::optional<Shortcut> ReadShortcut(const std::string& file) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<Shortcut> out;
  IShellLinkW* link = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&link)))) {
    IPersistFile* pf = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf)))) {
      if (SUCCEEDED(pf->Load(Wide(file).c_str(), STGM_READ))) {
        wchar_t buf[MAX_PATH * 2];
        int index = 0;
        Shortcut s;
        if (SUCCEEDED(link->GetPath(buf, MAX_PATH * 2, nullptr, 0))) s.path = Narrow(buf);
        if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH * 2))) s.folder = Narrow(buf);
        if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH * 2, &index))) s.icon = Narrow(buf) + "," + std::to_string(index);
        if (SUCCEEDED(link->GetDescription(buf, MAX_PATH * 2))) s.description = Narrow(buf);
        out = s;
      }
      pf->Release();
    }
    link->Release();
  }
  CoUninitialize();
  return out;
}

TEST_F(Journey, SetupInstallsRegistersStartsAndUninstallTakesItAllAway) {
  // A setup-named file started without arguments installs itself.
  std::string setup = home_ + "\\Downloads\\Velkor-Setup (2).exe";
  MakeFolders(home_ + "\\Downloads");
  ASSERT_TRUE(CopyFileW(Wide(program_).c_str(), Wide(setup).c_str(), FALSE));
  auto* r = Start(setup, {});
  ASSERT_TRUE(r && r->Wait());
  EXPECT_EQ(r->Code(), 0) << r->Err() << Log("install.log");
  EXPECT_TRUE(r->Boxes().empty()) << r->Boxes()[0].text;
  std::string log = Log("install.log");
  EXPECT_NE(log.find("Установка " + kVersion + " (" + kCode + ") из " + setup + ": установлена \"\" (0), есть false — Fresh"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
  EXPECT_EQ(Text(installed_), Text(program_)) << "the program in its place";
  std::string folder = local_ + "\\Programs\\Velkor";

  // The Start-menu shortcut.
  std::string shortcut = roaming_ + "\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk";
  auto sc = ReadShortcut(shortcut);
  ASSERT_TRUE(sc) << "no shortcut at " << shortcut;
  EXPECT_EQ(sc->path, installed_);
  EXPECT_EQ(sc->folder, folder);
  EXPECT_EQ(sc->icon, installed_ + ",0");
  EXPECT_EQ(sc->description, "Хранилище Velkor в Проводнике");

  // The entry of "Settings → Apps".
  EXPECT_EQ(RegText(kUninstallKey, "DisplayName"), "Velkor");
  EXPECT_EQ(RegText(kUninstallKey, "DisplayVersion"), kVersion);
  EXPECT_EQ(RegNumber(kUninstallKey, "VersionCode"), static_cast<DWORD>(std::stoul(kCode)));
  EXPECT_EQ(RegText(kUninstallKey, "DisplayIcon"), "\"" + installed_ + "\",0");
  EXPECT_EQ(RegText(kUninstallKey, "Publisher"), "Velkor");
  EXPECT_EQ(RegText(kUninstallKey, "InstallLocation"), folder);
  EXPECT_EQ(RegText(kUninstallKey, "UninstallString"), "\"" + installed_ + "\" --uninstall");
  WIN32_FILE_ATTRIBUTE_DATA a{};
  ASSERT_TRUE(GetFileAttributesExW(Wide(installed_).c_str(), GetFileExInfoStandard, &a));
  uint64_t size = (uint64_t{a.nFileSizeHigh} << 32) | a.nFileSizeLow;
  EXPECT_EQ(RegNumber(kUninstallKey, "EstimatedSize"), static_cast<DWORD>((size + 1023) / 1024));
  EXPECT_EQ(RegNumber(kUninstallKey, "NoModify"), 1u);
  EXPECT_EQ(RegNumber(kUninstallKey, "NoRepair"), 1u);
  // The toast sender with its name and picture, and the thumbnail class.
  EXPECT_EQ(RegText(kToastKey, "DisplayName"), "Velkor");
  EXPECT_TRUE(Exists(data_ + "\\icon.png"));
  EXPECT_TRUE(RegHasKey(kThumbnailKey));
  // The logon task runs the installed program as the watchdog.
  std::string task = Text(TaskFile());
  if (task.size() >= 2 && task[0] == '\xFF' && task[1] == '\xFE') {
    task = Narrow(std::wstring_view(reinterpret_cast<const wchar_t*>(task.data() + 2), (task.size() - 2) / 2));
  }
  EXPECT_NE(task.find("<Description>Velkor autostart v1 "), std::string::npos) << TaskFile() << ":\n" << task;
  // Wine's scheduler keeps what it implements of a definition: with no action
  // and no trigger kept, the task it stored would start nothing at logon.
  std::string taskGap;
  if (task.find("<Exec/>") != std::string::npos && task.find("<LogonTrigger") == std::string::npos) {
    taskGap = "Wine's Task Scheduler stored the logon task without its logon trigger, principal and action "
              "(<Triggers/>, <Exec/> in " + TaskFile() + "), so it would start nothing at logon";
  } else {
    EXPECT_NE(task.find("<Command>" + installed_ + "</Command>"), std::string::npos) << task;
    EXPECT_NE(task.find("<Arguments>--at-logon</Arguments>"), std::string::npos) << task;
    EXPECT_NE(task.find("<LogonTrigger>"), std::string::npos) << task;
  }

  // The installed program was started: the watchdog, which starts the engine.
  EXPECT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс ")) << Log("watchdog.log");
  EXPECT_TRUE(MutexExists("Local\\Velkor"));

  // Uninstalling stops it through the stop file, nobody is signed in, and every trace goes.
  auto* u = Run({"--uninstall"});
  ASSERT_TRUE(u);
  std::string ulog = Text(temp_ + "\\Velkor-uninstall.log");
  EXPECT_EQ(u->Err().rfind("Вход не выполнен — выходить не из чего.\n", 0), 0u) << u->Err();
  EXPECT_NE(ulog.find("Удаление папок запущено (вне задания вызвавшего)"), std::string::npos) << ulog;
  EXPECT_FALSE(MutexExists("Local\\Velkor"));
  EXPECT_FALSE(MutexExists("Local\\Velkor-engine"));
  EXPECT_FALSE(Exists(shortcut));
  EXPECT_FALSE(RegHasKey(kUninstallKey));
  EXPECT_FALSE(RegHasKey(kToastKey));
  EXPECT_FALSE(RegHasKey(kThumbnailKey));
  EXPECT_FALSE(Exists(TaskFile()));
  EXPECT_FALSE(Exists(data_));
  // The program folder goes through the detached command interpreter once the uninstaller has ended.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(folder); }, 60s)) << folder;
  if (auto gaps = UninstallGaps(false); !gaps.empty()) {
    EXPECT_EQ(u->Code(), 1);
    EXPECT_NE(u->Err().find("Удаление Velkor не закончено: "), std::string::npos) << u->Err();
    GTEST_SKIP() << "Wine gaps: " << gaps << "; the uninstaller reported: " << u->Err()
                 << (taskGap.empty() ? "" : "; " + taskGap);
  }
  if (!taskGap.empty()) GTEST_SKIP() << "Wine gap: " << taskGap;
  EXPECT_EQ(u->Code(), 0) << u->Err() << ulog;
  EXPECT_EQ(u->Err(), "Вход не выполнен — выходить не из чего.\n");
  EXPECT_NE(ulog.find(" Удаление выполнено\n"), std::string::npos) << ulog;
  EXPECT_TRUE(u->Boxes().empty());  // nothing unsent, nothing unrevoked: no closing message
}

TEST_F(Journey, UninstallWithNothingInstalledLeavesNothing) {
  PutInstalled();
  auto* u = Run({"--uninstall"});
  ASSERT_TRUE(u);
  std::string log = Text(temp_ + "\\Velkor-uninstall.log");
  // Every step found nothing to remove, and the data and program folders went.
  EXPECT_EQ(u->Err().rfind("Вход не выполнен — выходить не из чего.\n", 0), 0u) << u->Err();
  EXPECT_FALSE(Exists(data_));
  EXPECT_TRUE(WaitUntil([&] { return !Exists(local_ + "\\Programs\\Velkor"); }, 60s));
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
  if (auto gaps = UninstallGaps(true); !gaps.empty()) {
    // What the uninstaller cannot do under Wine it reports, and it ends with 1.
    EXPECT_EQ(u->Code(), 1);
    EXPECT_NE(u->Err().find("Удаление Velkor не закончено: "), std::string::npos) << u->Err();
    GTEST_SKIP() << "Wine gaps: " << gaps << "; the uninstaller reported: " << u->Err();
  }
  EXPECT_EQ(u->Code(), 0) << u->Err() << log;
  EXPECT_EQ(u->Err(), "Вход не выполнен — выходить не из чего.\n");
  EXPECT_NE(log.find(" Удаление выполнено\n"), std::string::npos) << log;
  EXPECT_TRUE(u->Boxes().empty());
}

TEST_F(Journey, WatchdogHoldsItsMutexRestartsAFailingEngineAndASecondOneEnds) {
  PutInstalled();
  // A saved sign-in, and the sync folder's place taken by a file: every engine start fails.
  ASSERT_TRUE(WriteCredential("ivan", "токен"));
  ASSERT_TRUE(WriteFile(home_ + "\\Velkor", "x"));
  auto* first = Start(installed_, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitLog("watchdog.log", "Работа клиента вышла с кодом 1 через ")) << Log("watchdog.log");
  EXPECT_NE(Log("watchdog.log").find("; перезапуск через 1s"), std::string::npos) << Log("watchdog.log");
  EXPECT_TRUE(WaitLog("engine.log", "Работа клиента завершилась ошибкой: ")) << Log("engine.log");
  ASSERT_TRUE(WaitLog("watchdog.log", "перезапуск через 2s")) << Log("watchdog.log");
  EXPECT_TRUE(MutexExists("Local\\Velkor"));
  EXPECT_TRUE(std::regex_search(Log("watchdog.log"), kLogLine)) << Log("watchdog.log");

  // A second watchdog signals the running program's show event and ends.
  HANDLE show = CreateEventW(nullptr, FALSE, FALSE, L"Local\\Velkor-show");
  ASSERT_TRUE(show);
  auto* second = Start(installed_, {"--at-logon"});
  ASSERT_TRUE(second && second->Wait(30s));
  EXPECT_EQ(second->Code(), 0);
  EXPECT_EQ(WaitForSingleObject(show, 1000), WAIT_OBJECT_0);
  CloseHandle(show);
  EXPECT_NE(Log("watchdog.log").find(
                "Сторож уже запущен в этом сеансе: его окно выведено вперёд, второй сторож не нужен"),
            std::string::npos)
      << Log("watchdog.log");
  EXPECT_EQ(first->Wait(0ms), std::nullopt) << "the first one goes on";

  // Ended from outside, it leaves no mutex behind.
  first->Kill();
  EndProgramsUnder(dir_);
  EXPECT_TRUE(WaitUntil([] { return !MutexExists("Local\\Velkor"); }));
}

// The exit codes that stop the watchdog or make it wait: an engine already running
// in the session (3, retried) and an index made by a newer client (5, the watchdog stops).
TEST_F(Journey, TheEnginesExitCodesDecideTheWatchdogsNextStep) {
  PutInstalled();
  ASSERT_TRUE(WriteCredential("ivan", "токен"));
  HANDLE engine = CreateMutexW(nullptr, FALSE, L"Local\\Velkor-engine");
  ASSERT_TRUE(engine);
  auto* second = Run({"--engine"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Code(), 3) << Log("engine.log");
  EXPECT_NE(Log("engine.log").find("Работа клиента уже запущена в этом сеансе, вторая не нужна"), std::string::npos)
      << Log("engine.log");
  auto* watchdog = Start(installed_, {"--at-logon"});
  ASSERT_TRUE(watchdog);
  EXPECT_TRUE(WaitLog("watchdog.log", "Работа клиента уже запущена другим процессом; новая попытка через 1s"))
      << Log("watchdog.log");
  watchdog->Kill();
  EndProgramsUnder(local_ + "\\Programs");
  CloseHandle(engine);

  // An index whose schema is newer than this client's.
  sqlite3* db = nullptr;
  ASSERT_TRUE(MakeFolders(data_));
  ASSERT_EQ(sqlite3_open((data_ + "\\index.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE state (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO state VALUES ('schema', '99');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto* newer = Start(installed_, {});
  ASSERT_TRUE(newer && newer->Wait(60s)) << Log("watchdog.log");
  EXPECT_EQ(newer->Code(), 0);
  EXPECT_NE(Log("watchdog.log").find("Указатель создан более новой версией клиента — обновите клиент: работа клиента "
                                     "не запустится, сторож останавливается"),
            std::string::npos)
      << Log("watchdog.log");
  EXPECT_NE(Log("engine.log").find("Указатель создан более новой версией клиента — обновите клиент"), std::string::npos)
      << Log("engine.log");
  EXPECT_FALSE(MutexExists("Local\\Velkor"));
  auto* engineAlone = Run({"--engine"});
  ASSERT_TRUE(engineAlone);
  EXPECT_EQ(engineAlone->Code(), 5);
}

TEST_F(Journey, AnEngineWithoutCloudFilesSaysSoAndEnds) {
  PutInstalled();
  StartNode();
  auto* in = Run({"--sign-in", "ivan"}, "пароль для входа\n");
  ASSERT_TRUE(in);
  ASSERT_EQ(in->Code(), 0) << in->Err();
  auto* e = Start(installed_, {"--engine"});
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Wait(60s)) << Log("engine.log");
  std::string log = Log("engine.log");
  EXPECT_EQ(e->Code(), 1) << log;
  // The sync root is registered before it is connected: the start fails there and says so.
  EXPECT_NE(log.find("Работа клиента завершилась ошибкой: "), std::string::npos) << log;
  EXPECT_NE(log.find(" Запуск прерван\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Папка подключена"), std::string::npos) << log;
  if (std::string how; !HasSyncRootManager(how)) {
    EXPECT_NE(log.find("Работа клиента завершилась ошибкой: WinRT: нет фабрики "
                       "Windows.Storage.Provider.StorageProviderSyncRootManager"),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
  EXPECT_FALSE(MutexExists("Local\\Velkor-engine"));
  EXPECT_FALSE(Exists(data_ + "\\stop"));
  std::cout << "engine.log under Wine:\n" << log;
}

// The second half of a self-update: the downloaded release, started with --update
// and the ids of the old processes, takes the installed program's place, notes its
// version for "Settings → Apps", repairs the registrations and starts the program.
TEST_F(Journey, AReleaseStartedForTheSwapTakesTheInstalledProgramsPlace) {
  std::string release = VELKOR_WINE_RELEASE;
  if (release.empty()) GTEST_SKIP() << "no release build of Velkor.exe in this build";
  release = FromUnix(release);
  const std::string name = VELKOR_WINE_RELEASE_NAME, code = VELKOR_WINE_RELEASE_CODE;
  PutInstalled();
  // An old process of the installed program that has already ended.
  auto* old = Run({"--version"});
  ASSERT_TRUE(old);
  ASSERT_EQ(old->Out(), kVersion + "\n");
  std::string downloaded = data_ + "\\update\\Velkor-" + code + ".exe";
  MakeFolders(data_ + "\\update");
  ASSERT_TRUE(CopyFileW(Wide(release).c_str(), Wide(downloaded).c_str(), FALSE));

  // A refusal gives the previous program back: a target that is not the installed program.
  auto* wrong = Start(downloaded, {"--update", "C:\\x.exe", "--pids", std::to_string(old->Pid())});
  ASSERT_TRUE(wrong && wrong->Wait());
  EXPECT_EQ(wrong->Code(), 1);
  EXPECT_EQ(wrong->Err(), "");
  EXPECT_NE(Log("update.log").find("Обновление не выполнено: C:\\x.exe — не установленная программа; запускаю прежнюю "
                                   "программу"),
            std::string::npos)
      << Log("update.log");
  EXPECT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс ")) << Log("watchdog.log");
  EndProgramsUnder(local_ + "\\Programs");
  ASSERT_TRUE(WaitUntil([] { return !MutexExists("Local\\Velkor") && !MutexExists("Local\\Velkor-engine"); }));
  DeleteFileW(Wide(data_ + "\\watchdog.log").c_str());

  auto* swap = Start(downloaded, {"--update", installed_, "--pids", std::to_string(old->Pid())});
  ASSERT_TRUE(swap && swap->Wait(240s)) << Log("update.log");
  std::string log = Log("update.log");
  EXPECT_EQ(swap->Code(), 0) << log;
  for (std::string line : {"Обновление до " + name + " (" + code + "): жду завершения прежней программы",
                           std::string("Программа заменена новой"),
                           "Обновление до " + name + " выполнено, программа запущена"}) {
    EXPECT_NE(log.find(" " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("не закончился"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, kLogLine)) << log;
  EXPECT_EQ(Text(installed_), Text(release)) << "the release in the installed place";
  EXPECT_FALSE(Exists(installed_ + ".new"));
  EXPECT_EQ(RegText(kUninstallKey, "DisplayVersion"), name);
  EXPECT_EQ(RegNumber(kUninstallKey, "VersionCode"), static_cast<DWORD>(std::stoul(code)));
  // The repair made the missing shortcut, and the new program was started: a watchdog.
  EXPECT_TRUE(Exists(roaming_ + "\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk")) << log;
  EXPECT_TRUE(WaitLog("watchdog.log", "Работа клиента запущена (процесс ")) << Log("watchdog.log");
  EndProgramsUnder(local_ + "\\Programs");
  auto* v = Run({"--version"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Out(), name + "\n");
}

}  // namespace
}  // namespace velkor::winetest
