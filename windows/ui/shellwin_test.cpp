// The shell's windows and actions driven as a person would: tray menu items
// chosen and the icon clicked on the simulated desktop, page functions called
// in the scripted web view, the second launch's event signalled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/webviews.h"
#include "platform/winsim/world.h"
#include "windows/app/exitcode.h"
#include "windows/ui/fakerun_test.h"
#include "windows/ui/shell.h"
#include "windows/ui/trayhost.h"
#include "windows/ui/window.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Windows-style paths inside the simulated machine. The shell gets them as they stand, while test
// code that touches the same files through std::filesystem must first map them with world.Host().
constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";
constexpr const char* kUnsent = "C:\\Users\\test\\Velkor — не отправлено";

using testing::eventually;
using testing::fakeRun;

// Filters the simulator's call journal by function name and keeps the order of the calls. The
// journal goes on growing during a test, so expected counts are totals, not the calls since the
// last check, unless winsim::ClearCalls() ran in between.
std::vector<std::string> callsOf(const std::string& proc) {
  std::vector<std::string> out;
  for (auto& c : winsim::Calls()) {
    if (c.proc == proc) out.push_back(c.detail);
  }
  return out;
}

class ShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The web view mode and the tray-started state live outside the fixture, so both are set
    // before a shell exists and put back in TearDown. Otherwise one test's setting would reach the
    // next.
    winsim::UseWebViews(winsim::WebViews::Scripted);
    forgetTrayStartedForTests();
    std::filesystem::create_directories(world.Host(kData));
    std::filesystem::create_directories(world.Host(winsim::TestWorld::kRoot));
    std::filesystem::create_directories(world.Host(kUnsent));
    Windows::Config wc;
    wc.log = logTo();
    registry = std::make_unique<Windows>(wc);
  }
  void TearDown() override {
    // The order matters: the shell holds a raw pointer to the registry, so it goes first. Both
    // also log through a callback into mu and logs, which are declared last and would be destroyed
    // before them if the members were left to their destructors.
    shell.reset();
    registry.reset();
    forgetTrayStartedForTests();
    winsim::UseWebViews(winsim::WebViews::Auto);
  }

  // The common starting point: a site, a version, folders and account callbacks. A test changes
  // its own fields in the returned copy before the shell is built.
  ShellConfig config() {
    ShellConfig c;
    c.Site = "https://velkor.ru/";
    c.Version = "0.5.0";
    c.UnsentDir = kUnsent;
    c.DataDir = kData;
    c.Root = winsim::TestWorld::kRoot;
    c.Registry = registry.get();
    // Writes the format that ParseList below reads back: the folder on the first line, then one
    // "moved" line per file. Dir "D" with Moved {"a.txt"} gives "D\nmoved\ta.txt\n". The two must
    // change together, since the sign-out note is checked after a trip through both.
    c.Account.ListBody = [](const SignOutList& l) {
      std::string s = l.Dir + "\n";
      for (auto& m : l.Moved) s += "moved\t" + m + "\n";
      return s;
    };
    c.Account.ParseList = [](std::string_view text) {
      SignOutList l;
      std::string t(text);
      size_t nl = t.find('\n');
      // Without a newline nl is npos, so the whole text becomes Dir and nl + 1 wraps to 0. The
      // loop then reads that same line once more and passes over it unless it begins with
      // "moved\t".
      l.Dir = t.substr(0, nl);
      for (size_t at = nl + 1; at < t.size();) {
        size_t end = t.find('\n', at);
        // On a last line without a newline end is npos. The count is then far too large, and
        // substr cuts it to the rest of the text; the step below ends the loop.
        std::string line = t.substr(at, end - at);
        // The prefix is six characters, five letters and the tab, so "moved\ta.txt" yields
        // "a.txt". Lines with another prefix are ignored.
        if (line.rfind("moved\t", 0) == 0) l.Moved.push_back(line.substr(6));
        at = end == std::string::npos ? t.size() : end + 1;
      }
      return l;
    };
    // Tells a sign-out that waits for open files from one that was refused. "открыты в программе:
    // «a.txt»" matches and leads to the page's waiting() call, while "нет связи" does not and
    // leads to refused().
    c.Account.HeldOpen = [](const base::Error& err) { return err.Message().starts_with("открыты"); };
    return c;
  }
  // Tests that need no tray icon build the Shell themselves and leave out Start().
  void start(ShellConfig c) {
    shell = std::make_unique<Shell>(std::move(c), logTo());
    shell->Start();
  }
  base::LogFn logTo() {
    // The shell may log from threads other than the test's, hence the lock. The lambda captures
    // the fixture, so whatever holds it must be gone before the fixture is.
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  static winsim::TrayIcon icon() {
    auto icons = winsim::TrayIcons();
    // A wrong count fails the test without stopping it, so the empty list still needs an answer: a
    // default icon instead of an index out of range.
    EXPECT_EQ(icons.size(), 1u);
    return icons.empty() ? winsim::TrayIcon{} : icons[0];
  }
  // The menu item chosen on the tray icon, as a person does.
  static void choose(const std::string& title) {
    winsim::ChooseTrayMenu(icon().hwnd, 100, title);
    // A failed ASSERT leaves only this helper, and the calling test runs on. Taking the click is
    // also not the same as finishing its action, so callers wait for the effect separately.
    ASSERT_TRUE(winsim::WaitClicksTaken());
  }
  // The live web view of a kind's title.
  static std::optional<winsim::WebViewState> view(const std::string& title) {
    // The result is a copy, a snapshot of the window at this moment. Waiting for a change needs a
    // new view() call on every poll, not a second look at an old result.
    for (auto& v : winsim::LiveWebViews()) {
      if (v.title == title) return v;
    }
    return std::nullopt;
  }
  static std::vector<std::string> evalsOf(const std::string& title) {
    auto v = view(title);
    // A window that is not open yet reads as one with no calls, so a test can poll this before the
    // window exists.
    return v ? v->evals : std::vector<std::string>{};
  }
  // Waits until the page of the window got this call.
  static bool got(const std::string& title, const std::string& call) {
    return eventually([&] {
      auto e = evalsOf(title);
      // Matches the whole call text at any position, so later calls do not hide it. Tests that
      // care about order index evalsOf() instead.
      return std::find(e.begin(), e.end(), call) != e.end();
    });
  }
  static void ready(const std::string& title) {
    ASSERT_TRUE(eventually([&] { return view(title).has_value(); })) << title;
    // The test plays the page's part and reports that it has loaded. Windows open asynchronously,
    // hence the wait before the title is looked up again and dereferenced.
    ASSERT_TRUE(winsim::PageCall(view(title)->hwnd, ReadyHook, "[]").has_value());
  }
  static std::string page(const std::string& title, const std::string& fn, const std::string& args) {
    // The window must already be open, because the optional is dereferenced unchecked. A failed
    // call comes back as text, so a comparison with "null" prints the reason when it fails.
    auto r = winsim::PageCall(view(title)->hwnd, fn, args);
    return r ? *r : "error: " + r.error().Message();
  }

  winsim::TestWorld world;
  std::unique_ptr<Windows> registry;
  std::unique_ptr<Shell> shell;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(ShellWindows, TrayOpensTheSiteTheTrashAndTheFolder) {
  start(config());
  ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
  shell->Attach(std::make_shared<fakeRun>(), nullptr);
  // Attaching a run changes the tip. Waiting for it means the shell has taken in the new state
  // before the menu is used.
  ASSERT_TRUE(eventually([] { return icon().tip == "Velkor — Синхронизация включена"; }));
  // Drops the calls made during start-up, so the counts of 1, 2 and 3 below belong to the three
  // menu choices alone. Waiting after each choice also fixes the order that ElementsAre compares.
  winsim::ClearCalls();
  choose("Открыть сайт");
  ASSERT_TRUE(eventually([] { return !callsOf("ShellExecuteW").empty(); }));
  choose("Корзина на сайте");
  ASSERT_TRUE(eventually([] { return callsOf("ShellExecuteW").size() == 2; }));
  choose("Открыть папку");
  ASSERT_TRUE(eventually([] { return callsOf("ShellExecuteW").size() == 3; }));
  EXPECT_THAT(callsOf("ShellExecuteW"),
              ElementsAre("open https://velkor.ru/", "open https://velkor.ru/?section=trash",
                          std::string("open ") + winsim::TestWorld::kRoot));
  shell->Close();
  // Checked without a wait: Close() must have removed the icon by the time it returns.
  EXPECT_TRUE(winsim::TrayIcons().empty()) << "the tray goes with the shell";
}

TEST_F(ShellWindows, WithoutASiteTheMenuHasNoSiteItems) {
  auto c = config();
  c.Site = "";
  start(c);
  ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
  // The actions are also called directly, past the menu, to show that they open nothing when the
  // site is empty. The check on ShellExecuteW at the end covers both.
  shell->openTrash();
  shell->openSite();
  winsim::ChooseTrayMenu(icon().hwnd, 100, "");
  ASSERT_TRUE(winsim::WaitClicksTaken());
  std::vector<std::string> titles;
  ASSERT_TRUE(eventually([&] {
    // Rebuilt on every poll, so titles from an earlier attempt are not counted again.
    titles.clear();
    for (auto& e : winsim::LastMenu()) titles.push_back(e.title);
    return !titles.empty();
  }));
  EXPECT_THAT(titles, ::testing::Not(Contains("Открыть сайт")));
  EXPECT_THAT(titles, Contains("Войти…"));
  EXPECT_TRUE(callsOf("ShellExecuteW").empty());
}

TEST_F(ShellWindows, StatusWindowFromTheIconShowsTheUnsentListAndRevealsAFile) {
  auto run = std::make_shared<fakeRun>();
  // The mark's path has a leading backslash, and the page is expected to show it without one, as
  // "Отчёт.docx".
  run->marks = {{"\\Отчёт.docx", "нет места"}};
  std::string moved = std::string(kUnsent) + "\\папка\\a.txt";
  std::filesystem::create_directories(world.Host(std::string(kUnsent) + "\\папка"));
  std::ofstream(world.Host(moved)) << "x";
  start(config());
  ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
  // Reported before a run is attached, so the shell has to keep it and list it together with the
  // run's own marks. The full path is shown relative to the unsent folder: "папка\a.txt".
  shell->unsentMoved(moved, "отказ сервера");
  shell->Attach(run, nullptr);
  winsim::ClickTrayIcon(icon().hwnd, 100);
  ASSERT_TRUE(winsim::WaitClicksTaken());
  ready("Velkor");
  // The set-up call and the hint arrive as two separate calls, so both are awaited before either
  // is indexed.
  ASSERT_TRUE(eventually([] { return evalsOf("Velkor").size() >= 2; }));
  auto evals = evalsOf("Velkor");
  EXPECT_THAT(evals[0], HasSubstr(R"("UnsentList":[{"Place":"переносится","Reason":"нет места","Rel":"Отчёт.docx")"));
  EXPECT_THAT(evals[0], HasSubstr(R"({"Place":"","Reason":"отказ сервера","Rel":"папка\\a.txt","Show":true})"));
  // The page never receives full paths. It names a file by its row and the list's generation, and
  // the shell looks the path up itself.
  EXPECT_THAT(evals[0], ::testing::Not(HasSubstr("Path")));
  EXPECT_EQ(evals[1], "showHint();");
  // The generation identifies the list the page is showing. Row 1 is the moved file, the only one
  // of the two checked for "Show":true, and the calls below send this pair back.
  auto [rows, gen] = shell->Shown();
  ASSERT_EQ(rows.size(), 2u);

  // "Показать" on the moved file selects it in Explorer.
  EXPECT_EQ(page("Velkor", "showUnsent", "[1," + std::to_string(gen) + "]"), "null");
  ASSERT_TRUE(eventually([] { return !callsOf("SHOpenFolderAndSelectItems").empty(); }));
  EXPECT_THAT(callsOf("SHOpenFolderAndSelectItems"), ElementsAre(moved));
  // The file deleted meanwhile: its surviving folder opens without a selection.
  std::filesystem::remove(world.Host(moved));
  EXPECT_EQ(page("Velkor", "showUnsent", "[1," + std::to_string(gen) + "]"), "null");
  ASSERT_TRUE(eventually([] { return !callsOf("ShellExecuteW").empty(); }));
  EXPECT_THAT(callsOf("ShellExecuteW"), ElementsAre(std::string("open ") + kUnsent + "\\папка"));
  // A stale generation only refreshes the page.
  size_t before = evalsOf("Velkor").size();
  // gen - 1 stands for a page still showing an older list, where row 1 could be another file.
  // Nothing may be opened for it, which the unchanged count of one selection confirms below.
  EXPECT_EQ(page("Velkor", "showUnsent", "[1," + std::to_string(gen - 1) + "]"), "null");
  ASSERT_TRUE(eventually([&] { return evalsOf("Velkor").size() > before; }));
  EXPECT_THAT(evalsOf("Velkor").back(), ::testing::StartsWith("update("));
  EXPECT_EQ(callsOf("SHOpenFolderAndSelectItems").size(), 1u);

  // The hint is offered until the page says it was shown.
  EXPECT_EQ(page("Velkor", "hintShown", "[]"), "null");
  // The shown hint is remembered as a file in the data folder, and hintDue() must answer false
  // from then on.
  EXPECT_TRUE(std::filesystem::exists(world.Host(std::string(kData) + "\\tray-hint")));
  EXPECT_FALSE(shell->hintDue());
  // "Обновить" reaches the run.
  EXPECT_EQ(page("Velkor", "updateNow", "[]"), "null");
  ASSERT_TRUE(eventually([&] { return run->presses == 1; }));
  // A second click brings the same window forward.
  winsim::ClickTrayIcon(icon().hwnd, 100);
  ASSERT_TRUE(winsim::WaitClicksTaken());
  ASSERT_TRUE(eventually([] { return view("Velkor")->activated; }));
  EXPECT_EQ(winsim::LiveWebViews().size(), 1u);
}

TEST_F(ShellWindows, SecondLaunchBringsTheRightWindowForward) {
  auto c = config();
  c.ShowEvent = "Local\\Velkor-show-test";
  start(c);
  auto name = base::ToUTF16(c.ShowEvent);
  // OpenEventW opens only an event that already exists, so a non-null handle also proves that
  // Start() created it under this name.
  winapi::HANDLE ev = winapi::OpenEventW(winapi::EVENT_ALL_ACCESS, winapi::FALSE, name.c_str());
  ASSERT_TRUE(ev);
  winapi::SetEvent(ev);
  ASSERT_TRUE(eventually([] { return view("Вход — Velkor").has_value(); })) << "signed out: the sign-in window";
  shell->Attach(std::make_shared<fakeRun>(), nullptr);
  // The same event is signalled a second time, so the shell must still be listening after the
  // first. Only the attached run changes which window is meant.
  winapi::SetEvent(ev);
  ASSERT_TRUE(eventually([] { return view("Velkor").has_value(); })) << "signed in: the status window";
  winapi::CloseHandle(ev);
  EXPECT_THAT(logLines(), Contains("Второй запуск программы: окно выводится вперёд"));
}

TEST_F(ShellWindows, SignOutQuestionFollowsTheSignOutToItsEnd) {
  auto run = std::make_shared<fakeRun>();
  // Two of these names differ only in letter case and a leading backslash. With the mark below
  // there are four entries, yet the question speaks of 3 files, so the number is not a plain sum.
  run->queued = {{"CreateFile", "\\a.txt"}, {"Edit", "A.TXT"}, {"Trash", "b"}};
  run->marks = {{"c.txt", "нет места"}};
  start(config());
  shell->openSignOut();
  EXPECT_FALSE(view("Выход — Velkor")) << "no question without a run";
  shell->Attach(run, nullptr);
  choose("Выйти…");
  ready("Выход — Velkor");
  ASSERT_TRUE(eventually([] { return !evalsOf("Выход — Velkor").empty(); }));
  EXPECT_THAT(evalsOf("Выход — Velkor")[0], HasSubstr(R"("Message":"3 файла перенесутся в «Velkor — не отправлено».")"));

  // Confirmed twice: the run hears one request per press (its one-slot
  // channel drops a request while another waits there).
  EXPECT_EQ(page("Выход — Velkor", "confirmSignOut", "[]"), "null");
  EXPECT_EQ(page("Выход — Velkor", "confirmSignOut", "[]"), "null");
  ASSERT_TRUE(eventually([&] { return run->asks == 2; }));
  shell->announced({kUnsent, {"a.txt"}, {}, {}});
  // The text begins with the word HeldOpen looks for, so the sign-out counts as still waiting.
  // That is why no marker file may exist yet.
  shell->told(base::Error::New("открыты в программе: «a.txt»"));
  EXPECT_TRUE(got("Выход — Velkor",
                  R"(moving("Неотправленное переносится в «C:\\Users\\test\\Velkor — не отправлено»:",["a.txt"]);)"));
  EXPECT_TRUE(got("Выход — Velkor", R"(waiting("открыты в программе: «a.txt»");)"));
  EXPECT_FALSE(std::filesystem::exists(world.Host(std::string(kData) + "\\sign-out.window")));

  // Reopened: the question, then the progress reached so far.
  auto w = shell->signOutWindow();
  w->Close();
  // The window must have finished closing before the next openSignOut(), so that the calls counted
  // below belong to a new page and not to the old one.
  ASSERT_TRUE(w->Done().WaitFor(20s));
  shell->openSignOut();
  ready("Выход — Velkor");
  // Four calls rebuild the page: the question, "going" for the confirmation already given, the
  // list of moved files, and the latest wait message. Their order is checked one by one.
  ASSERT_TRUE(eventually([] { return evalsOf("Выход — Velkor").size() == 4; }));
  auto evals = evalsOf("Выход — Velkor");
  EXPECT_THAT(evals[0], ::testing::StartsWith("setUp("));
  EXPECT_EQ(evals[1], R"(going("Выходим…");)");
  EXPECT_THAT(evals[2], ::testing::StartsWith("moving("));
  EXPECT_EQ(evals[3], R"(waiting("открыты в программе: «a.txt»");)");

  // The held files closed: success writes the marker for the signed-out start.
  run->signingOut = true;
  // A default Error means success. With the run signing out and the question confirmed here, the
  // shell now writes the marker that takeNote() turns into the text below, with its folder and
  // file names.
  shell->told({});
  EXPECT_TRUE(got("Выход — Velkor", R"(waiting("Вы вышли.");)"));
  EXPECT_EQ(shell->takeNote(), "Вы вышли. Неотправленное перенесено в «" + std::string(kUnsent) + "»: a.txt");
  EXPECT_EQ(shell->takeNote(), "") << "the note is told once";
}

TEST_F(ShellWindows, SignOutOutcomesTable) {
  struct Case {
    // confirm says whether the sign-out was asked for in this window, ending whether the run is
    // already signing out. An error before the ending is a refusal and leaves no marker; an error
    // during it still leaves one, as the sign-out will be completed later. A success not confirmed
    // here is shown on the page but leaves no marker.
    const char* name;
    bool confirm;
    bool ending;
    base::Error err;
    std::string call;  // the page call's start
    bool marker;
  } cases[] = {
      {"refused", true, false, base::Error::New("нет связи"), R"(refused("нет связи");)", false},
      {"unfinished", true, true, base::Error::New("диск"),
       R"(unfinished("диск","Выход закончится при следующем запуске");)", true},
      {"not asked here", false, true, {}, R"(waiting("Вы вышли.");)", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = std::make_shared<fakeRun>();
    run->signingOut = c.ending;
    shell = std::make_unique<Shell>(config(), logTo());
    shell->Attach(run, nullptr);
    shell->openSignOut();
    ready("Выход — Velkor");
    ASSERT_TRUE(eventually([] { return !evalsOf("Выход — Velkor").empty(); }));
    // A run with nothing queued and no marks has no list at all, so the page gets null and the
    // "everything sent" text.
    EXPECT_THAT(evalsOf("Выход — Velkor")[0], HasSubstr(R"("List":null,"Message":"Всё отправлено.")"));
    if (c.confirm) shell->confirmSignOut();
    shell->announced({kUnsent, {}, {}, {}});
    shell->told(c.err);
    EXPECT_TRUE(got("Выход — Velkor", c.call));
    EXPECT_EQ(std::filesystem::exists(world.Host(std::string(kData) + "\\sign-out.window")), c.marker);
    // Taking the note also uses it up, so the last case, which expects no marker, is not misled by
    // this one's.
    if (c.marker) EXPECT_EQ(shell->takeNote(), "Вы вышли. Всё было отправлено.");
    shell->Close();
    shell.reset();
  }
}

TEST_F(ShellWindows, LostSignInOpensTheSignInWindowWithoutFocus) {
  start(config());
  shell->Attach(std::make_shared<fakeRun>(), nullptr);
  shell->Lost();
  ready("Вход — Velkor");
  ASSERT_TRUE(eventually([] { return !evalsOf("Вход — Velkor").empty(); }));
  EXPECT_THAT(evalsOf("Вход — Velkor")[0], HasSubstr(R"("lead":"Сервер больше не принимает вход этого компьютера — войдите заново","login":"ivan")"));
  // Visibility is awaited first. Otherwise the check that the window took no focus could pass
  // merely because it had not been shown yet.
  ASSERT_TRUE(eventually([] { return view("Вход — Velkor")->visible; }));
  EXPECT_FALSE(view("Вход — Velkor")->activated);
  EXPECT_EQ(shell->Status().State, "signInAgain");
  // Reopened with neither a login nor a note: not set up again.
  shell->openSignInWindow(true, "", "");
  // Still one call, so the text already on the page, with its reason and login, was not replaced
  // by empty values.
  EXPECT_EQ(evalsOf("Вход — Velkor").size(), 1u);
}

TEST_F(ShellWindows, SignInMarkerOpensTheStatusWindowOnlyWhenFresh) {
  std::string marker = world.Host(std::string(kData) + "\\sign-in.window");
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool opens;
    const char* line;
  } cases[] = {
      {"fresh", 5s, true, "Вход выполнен в окне: окно состояния открывается"},
      {"old", 90s, false, "Старая отметка входа в окне убрана: окно состояния не открывается"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(marker).close();
    // The marker is an empty file, so only its modification time can tell the cases apart: 5 s
    // counts as fresh, 90 s as old. Attach() removes it in both.
    std::filesystem::last_write_time(marker, std::filesystem::file_time_type::clock::now() - c.age);
    shell = std::make_unique<Shell>(config(), logTo());
    shell->Attach(std::make_shared<fakeRun>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(marker));
    if (c.opens) {
      ASSERT_TRUE(eventually([] { return view("Velkor").has_value(); }));
    }
    EXPECT_THAT(logLines(), Contains(c.line));
    shell->Close();
    shell.reset();
    EXPECT_FALSE(view("Velkor").has_value());
  }
}

TEST_F(ShellWindows, SignedOutWaitEndsOnStopFileOrAnotherProcessSignIn) {
  auto c = config();
  c.QuietStart = true;
  c.StopFile = std::string(kData) + "\\stop";
  c.WaitPass = 20ms;
  std::atomic<bool> saved{false};
  c.Account.CredentialsLoad = [&saved] { return saved ? base::Error{} : base::Error::New("нет"); };
  start(c);
  // Created before the wait begins, so the first wait finds it on its own. It must also be removed
  // by that wait, or the second one on the same shell would end as Stopped too.
  std::ofstream(world.Host(c.StopFile)).close();
  auto end = shell->WaitSignedOut(base::Context::Background(), nullptr);
  EXPECT_EQ(end.kind, SignedOutEnd::Stopped);
  EXPECT_FALSE(std::filesystem::exists(world.Host(c.StopFile)));
  ASSERT_TRUE(view("Вход — Velkor"));
  ready("Вход — Velkor");
  ASSERT_TRUE(eventually([] { return view("Вход — Velkor")->visible; }));
  EXPECT_FALSE(view("Вход — Velkor")->activated) << "a quiet start without a note takes no focus";

  // A manual-reset event, initially unset. Once signalled it stays so, and the second wait
  // therefore sees it during the whole 50 ms in which the credentials still fail to load.
  winapi::HANDLE ev = winapi::CreateEventW(nullptr, winapi::TRUE, winapi::FALSE, u"Local\\Velkor-signin-test");
  winapi::SetEvent(ev);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    saved = true;  // the signal alone does not end the wait: the credentials must load
  });
  end = shell->WaitSignedOut(base::Context::Background(), ev);
  later.join();
  EXPECT_EQ(end.kind, SignedOutEnd::SignedIn);
  winapi::CloseHandle(ev);
  EXPECT_THAT(logLines(), Contains("Сохранён вход — работа клиента перезапускается с ним"));
}

TEST_F(ShellWindows, ATrayThatWaitedForTheTaskbarShowsTheCurrentStatus) {
  winsim::SetTaskbar(false);
  start(config());
  // The run arrives while there is no icon to update. The icon created later must start with this
  // state, not with the one from before the run.
  shell->Attach(std::make_shared<fakeRun>(), nullptr);
  ASSERT_TRUE(eventually([&] {
    auto l = logLines();
    return std::find(l.begin(), l.end(), "Значок у часов ждёт панель задач: её ещё нет") != l.end();
  }));
  EXPECT_TRUE(winsim::TrayIcons().empty());
  winsim::RestartTaskbar();  // Explorer comes up and announces its taskbar
  ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
  ASSERT_TRUE(eventually([] {
    auto icons = winsim::TrayIcons();
    // The size is tested again because this is a new snapshot. Using icon() here would record a
    // failure if a poll found no icon.
    return icons.size() == 1 && icons[0].tip == "Velkor — Синхронизация включена";
  }));
  EXPECT_THAT(logLines(), Contains("Панель задач появилась: значок у часов запускается"));
}

TEST_F(ShellWindows, WithoutATaskbarTheShellRunsWithoutAnIconAndSaysWhy) {
  winsim::SetTaskbar(false);
  auto c = config();
  c.TaskbarLimit = 300ms;
  start(c);
  ASSERT_TRUE(eventually([&] {
    auto l = logLines();
    return std::find(l.begin(), l.end(), "Значок у часов не запущен: панель задач не появилась за 300ms") != l.end();
  }));
  EXPECT_TRUE(winsim::TrayIcons().empty());
  // The windows still open, through the second launch for instance.
  shell->openWindowAsked();
  EXPECT_TRUE(view("Вход — Velkor").has_value());
  // A shell closed during the wait logs nothing about it.
  shell.reset();
  logs.clear();
  // Long enough that the limit cannot end this wait, so only Close() does. The single expected log
  // line then shows that closing is not reported as a missing taskbar.
  c.TaskbarLimit = 1h;
  start(c);
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  shell->Close();
  EXPECT_THAT(logLines(), ElementsAre("Значок у часов ждёт панель задач: её ещё нет"));
}

// A tray that never appears within its 5 s: in a quiet start (at logon) the
// run fails so that the watchdog starts the engine again, when the taskbar may
// be ready; a start the user asked for only logs it and goes on without icon.
TEST_F(ShellWindows, ATrayThatNeverAppearsRestartsAQuietRunAndIsOnlyLoggedOtherwise) {
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "interactive");
    forgetTrayStartedForTests();
    winsim::FailWindowClass("SystrayClass", true);
    base::FakeClock clock;
    auto c = config();
    c.QuietStart = quiet;
    c.Clock = &clock;
    // Start() blocks until the tray's time limit passes on the fake clock, so it needs its own
    // thread while the test moves that clock.
    std::thread starting([&] { start(c); });
    // The clock may advance only once the shell's timer is registered. Advanced earlier, the 5 s
    // would be over before the timer was set, and the join below would hang.
    EXPECT_TRUE(clock.WaitForPending(1));
    clock.Advance(5s);
    starting.join();
    winsim::FailWindowClass("SystrayClass", false);
    EXPECT_THAT(logLines(), Contains("Значок у часов не запущен: значок у часов не появился"));
    EXPECT_TRUE(winsim::TrayIcons().empty());
    auto run = std::make_shared<fakeRun>();
    // The tray failed before there was a run to tell, so the shell keeps the failure and passes it
    // on when a run is attached.
    shell->Attach(run, nullptr);
    if (quiet) {
      std::string why = "работа клиента перезапускается, чтобы поставить значок: значок у часов не появился";
      EXPECT_THAT(run->failed(), ElementsAre(why));
      EXPECT_EQ(shell->trayFailure().Message(), why);
      EXPECT_EQ(app::ExitCode(shell->trayFailure()), app::kExitFailed) << "the watchdog starts a failed run again";
    } else {
      EXPECT_THAT(run->failed(), ElementsAre());
      EXPECT_FALSE(shell->trayFailure());
    }
    // The shell holds a pointer to this pass's clock, so it must go before the clock leaves scope.
    shell.reset();
    std::lock_guard lock(mu);
    // Both passes expect the same log line. Without clearing, the second check would be satisfied
    // by the line from the first.
    logs.clear();
  }
}

}  // namespace
}  // namespace velkor::ui
