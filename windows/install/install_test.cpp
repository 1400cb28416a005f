// The installer's and uninstaller's steps on the substitute: values and texts,
// the uninstall entry, the shortcut through the shell's link object, putting
// the program in place, stopping running copies, and the notice during slow work.
#include "windows/install/install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/toasts.h"
#include "windows/app/objects.h"
#include "windows/install/files.h"
#include "windows/install/fixture_test.h"
#include "windows/ui/assets.h"
#include "windows/ui/toast.h"

namespace velkor::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the installer's functions against a simulated Windows: the first tests check values,
// texts and single steps, the later ones run in the profile of a simulated user. Host turns a
// Windows path into the real path behind it, so a test can seed or inspect files with the standard
// library while the code under test keeps its Windows paths. Failures are provoked by seeding
// state beforehand or by making one chosen COM method fail. A base::Error converts to true when it
// holds an error, so EXPECT_FALSE around a call means that the call succeeded.
constexpr const char* kExe = "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor\\Velkor.exe";
// The registry helpers of winsim take the hive as part of the path, while kUninstallKey starts
// below the hive.
const std::string kKey = std::string("HKCU\\") + kUninstallKey;

// The uninstaller's removal of the data folder takes a link away as a link:
// what it leads to (here the user's documents) stays whole.
TEST(Files, RemoveTreeNeverEntersALink) {
  winsim::TestWorld world;
  auto host = [&](const std::string& win) { return world.Host(win); };
  const std::string data = "C:\\Users\\test\\AppData\\Local\\Velkor";
  fs::create_directories(host(data + "\\logs"));
  fs::create_directories(host("C:\\Users\\test\\Documents"));
  std::ofstream(host(data + "\\logs\\engine.log")) << "log";
  std::ofstream(host("C:\\Users\\test\\Documents\\mine.txt")) << "mine";
  // One directory link sits at the top and one a level down, so the check for links has to hold in
  // the recursion as well as at the root.
  fs::create_directory_symlink(host("C:\\Users\\test\\Documents"), host(data + "\\docs"));
  fs::create_directory_symlink(host("C:\\Users\\test\\Documents"), host(data + "\\logs\\deeper"));
  fs::create_symlink(host("C:\\Users\\test\\Documents\\mine.txt"), host(data + "\\mine-link.txt"));
  EXPECT_FALSE(files::RemoveTree(data));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host(data))));
  EXPECT_TRUE(fs::exists(host("C:\\Users\\test\\Documents\\mine.txt")));
}

TEST(Values, SizesActionsAndTheUninstallEntry) {
  // Sizes round up to whole KiB (1025 bytes give 2), negative sizes become 0, and results too
  // large for a DWORD are clamped: 2^52 bytes are 2^42 KiB and yield 0xFFFFFFFF.
  const std::pair<int64_t, uint32_t> sizes[] = {{-5, 0},   {0, 0},       {1, 1}, {1024, 1}, {1025, 2},
                                                {1 << 20, 1024}, {int64_t{1} << 52, 0xFFFFFFFF}};
  for (auto [bytes, kib] : sizes) EXPECT_EQ(SizeKB(bytes), kib) << bytes;
  EXPECT_EQ(String(Action::Fresh), "Fresh");
  EXPECT_EQ(String(Action::OpenWindow), "OpenWindow");
  // The int overload also accepts numbers outside the enum and then prints the number itself.
  EXPECT_EQ(String(7), "Action(7)");

  // The negative code must come out as VersionCode 0, because the value is stored as an unsigned
  // DWORD.
  auto v = UninstallValues("C:\\P\\Velkor.exe", -3, "0.5.0", 12);
  ASSERT_EQ(v.size(), 10u);
  std::vector<std::string> text;
  // The "#" marks a DWORD, so one comparison covers the name, registry type, value and order of
  // the entries.
  for (auto& x : v) text.push_back(x.Name + "=" + (x.IsDWord ? "#" + std::to_string(x.Num) : x.Str));
  EXPECT_EQ(text, (std::vector<std::string>{"DisplayName=Velkor", "DisplayVersion=0.5.0", "VersionCode=#0",
                                            "DisplayIcon=\"C:\\P\\Velkor.exe\",0", "Publisher=Velkor",
                                            "InstallLocation=C:\\P", "UninstallString=\"C:\\P\\Velkor.exe\" --uninstall",
                                            "EstimatedSize=#12", "NoModify=#1", "NoRepair=#1"}));
}

TEST(Values, ClosingMessageAndWhatTheSignOutTold) {
  // With nothing moved and the sign-in revoked there is nothing to tell, and the message is empty.
  EXPECT_EQ(UninstallMessage("", 0, false), "");
  EXPECT_EQ(UninstallMessage("C:\\U", 3, false),
            "Velkor удалён.\n\nФайлы, которые не успели отправиться на сервер (3), перенесены в папку «C:\\U».");
  EXPECT_EQ(UninstallMessage("", 0, true),
            "Velkor удалён.\n\nСвязи с сервером не было: вход этого компьютера остаётся действующим — его можно "
            "отозвать на сайте, в «Токены доступа».");
  Report r;
  // The folder is recorded only when files were moved into it, and a note other than
  // kUnrevokedNote leaves Unrevoked unset.
  Noted(r, "C:\\U", {}, {"другое"});
  EXPECT_EQ(r.Moved, 0);
  EXPECT_EQ(r.UnsentDir, "");
  Noted(r, "C:\\U", {"a", "b"}, {kUnrevokedNote});
  EXPECT_EQ(r.Moved, 2);
  EXPECT_EQ(r.UnsentDir, "C:\\U");
  EXPECT_TRUE(r.Unrevoked);
}

TEST(Values, TheDeleterCommand) {
  // A percent sign is refused because cmd.exe expands variables even inside quotes; a space is
  // harmless there, so "C:\B b" stays usable.
  auto [usable, refused] = DeleterDirs({"C:\\A", "C:\\100%", "C:\\B b"});
  EXPECT_EQ(usable, (std::vector<std::string>{"C:\\A", "C:\\B b"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"C:\\100%"}));
  // The loop makes at most 90 rounds: each tries to remove both folders, exits once neither
  // exists, and otherwise pauses for about a second, the gap between two pings. The retries matter
  // because a folder cannot go while the program in it is still running.
  EXPECT_EQ(DeleterCommandLine("C:\\W\\cmd.exe", usable),
            "\"C:\\W\\cmd.exe\" /d /c for /l %i in (1,1,90) do @(rmdir /s /q \"C:\\A\" 2>nul & rmdir /s /q "
            "\"C:\\B b\" 2>nul & (if not exist \"C:\\A\" if not exist \"C:\\B b\" exit 0) & ping -n 2 127.0.0.1 "
            ">nul)");
}

TEST(Notice, ShownOnlyWhileSlowWorkRunsAndTakenAwayAfter) {
  // The notice runs on a different thread from the work, hence the mutex. The test reads the list
  // without it only after noticeWhile has returned.
  std::vector<bool> calls;
  std::mutex mu;
  auto notice = [&](bool show) {
    std::lock_guard lk(mu);
    calls.push_back(show);
    return base::Error();
  };
  // Quick work: the notice never shows.
  EXPECT_FALSE(noticeWhile(1h, notice, nullptr, [] { return base::Error(); }));
  EXPECT_TRUE(calls.empty());
  // Work that lasts until the notice is up: shown, then taken away; the work's error comes back.
  std::atomic<bool> shown{false};
  // The work waits for the flag that the notice sets, so the order is fixed without relying on
  // timing: show, end of work, take away.
  auto err = noticeWhile(
      0ms,
      [&](bool show) {
        notice(show);
        if (show) shown = true;
        return base::Error();
      },
      nullptr,
      [&] {
        while (!shown) std::this_thread::sleep_for(1ms);
        return base::Error::New("выход не удался");
      });
  EXPECT_EQ(err.Message(), "выход не удался");
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  // A notice that cannot be shown is logged and never taken away.
  calls.clear();
  std::vector<std::string> lines;
  std::atomic<bool> tried{false};
  // Here the work waits for the attempt, not for success. The single true in calls then proves
  // that a failed show is not followed by a call with false.
  noticeWhile(
      0ms,
      [&](bool show) {
        notice(show);
        tried = true;
        return base::Error::New("нет уведомлений");
      },
      [&](std::string_view l) { lines.emplace_back(l); },
      [&] {
        while (!tried) std::this_thread::sleep_for(1ms);
        return base::Error();
      });
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Уведомление об удалении не показано: нет уведомлений"}));
}

// Adds nothing to the User fixture; it gives these tests a suite name of their own.
class Setup : public User {};

TEST_F(Setup, PlacesAndTheInstalledCopy) {
  EXPECT_EQ(Exe(), kExe);
  EXPECT_EQ(ShortcutPath(), "C:\\Users\\ivan\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk");
  // The third path reduces to kExe: "x\.." cancels out, and "." and the doubled separator drop
  // away. The empty path must not count as installed.
  const std::pair<std::string, bool> cases[] = {
      {kExe, true},
      {"c:\\users\\IVAN\\appdata\\local\\programs\\velkor\\VELKOR.EXE", true},
      {"C:\\Users\\ivan\\AppData\\Local\\Programs\\x\\..\\Velkor\\.\\\\Velkor.exe", true},
      {"C:\\Users\\ivan\\Downloads\\Velkor.exe", false},
      {"", false},
  };
  for (auto& [p, want] : cases) EXPECT_EQ(IsInstalled(p), want) << p;
  // The pattern ignores case and allows any text before ".exe", such as the "(2)" that a browser
  // adds to a repeated download.
  EXPECT_TRUE(std::regex_search("VELKOR-SETUP (2).exe", SetupName()));
  EXPECT_FALSE(std::regex_search("Velkor.exe", SetupName()));
}

TEST_F(Setup, InstalledVersionCodeUpToTwoToTheThirtyFirst) {
  EXPECT_EQ(Installed().present, false);
  Write(Host(kExe), "program");
  // The upper bound is inclusive: 2147483648 is still read as a version code, while one more reads
  // as 0.
  const std::pair<uint32_t, int64_t> codes[] = {{5, 5}, {2147483647, 2147483647}, {2147483648u, 2147483648},
                                                {2147483649u, 0}};
  for (auto [stored, read] : codes) {
    // The entry is written with code 0 and the raw DWORD is then put over it, so the reading side
    // is tested apart from the writer's own handling of codes.
    ASSERT_FALSE(writeUninstallKey(kExe, 0, "0.5.0", 1));
    ASSERT_FALSE(winsim::RegPutDword(kKey, "VersionCode", stored));
    auto st = Installed();
    EXPECT_EQ(st.code, read) << stored;
    EXPECT_EQ(st.name, "0.5.0");
    EXPECT_TRUE(st.present);
  }
  fs::remove(Host(kExe));
  EXPECT_FALSE(Installed().present);  // the entry without the program: a fresh installation
}

TEST_F(Setup, ShortcutThroughTheShellsLinkObject) {
  std::string lnk = ShortcutPath();
  ASSERT_FALSE(writeShortcut(lnk, kExe));
  auto sc = winsim::ReadShortcut(lnk);
  ASSERT_TRUE(sc) << sc.error();
  EXPECT_EQ(sc->path, kExe);
  EXPECT_EQ(sc->workingDir, "C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor");
  EXPECT_EQ(sc->icon, std::string(kExe) + ",0");
  EXPECT_EQ(sc->description, "Хранилище Velkor в Проводнике");
  // The link is saved under this temporary name first and must have been renamed, not copied.
  EXPECT_FALSE(fs::exists(Host(lnk + ".tmp.lnk")));
  // Depth 0 means that each successful CoInitializeEx was paired with a CoUninitialize; the same
  // check after the failures below covers the early returns.
  EXPECT_EQ(winsim::ApartmentDepth(), 0);

  // Slot 20 in the method table of IShellLinkW is SetPath, the first setter that writeShortcut
  // calls.
  winsim::FailMethod("IShellLinkW", 20, static_cast<winapi::HRESULT>(0x80004005));
  EXPECT_EQ(writeShortcut(lnk, kExe).Message(), "ярлык в меню «Пуск»: SetPath: HRESULT 0x80004005");
  // Code 0 lifts the injected failure, so the next run gets past SetPath and reaches Save, slot 6
  // of IPersistFile.
  winsim::FailMethod("IShellLinkW", 20, 0);
  winsim::FailMethod("IPersistFile", 6, static_cast<winapi::HRESULT>(0x80070005));
  EXPECT_EQ(writeShortcut(lnk, kExe).Message(), "ярлык в меню «Пуск»: Save: HRESULT 0x80070005");
  EXPECT_FALSE(fs::exists(Host(lnk + ".tmp.lnk")));
  EXPECT_EQ(winsim::ApartmentDepth(), 0);
}

TEST_F(Setup, TheNewProgramTakesThePlaceOfTheOld) {
  std::string src = "C:\\Users\\ivan\\Downloads\\Velkor-Setup.exe";
  Write(Host(src), "new program");
  Write(Host(kExe), "old program");
  // A set-aside copy from an earlier replacement, with a suffix after ".old"; putProgram has to
  // clear these too.
  Write(Host(std::string(kExe) + ".old-123"), "leftover");
  ASSERT_FALSE(putProgram(src, kExe));
  EXPECT_EQ(Read(Host(kExe)), "new program");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(fs::path(Host(kExe)).parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Velkor.exe"});  // the set-aside copy went too
  // Only the start of the message is compared, since the rest is the system's own error text.
  EXPECT_EQ(putProgram("C:\\Users\\ivan\\nope.exe", kExe).Message().rfind("установщик не прочитан: ", 0), 0u);

  // A ".old" that cannot go (here: read-only) makes the next set-aside name carry the time.
  std::string old = std::string(kExe) + ".old";
  Write(Host(old), "stuck");
  auto w = base::ToUTF16(old);
  // Windows refuses to delete a read-only file, so the plain ".old" name stays occupied.
  ASSERT_TRUE(winapi::SetFileAttributesW(w.c_str(), winapi::FILE_ATTRIBUTE_READONLY));
  Write(Host(src), "newer program");
  // Forgets the calls of the first replacement, so the search below sees only the moves of the
  // second.
  winsim::ClearCalls();
  ASSERT_FALSE(putProgram(src, kExe));
  EXPECT_EQ(Read(Host(kExe)), "newer program");
  EXPECT_EQ(Read(Host(old)), "stuck");
  bool timed = false;
  for (auto& c : winsim::Calls()) {
    if (c.proc == "MoveFileExW" && c.detail.find(".old-") != std::string::npos) timed = true;
  }
  EXPECT_TRUE(timed);
}

TEST_F(Setup, RunningCopiesStopThroughTheStopFile) {
  std::string stop = "C:\\Users\\ivan\\AppData\\Local\\Velkor\\stop";
  // No mutex is held, so stopRunning returns without creating a stop file, which could otherwise
  // end the next engine to start.
  EXPECT_FALSE(stopRunning(stop, 1s));  // nothing runs: nothing to do
  EXPECT_FALSE(fs::exists(Host(stop)));

  // Holding the engine's mutex is what makes a copy count as running; no process is needed.
  auto engine = app::takeMutex(app::kEngineMutex);
  ASSERT_TRUE(engine) << engine.error();
  // The engine sees the stop file and ends.
  std::jthread stopper([&] {
    while (!fs::exists(Host(stop))) std::this_thread::sleep_for(5ms);
    // Closing the handle frees the mutex, which stopRunning takes as the sign that the engine has
    // ended.
    engine->Close();
  });
  EXPECT_FALSE(stopRunning(stop, 30s));
  EXPECT_FALSE(fs::exists(Host(stop)));
  stopper.join();

  // The watchdog's mutex counts as a running copy as well. Nobody releases it here, so the
  // one-second limit runs out.
  auto stuck = app::takeMutex(app::kWatchdogMutex);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stopRunning(stop, 1s).Message(),
            "программа Velkor не остановилась за 1s — закройте её из значка и повторите");
  EXPECT_TRUE(fs::exists(Host(stop)));  // left for the next engine start
}

TEST_F(Setup, SameVersionPresentOnlyRepairsAndStarts) {
  // The installed "program" is the substitute's cmd.exe: started without its
  // command it ends at once.
  Write(Host(kExe), Read(VELKOR_CMD_EXE));
  // The entry carries the same code as the Run below and the program file exists; together they
  // lead to OpenWindow instead of a copy.
  ASSERT_FALSE(writeUninstallKey(kExe, 5, "0.5.0", 1));
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  std::string setup = "C:\\Users\\ivan\\Downloads\\Velkor-Setup.exe";
  Write(Host(setup), "setup");
  // With empty hooks the toast and thumbnail steps are left out, and the run must still succeed.
  ASSERT_FALSE(install::Run(setup, 5, "0.5.0", log, {}));
  EXPECT_EQ(Read(Host(kExe)), Read(VELKOR_CMD_EXE));  // no copy
  EXPECT_EQ(lines.at(0), "Установка 0.5.0 (5) из " + setup + ": установлена \"0.5.0\" (5), есть true — OpenWindow");
  EXPECT_EQ(lines.at(1), "Ярлык в меню «Пуск» восстановлен");
  EXPECT_TRUE(winsim::ReadShortcut(ShortcutPath()));
  EXPECT_TRUE(fs::exists(home_ + "/tasks/Velkor.xml"));
  EXPECT_EQ(Started("/Create"), 1);
  EXPECT_EQ(Started(kExe), 1);  // started
  // A second run finds the shortcut in place and the task current.
  lines.clear();
  ASSERT_FALSE(install::Run(setup, 5, "0.5.0", log, {}));
  for (auto& l : lines) EXPECT_EQ(l.find("Ярлык"), std::string::npos) << l;
  // The count runs on from the first call, so 1 means that the second run created no task.
  EXPECT_EQ(Started("/Create"), 1);
}

// The program's toasts behind the removal notice: shown under the registered
// sender's name while the work lasts, and gone from the notification centre after.
TEST_F(Setup, RemovalToastShowsUnderTheProgramsNameAndIsTakenAway) {
  ASSERT_FALSE(ui::RegisterAUMIDAs(kAUMID, ui::ToastPicture()));
  auto notice = [](bool show) {
    return show ? ui::Toast("Удаляем Velkor…", "Сначала отправляем на сервер то, что ещё не ушло.")
                : ui::ClearToastHistory();
  };
  std::vector<winsim::ShownToast> during;
  auto err = noticeWhile(0ms, notice, nullptr, [&] {
    // The wait is bounded at 10000 tries of about 1 ms, so a toast that never appears fails the
    // size check below instead of hanging the test.
    for (int i = 0; i < 10000 && during.empty(); ++i) {
      during = winsim::ShownToasts();
      if (during.empty()) std::this_thread::sleep_for(1ms);
    }
    return base::Error();
  });
  EXPECT_FALSE(err);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].displayName, "Velkor");
  EXPECT_EQ(during[0].texts, (std::vector<std::string>{"Удаляем Velkor…", "Сначала отправляем на сервер то, что ещё не ушло."}));
  EXPECT_TRUE(winsim::ShownToasts().empty());
}

TEST_F(Setup, UninstallStopsAtAFailedSignOutAndOtherwiseCarriesOn) {
  // Leaves one trace of each kind (shortcut, uninstall entry, toast sender, data folder) for the
  // two attempts below.
  ASSERT_FALSE(writeShortcut(ShortcutPath(), kExe));
  ASSERT_FALSE(writeUninstallKey(kExe, 5, "0.5.0", 1));
  ASSERT_FALSE(winsim::RegPutString(std::string("HKCU\\Software\\Classes\\AppUserModelId\\") + kAUMID, "DisplayName", "Velkor"));
  Write(Host("C:\\Users\\ivan\\AppData\\Local\\Velkor\\engine.log"), "x");
  std::ostringstream out;
  Hooks hooks;
  hooks.SignOut = [](const base::Context&, std::ostream&, app::EngineConfig c, Report&) {
    // The test passes a default config, so Uninstall itself must have set this flag before signing
    // out.
    EXPECT_TRUE(c.Uninstalling);
    return base::Error::New("сервер занят");
  };
  Report report;
  // The sign-out comes before any removal, so a failure there leaves the program installed and the
  // user can try again.
  EXPECT_EQ(Uninstall(out, report, {}, hooks).Message(), "выход не закончен, программа не удалена: сервер занят");
  EXPECT_TRUE(fs::exists(Host(ShortcutPath())));  // nothing was touched
  EXPECT_TRUE(winsim::RegHasKey(kKey));

  // The scheduler refuses: that failure is reported, every other trace still goes.
  Write(home_ + "/schtasks-refuse", "/Delete\n/List\n");
  hooks.SignOut = [](const base::Context&, std::ostream&, app::EngineConfig, Report& r) {
    Noted(r, "C:\\U", {"a"}, {kUnrevokedNote});
    return base::Error();
  };
  auto err = Uninstall(out, report, {}, hooks);
  EXPECT_EQ(err.Message(),
            "удаление задания запуска при входе: schtasks.exe: код выхода 1: ОШИБКА: Отказано в доступе.");
  // The hook fills the caller's report, which stays valid although Uninstall returns an error.
  EXPECT_EQ(report.Moved, 1);
  EXPECT_TRUE(report.Unrevoked);
  EXPECT_FALSE(fs::exists(Host(ShortcutPath())));
  EXPECT_FALSE(winsim::RegHasKey(kKey));
  // The sender's key goes although no toast hook is set, so its removal does not depend on one.
  EXPECT_FALSE(winsim::RegHasKey(std::string("HKCU\\Software\\Classes\\AppUserModelId\\") + kAUMID));
  EXPECT_FALSE(fs::exists(Host("C:\\Users\\ivan\\AppData\\Local\\Velkor")));
}

}  // namespace
}  // namespace velkor::install
