/*
 * Runs the real tray host against a simulated Windows desktop, which records system calls and
 * keeps the icons, menus and windows for inspection. The fixture clears the once-per-process flag,
 * starts a tray whose actions count their calls, and stops it after the test. Tests push statuses
 * with Set or click through the simulator, then read back the icon, the menu or the log. The tray
 * works on threads of its own, so results of clicks and broadcasts are waited for, while the
 * effects of Set can be read at once. Two tests bring in a second process that shares the
 * simulated desktop.
 */
#include "windows/ui/trayhost.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <fstream>
#include <filesystem>
#include <csignal>
#include <unistd.h>
#include <stdexcept>

#include "base/slack.h"
#include "platform/winapi/kernel.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "windows/ui/assets.h"
#include "windows/ui/files.h"
#include "windows/ui/place.h"
#include "windows/ui/systray.h"
#include "windows/ui/toast.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;

// Counts calls of each action and lets a test wait for them.
struct Clicks {
  // Guards n, which the tray's tasks write and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> n;
  std::function<void()> of(const std::string& name) {
    // The closure points at this object, so the counters must outlive the tray that calls it.
    return [this, name] {
      std::lock_guard lk(mu);
      ++n[name];
      cv.notify_all();
    };
  }
  bool wait(const std::string& name, int count = 1) {
    std::unique_lock lk(mu);
    // Counts add up over the whole test, so a second click on the same action must be awaited with
    // count 2. A name never clicked reads as 0.
    return cv.wait_for(lk, base::Roomy(10s), [&] { return n[name] >= count; });
  }
};

std::string pictureOf(const std::string& state, int size) {
  // Takes the same asset and size lookup as the tray's own loading, so equal results mean the
  // right file and the right size were chosen.
  IconImage img = iconEntry(Embedded("assets/tray-" + state + ".ico"), size);
  return winsim::PictureOf(img.bytes, img.width);
}

class TrayHost : public ::testing::Test {
 protected:
  // Without this the flag left by an earlier test would refuse the start.
  void SetUp() override { forgetTrayStartedForTests(); }
  void TearDown() override {
    // Stopping and then dropping the tray joins its thread and tasks before the library is reset
    // under them.
    if (tray_) tray_->Stop();
    tray_.reset();
    forgetTrayStartedForTests();
  }
  void start(bool withSite = true) {
    // The values follow the field order of TrayActions. An empty OpenSite also leaves out the
    // separator after the settings entry.
    TrayActions a{clicks_.of("OpenFolder"), withSite ? clicks_.of("OpenSite") : nullptr, clicks_.of("OpenTrash"),
                  clicks_.of("OpenWindow"), clicks_.of("SignIn"),  clicks_.of("SignInAgain"),
                  clicks_.of("SignOut")};
    auto t = StartTray(a, [this](std::string_view l) {
      // Log lines can come from the tray's tasks as well as from the test thread.
      std::lock_guard lk(logMu_);
      log_.emplace_back(l);
    });
    ASSERT_TRUE(t) << t.error().Message();
    tray_ = *t;
  }
  winsim::TrayIcon icon() {
    for (auto& i : winsim::TrayIcons()) {
      // An icon is identified by its window and id together, as the shell does it; 100 is the id
      // the tray uses.
      if (i.hwnd == reinterpret_cast<uint64_t>(tray_->Window()) && i.id == 100) return i;
    }
    // On a miss the failure lists the icons present and the recorded calls, since the cause
    // usually lies in an earlier call.
    std::string all;
    for (auto& i : winsim::TrayIcons()) all += fmt::format(" {:#x}/{}", i.hwnd, i.id);
    for (auto& c : winsim::Calls()) all += "\n" + c.proc + " " + c.detail + " " + std::to_string(c.result);
    ADD_FAILURE() << "no tray icon for " << tray_->Window() << ":" << all;
    return {};
  }
  static int modifies() {
    int n = 0;
    // rfind with position 0 is a prefix test, so this counts NIM_MODIFY calls and leaves out
    // adding and deleting.
    for (auto& c : winsim::Calls()) n += c.proc == "Shell_NotifyIconW" && c.detail.rfind("MODIFY", 0) == 0;
    return n;
  }
  std::vector<std::string> menuTitles() {
    std::vector<std::string> out;
    // Shows a separator as a dash and marks a disabled entry, so one list compares order, titles
    // and enabled state. It reads the menu last shown, so choose must come first.
    for (auto& e : winsim::LastMenu()) out.push_back(e.separator ? "—" : e.title + (e.enabled ? "" : " (серое)"));
    return out;
  }
  // Opens the menu with a right click, choosing the entry (none for "").
  void choose(const std::string& title) {
    // Old calls are dropped so that the loop below cannot take an earlier menu for this one.
    winsim::ClearCalls();
    winsim::ChooseTrayMenu(reinterpret_cast<uint64_t>(tray_->Window()), 100, title);
    ASSERT_TRUE(winsim::WaitClicksTaken());
    // The menu is shown on the tray's thread, so its recorded call is polled for; an empty title
    // matches a menu closed without a choice.
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(5s); std::chrono::steady_clock::now() < until;) {
      for (auto& c : winsim::Calls()) {
        if (c.proc == "TrackPopupMenu" && c.detail == title) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the menu was not shown";
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  // Declared first and so destroyed last: the simulated desktop must outlive the tray that uses
  // it.
  winsim::TestWorld world_;
  Clicks clicks_;
  std::shared_ptr<Tray> tray_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

ShellStatus signedIn(std::string state) {
  // Online is worked out before state is moved into State, because designated initialisers run in
  // field order.
  return ShellStatus{.SignedIn = true, .Login = "ivan", .Node = "https://n1.velkor.ru", .Site = "https://velkor.ru",
                     .Online = state != "offline", .State = std::move(state), .Used = 1024, .Quota = -1};
}

TEST_F(TrayHost, IconAndTooltipFollowTheStatus) {
  start();
  // The start itself applies a blank status, so picture and tooltip are there before the first
  // Set.
  EXPECT_EQ(icon().tip, "Velkor — Синхронизация включена");
  EXPECT_EQ(icon().picture, pictureOf("synced", 16));
  struct Case {
    const char* state;
    const char* picture;
    const char* tip;
  };
  // Several states share a picture: sending, walking and signingOut are all busy and differ in the
  // tooltip alone.
  for (auto c : {Case{"idle", "synced", "Velkor — Синхронизация включена"},
                 Case{"sending", "busy", "Velkor — Отправляем изменения…"},
                 Case{"walking", "busy", "Velkor — Читаем список файлов…"},
                 Case{"offline", "offline", "Velkor — Нет связи с сервером"},
                 Case{"signInAgain", "error", "Velkor — Войдите заново"},
                 Case{"signingOut", "busy", "Velkor — Выходим…"}}) {
    tray_->Set(signedIn(c.state));
    EXPECT_EQ(icon().picture, pictureOf(c.picture, 16)) << c.state;
    EXPECT_EQ(icon().tip, c.tip);
  }
  tray_->Set(ShellStatus{.Site = "https://velkor.ru", .State = "signedOut"});
  EXPECT_EQ(icon().picture, pictureOf("signedOut", 16));
  EXPECT_EQ(icon().tip, "Velkor — Вход не выполнен");

  // Forgets the calls made so far, so the count below belongs to the repeated status.
  winsim::ClearCalls();
  tray_->Set(ShellStatus{.Site = "https://velkor.ru", .State = "signedOut"});
  EXPECT_EQ(modifies(), 0);  // nothing new for the notification area
}

TEST_F(TrayHost, MenuEntriesAndTheirActions) {
  start();
  tray_->Set(signedIn("sending"));
  choose("");
  // The 1024 used bytes read as 1,0 КБ. With no problem and nothing unsent the entries for those
  // stay hidden, while both separators remain.
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"ivan (серое)", "Отправляем изменения… (серое)",
                                                    "Нода: n1.velkor.ru (серое)", "Занято 1,0 КБ (серое)", "—",
                                                    "Открыть папку", "Открыть сайт", "Корзина на сайте",
                                                    "Настройки…", "—", "Выйти…"}));

  struct Case {
    const char* title;
    const char* action;
  };
  for (auto c : {Case{"Открыть папку", "OpenFolder"}, Case{"Открыть сайт", "OpenSite"},
                 Case{"Корзина на сайте", "OpenTrash"}, Case{"Настройки…", "OpenWindow"}, Case{"Выйти…", "SignOut"}}) {
    choose(c.title);
    EXPECT_TRUE(clicks_.wait(c.action)) << c.title;
  }
  // A left click runs the same action as the settings entry chosen in the loop above, hence the
  // count of 2.
  winsim::ClickTrayIcon(reinterpret_cast<uint64_t>(tray_->Window()), 100);
  EXPECT_TRUE(clicks_.wait("OpenWindow", 2));

  tray_->Set(ShellStatus{.Site = "https://velkor.ru", .State = "signedOut"});
  choose("Войти…");
  EXPECT_TRUE(clicks_.wait("SignIn"));
  // Most entries are hidden now, yet the two separators stand where build put them.
  EXPECT_EQ(menuTitles(),
            (std::vector<std::string>{"Вход не выполнен (серое)", "—", "Открыть сайт", "—", "Войти…"}));

  // An entry hidden and shown again with its old title comes back as it was.
  tray_->Set(signedIn("sending"));
  choose("");
  EXPECT_EQ(menuTitles()[0], "ivan (серое)");
}

// The menu opens where the user right-clicked, with the icon window in front
// and dismissed as Windows expects; titles from outside (a login, a problem)
// show as they are, not as mnemonics or an accelerator column.
TEST_F(TrayHost, TheMenuOpensAtThePointerWithTitlesShownAsTheyAre) {
  start();
  auto st = signedIn("idle");
  // Carries an inner ampersand, a tab and a trailing ampersand, each of which Windows would
  // otherwise read as menu markup.
  st.Login = "R&D\tотдел &";
  st.Problem = "Папка «A&B» недоступна";
  tray_->Set(st);
  // Two points far apart show that the position comes from the pointer and not from a fixed place.
  for (auto [x, y] : {std::pair{1650, 1052}, std::pair{300, 12}}) {
    winsim::SetCursorAt(x, y);
    choose("");
    auto shown = winsim::LastShownMenu();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->x, x);
    EXPECT_EQ(shown->y, y);
    EXPECT_TRUE(shown->ownerInFront) << "a click elsewhere would not close the menu";
    // Dismissal follows after the menu closes, so the record is read again until it shows.
    for (auto until = std::chrono::steady_clock::now() + base::Roomy(5s);
         !shown->dismissed && std::chrono::steady_clock::now() < until; shown = winsim::LastShownMenu()) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(shown->dismissed);
    // Stops here if the menu is short, since entry 2 is read below.
    ASSERT_GE(shown->entries.size(), 3u);
    // The tab has become a blank and the doubled ampersands read as single ones, so neither an
    // accelerator column nor a mnemonic appears.
    EXPECT_EQ(shown->entries[0].title, "R&D отдел &");
    EXPECT_EQ(shown->entries[0].accel, "");
    EXPECT_EQ(shown->entries[0].mnemonic, "");
    EXPECT_EQ(shown->entries[2].title, "Папка «A&B» недоступна");
    EXPECT_EQ(shown->entries[2].mnemonic, "");
  }
  choose("R&D отдел &");  // grey: nothing runs, and nothing breaks
  choose("Открыть папку");
  EXPECT_TRUE(clicks_.wait("OpenFolder"));
}

TEST(MenuText, DoublesAmpersandsAndTurnsTabsIntoBlanks) {
  // Each ampersand is doubled on its own, so the closing pair becomes four.
  EXPECT_EQ(MenuText("a&b\tc&&"), u"a&&b c&&&&");
  EXPECT_EQ(MenuText("Войти…"), u"Войти…");
  EXPECT_EQ(MenuText(""), u"");
}

// The notification icon's window and the taskbar watch window belong to the
// program's module, as their classes do.
TEST_F(TrayHost, TheIconWindowsClassIsTheProgramsModule) {
  start();
  winapi::HMODULE module = nullptr;
  // A null name asks for the handle of the program's own executable.
  ASSERT_TRUE(winapi::GetModuleHandleExW(0, nullptr, &module));
  bool found = false;
  for (auto& w : winsim::Windows()) {
    if (w.hwnd != reinterpret_cast<uint64_t>(tray_->Window())) continue;
    found = true;
    EXPECT_EQ(w.cls, "SystrayClass");
    EXPECT_EQ(w.instance, reinterpret_cast<uint64_t>(module));
    EXPECT_EQ(w.classInstance, reinterpret_cast<uint64_t>(module));
  }
  // Without this the test would pass if the loop met no matching window.
  EXPECT_TRUE(found);
}

TEST_F(TrayHost, WithoutASiteThereIsNoSeparatorAfterSettings) {
  start(false);
  tray_->Set(ShellStatus{.SignedIn = true, .Login = "ivan", .State = "idle"});
  choose("");
  // The status has no site, so the site and trash entries are hidden too. The first separator is
  // independent of the site and stays.
  EXPECT_EQ(menuTitles(), (std::vector<std::string>{"ivan (серое)", "Синхронизация включена (серое)", "Занято 0 Б (серое)",
                                                    "—", "Открыть папку", "Настройки…", "Выйти…"}));
}

TEST_F(TrayHost, AFailingActionIsCaughtAndLogged) {
  forgetTrayStartedForTests();
  std::atomic<int> calls{0};
  TrayActions a;
  a.OpenFolder = [&] {
    ++calls;
    throw std::runtime_error("сломалось");
  };
  auto t = StartTray(a, [this](std::string_view l) {
    std::lock_guard lk(logMu_);
    log_.emplace_back(l);
  });
  ASSERT_TRUE(t);
  tray_ = *t;
  tray_->Set(signedIn("idle"));
  choose("Открыть папку");
  // The action fails on a task, so its log line may come after choose has returned.
  base::Eventually([&] { return !logLines().empty(); });
  // Comparing the whole list also proves that nothing else was logged; the text after the prefix
  // is the exception's what().
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Значок: действие меню упало: сломалось"}));
  choose("Открыть папку");  // the tray goes on
  base::Eventually([&] { return calls >= 2; });
  EXPECT_EQ(calls, 2);
}

TEST_F(TrayHost, RefusalsAreLoggedOncePerStretchAndRetried) {
  start();
  winsim::RefuseIcons(true);
  tray_->Set(signedIn("sending"));
  // A different status, so it is tried and refused again, but the kept error holds back a second
  // log line.
  tray_->Set(signedIn("offline"));
  EXPECT_TRUE(tray_->NotifyError());
  EXPECT_EQ(logLines().size(), 1u);
  // The system's error text follows this prefix and is left out of the comparison.
  EXPECT_EQ(logLines()[0].rfind("Значок: оболочка не приняла картинку и подсказку: Shell_NotifyIcon: ", 0), 0u);
  winsim::RefuseIcons(false);
  tray_->Set(signedIn("offline"));  // the same as asked before, but never accepted: tried again
  EXPECT_FALSE(tray_->NotifyError());
  EXPECT_EQ(icon().tip, "Velkor — Нет связи с сервером");
}

TEST_F(TrayHost, ARestartedTaskbarGetsTheIconBackAtItsDpi) {
  start();
  tray_->Set(signedIn("offline"));
  // 144 DPI is one and a half times 96, so the 16-pixel picture becomes 24. It is set before the
  // restart because the pictures are remade when the broadcast arrives.
  winsim::SetDesktopDpi(144);
  winsim::RestartTaskbar();  // the icon goes; the tray thread hears the broadcast by itself
  winsim::TrayIcon back;
  for (auto until = std::chrono::steady_clock::now() + base::Roomy(10s); std::chrono::steady_clock::now() < until;) {
    auto all = winsim::TrayIcons();
    // The icon can be back before the tray has given it a picture, so an icon without one is not
    // yet the result.
    if (!all.empty() && !all[0].picture.empty()) {
      back = all[0];
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(back.tip, "Velkor — Нет связи с сервером");
  EXPECT_EQ(back.picture, pictureOf("offline", 24));
  EXPECT_EQ(back.pictureWidth, 24);
}

TEST_F(TrayHost, AGhostIconIsRemovedByTheNextStart) {
  const std::string data = "C:\\Users\\test\\AppData\\Local\\Velkor";
  // These helpers return an error, so false means success.
  ASSERT_FALSE(makeFolders(data));
  const std::string mark = data + "\\tray-icon";
  // The icon of a process that was killed: still in the area, its marker on disk.
  winapi::NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = reinterpret_cast<winapi::HWND>(uintptr_t{0x7777000001});
  d.uID = 100;
  ASSERT_TRUE(winapi::Shell_NotifyIconW(winapi::NIM_ADD, &d));
  // The decimal form of the handle 0x7777000001, followed by the icon id, as Remember would write
  // it.
  ASSERT_FALSE(writeFile(mark, "513097596929 100\n"));
  auto found = TrayMark(mark);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hwnd, 0x7777000001u);
  EXPECT_EQ(found->id, 100u);

  ASSERT_FALSE(ForgetGhost(mark));
  EXPECT_TRUE(winsim::TrayIcons().empty());
  EXPECT_FALSE(readFile(mark));
  EXPECT_FALSE(ForgetGhost(mark));  // nothing there: no failure

  start();
  ASSERT_FALSE(tray_->Remember(mark));
  auto mine = TrayMark(mark);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->hwnd, reinterpret_cast<uint64_t>(tray_->Window()));
  // Just the tray's own icon: the ghost did not come back.
  EXPECT_EQ(winsim::TrayIcons().size(), 1u);
  tray_->Stop();
  EXPECT_TRUE(winsim::TrayIcons().empty());
  EXPECT_FALSE(readFile(mark));  // a clean stop leaves no marker

  // In turn: nothing to parse, a zero window, a handle that is no number, a missing id, and an id
  // that is no number.
  for (std::string bad : {"", "0 100", "x 100", "12", "12 y"}) {
    ASSERT_FALSE(writeFile(mark, bad));
    EXPECT_FALSE(TrayMark(mark)) << bad;
  }
}

// A menu that is not built within 5 s (here: the library cannot even make its
// window) gives the start up at 5 s of the clock, not before, and for good.
TEST_F(TrayHost, AMenuNotBuiltWithinFiveSecondsGivesTheStartUp) {
  // With no window the library never calls back, so build does not run and the start stays
  // waiting.
  winsim::FailWindowClass("SystrayClass", true);
  base::FakeClock clock;
  auto started = std::async(std::launch::async, [&] { return StartTray({}, nullptr, clock); });
  // The timer must be set before the clock moves, or the advance would pass it by.
  EXPECT_TRUE(clock.WaitForPending(1));
  clock.Advance(4999ms);
  // The 50 ms are real time, a chance for a start that gives up too early to show itself.
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  // Completes the 5000 ms, so the timer fires now.
  clock.Advance(1ms);
  auto t = started.get();
  winsim::FailWindowClass("SystrayClass", false);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrTrayNotShown));
  EXPECT_EQ(t.error().Message(), "значок у часов не появился");
  EXPECT_TRUE(winsim::TrayIcons().empty());
  // The window class works again, so this refusal comes from the flag the failed start left set.
  auto again = StartTray({}, nullptr, clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "значок уже запущен в этом процессе");
}

TEST_F(TrayHost, OneTrayPerProcess) {
  start();
  // Refused at the flag, before the running tray's tap or library is touched.
  auto again = StartTray({}, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "значок уже запущен в этом процессе");
  bool dark = false;
  // The start is expected to have called uxtheme's ordinal 135 with 1, the call darkMenus makes on
  // builds that support it.
  for (auto& c : winsim::Calls()) dark |= c.proc == "uxtheme#135" && c.detail == "1";
  EXPECT_TRUE(dark);
}

// A process killed while its icon shows leaves the icon and its marker; the
// next start removes that icon before it shows its own.
TEST_F(TrayHost, AKilledProcessesIconIsRemovedByTheNextStart) {
  const std::string data = "C:\\Users\\test\\AppData\\Local\\Velkor";
  ASSERT_FALSE(makeFolders(data));
  const std::string mark = data + "\\tray-icon";
  std::filesystem::create_directories(world_.Dir() + "/home/drives");
  // Links drive C in the child's simulator folder to this test's drive C, so both processes see
  // the same marker file.
  std::filesystem::create_directory_symlink(world_.Dir() + "/C", world_.Dir() + "/home/drives/C");
  // exec puts the program in the shell's place, so pclose waits for the program itself.
  std::string cmd = "VELKOR_WINSIM_HOME='" + world_.Dir() + "/home' exec " VELKOR_TEST_TRAY " '" + mark + "'";
  FILE* child = popen(cmd.c_str(), "r");
  ASSERT_TRUE(child);
  char line[64] = {};
  // Blocks until the child reports, so its icon is not looked for too early.
  ASSERT_TRUE(fgets(line, sizeof line, child));
  EXPECT_STREQ(line, "ready\n");
  auto icons = winsim::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  uint32_t pid = icons[0].pid;
  // Also makes sure that the kill below cannot hit the test process.
  EXPECT_NE(pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(icons[0].tip, "Velkor — Синхронизация включена");
  // SIGKILL cannot be handled, so neither Stop nor a destructor runs in the child, and its icon
  // and marker are left behind.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  pclose(child);
  EXPECT_EQ(winsim::TrayIcons().size(), 1u);  // the dead process's icon stays

  // Must come before Remember, which would overwrite the only record of the dead icon's window.
  ASSERT_FALSE(ForgetGhost(mark));
  start();
  ASSERT_FALSE(tray_->Remember(mark));
  icons = winsim::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  // The one icon left belongs to this process, so the ghost went and the new one stands.
  EXPECT_EQ(icons[0].pid, static_cast<uint32_t>(getpid()));
}

// The control program, another process, reads the tray and the toasts and
// chooses a menu entry of this process's tray.
TEST_F(TrayHost, TheControlProgramSeesAndClicksFromAnotherProcess) {
  start();
  tray_->Set(signedIn("offline"));
  ASSERT_FALSE(Toast("Не отправлено", "a.txt"));
  // Runs the control program on this test's simulated desktop and returns its exit status with its
  // output, errors included; -1 means it could not be started.
  auto run = [&](const std::string& args) {
    std::string cmd = "VELKOR_WINSIM_HOME='" + world_.Dir() + "/home' " VELKOR_WINSIM_SHELL " " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    return std::make_pair(rc, out);
  };
  auto [rc, tray] = run("tray");
  EXPECT_EQ(rc, 0);
  EXPECT_NE(tray.find("tooltip \"Velkor — Нет связи с сервером\""), std::string::npos) << tray;
  // The picture is compared as well as the tooltip, at the 16 pixels of the default DPI.
  EXPECT_NE(tray.find(pictureOf("offline", 16)), std::string::npos) << tray;
  auto [rc2, toasts] = run("toasts");
  EXPECT_NE(toasts.find("\"Не отправлено\" \"a.txt\""), std::string::npos) << toasts;
  auto [rc3, out] = run("choose 'Открыть папку'");
  EXPECT_EQ(rc3, 0) << out;
  // The choice was made in the other process, but the action runs here, in the tray's own.
  EXPECT_TRUE(clicks_.wait("OpenFolder"));
  auto [rc4, menu] = run("menu");
  // Reads the menu that the choice above opened.
  EXPECT_NE(menu.find("Открыть папку\n"), std::string::npos) << menu;
}

}  // namespace
}  // namespace velkor::ui
