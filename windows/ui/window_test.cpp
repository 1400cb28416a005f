/*
 * Drives real Windows and Window objects against a simulated desktop, and in the last tests
 * against headless Chromium when it is installed. PageCall plays the page calling a bound
 * function, while WebViewOf and StateOf show what the view and its host window received. Because
 * the windows run on their own threads, results are polled with waitFor or awaited through Done()
 * instead of being read straight after a call. The fixture closes its windows before it resets the
 * kind of web view in use.
 */
#include "windows/ui/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/winapi/environment.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/window.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/webviews.h"
#include "windows/ui/dress.h"
#include "windows/ui/pages.h"
#include "windows/ui/windowpage.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Waits (with a generous cap) until the view's state satisfies want.
template <class F>
winsim::WebViewState waitFor(winapi::HWND hwnd, F want) {
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto s = winsim::WebViewOf(hwnd);
    if (s && want(*s)) return *s;
    // Checked after the state, so a condition met at the last moment still counts.
    if (std::chrono::steady_clock::now() > end) {
      // A non-fatal failure, because the function has to return a value. The last state seen goes
      // back, so later expectations can show how far the window got.
      ADD_FAILURE() << "the window never got there";
      return s ? *s : winsim::WebViewState{};
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Tells the window the system theme changed, as the system does.
void themeChanged(winapi::HWND hwnd) {
  static const char16_t* text = u"ImmersiveColorSet";
  // The message is posted and read later on the window thread, so the text it points to must
  // outlive this call; a string literal does.
  winapi::PostMessageW(hwnd, 0x1A, 0, reinterpret_cast<winapi::LPARAM>(text));
}

class WindowTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the windows that live in this world.
  winsim::TestWorld world;
  void SetUp() override { winsim::UseWebViews(winsim::WebViews::Scripted); }
  void TearDown() override {
    windows.reset();
    winsim::UseWebViews(winsim::WebViews::Auto);
  }
  // Ten seconds by default, so that in most tests the ready hook and not the fallback timer shows
  // the window.
  std::unique_ptr<Windows> make(std::chrono::milliseconds fallback = 10s) {
    Windows::Config c;
    c.dataFolder = "C:\\Users\\test\\AppData\\Local\\Velkor\\WebView2";
    c.fallbackShow = fallback;
    c.log = logTo();
    return std::make_unique<Windows>(c);
  }
  base::LogFn logTo() {
    return [this](std::string_view line) {
      // Lines come from the window threads while the test thread reads the list.
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
  }
  std::shared_ptr<Window> open(const std::string& kind, Bindings b = {}, bool activate = true) {
    auto w = windows->Open(kind, "<!doctype html><html><body>" + kind + "</body></html>", b,
                           Options{"Velkor", 520, 720, activate});
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    return w ? *w : nullptr;
  }
  static void ready(const std::shared_ptr<Window>& w) {
    // ASSERT macros return from the function without a value, which is why this helper is void.
    ASSERT_TRUE(winsim::PageCall(w->Native(), ReadyHook, "[]").has_value());
  }

  std::mutex mu;
  std::vector<std::string> logs;
  // Declared after mu and logs, because the log function it hands over uses both. Tests that need
  // another fallback time replace it.
  std::unique_ptr<Windows> windows = make();
};

TEST_F(WindowTest, ScriptsBeforeReadyRunInOrderBeforeTheFirstShow) {
  auto w = open("status");
  // Open returns after the window thread has finished setting up, so the title, bindings and start
  // script can be read at once, without polling.
  auto s0 = winsim::WebViewOf(w->Native()).value();
  EXPECT_EQ(s0.title, "Velkor");
  EXPECT_THAT(s0.bound, ElementsAre(ReadyHook));
  EXPECT_THAT(s0.inits, ElementsAre(std::string(StartScript)));
  EXPECT_FALSE(s0.visible);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call was
  // accepted.
  ASSERT_FALSE(w->Call("update", {nlohmann::json{{"State", "<b>"}}, 1}));
  w->Eval("second();");
  ASSERT_FALSE(w->Call("showHint"));
  EXPECT_TRUE(winsim::WebViewOf(w->Native())->evals.empty());
  ready(w);
  // Held scripts run before the window is shown, so once it is visible all three must have been
  // evaluated.
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  // The arguments are sent as JSON with < and > escaped, which keeps markup out of the script
  // text. A call without arguments becomes a bare showHint();.
  EXPECT_THAT(s.evals, ElementsAre(R"(update({"State":"\u003cb\u003e"},1);)", "second();", "showHint();"));
  EXPECT_TRUE(s.activated);
  w->Eval("after();");
  // The page is ready now, so this script skips the queue and becomes the fourth.
  EXPECT_EQ(waitFor(w->Native(), [](auto& s) { return s.evals.size() == 4; }).evals.back(), "after();");
}

TEST_F(WindowTest, OpeningAnOpenKindBringsThatWindowForward) {
  auto w = open("signin", {}, false);
  ready(w);
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  // Opened without a wish to activate, so being visible does not mean being in front.
  EXPECT_FALSE(s.activated);
  // The second Open returns the same window and passes on its own Activate value, which brings the
  // window forward.
  auto again = open("signin", {}, true);
  EXPECT_EQ(again, w);
  EXPECT_TRUE(waitFor(w->Native(), [](auto& s) { return s.activated; }).visible);
  EXPECT_EQ(winsim::LiveWebViews().size(), 1u);
}

TEST_F(WindowTest, TheOldestScriptsGoPastTwoHundredFiftySix) {
  auto w = open("status");
  // 300 scripts against a limit of 256 push out the first 44, so s44 leads the queue. They are
  // dispatched before the ready call and so are all queued when it is handled.
  for (int i = 0; i < 300; ++i) w->Eval("s" + std::to_string(i) + "();");
  ready(w);
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  ASSERT_EQ(s.evals.size(), 256u);
  EXPECT_EQ(s.evals.front(), "s44();");
  EXPECT_EQ(s.evals.back(), "s299();");
  std::lock_guard lock(mu);
  // One line, although 44 scripts were dropped.
  EXPECT_THAT(logs, ElementsAre("Окно status: страница не готова, старые сценарии отброшены (очередь 256)"));
}

TEST_F(WindowTest, APageThatNeverSaysReadyStillShows) {
  // Short enough for the timer to fire, since this test never calls the ready hook.
  windows = make(30ms);
  auto w = open("signout");
  w->Eval("held();");
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  // The fallback shows the window without marking the page ready, so the held script does not run.
  EXPECT_TRUE(s.evals.empty()) << "scripts stay queued";
}

TEST_F(WindowTest, AClosedWindowTakesNothingMore) {
  auto w = open("status");
  ready(w);
  waitFor(w->Native(), [](auto& s) { return s.visible; });
  // Kept for the check below that the simulated desktop no longer knows a view under this handle.
  auto hwnd = w->Native();
  w->Close();
  ASSERT_TRUE(w->Done().WaitFor(20s));
  EXPECT_FALSE(w->Alive());
  w->Eval("x();");
  // No error even on a dead window: Call reports a bad name or argument, and Eval quietly ignores
  // the script.
  EXPECT_FALSE(w->Call("update", {1}));
  w->Show(true);
  w->Close();
  EXPECT_FALSE(winsim::WebViewOf(hwnd).has_value());
  // The kind is free by the time Done() closes, so this makes a new window straight away.
  auto fresh = open("status");
  EXPECT_NE(fresh, w);
}

TEST_F(WindowTest, OpeningAClosingKindWaitsForItToGo) {
  // Both flags cross threads: the binding runs on the window thread, the test sets release and
  // reads entered.
  std::atomic<bool> release{false}, entered{false};
  Bindings b{{"slow", [&](const nlohmann::json&) -> base::Result<nlohmann::json> {
                entered = true;
                while (!release) std::this_thread::sleep_for(1ms);
                return nlohmann::json();
              }}};
  auto w = open("status", b);
  // The window thread is busy in a binding while Close is asked, so the window
  // is closing but not gone when the second Open comes.
  std::thread page([&] { (void)winsim::PageCall(w->Native(), "slow", "[]"); });
  while (!entered) std::this_thread::sleep_for(1ms);
  // Returns at once. The close message waits behind the binding, which holds the window thread
  // until release is set.
  w->Close();
  std::shared_ptr<Window> second;
  std::thread opener([&] { second = open("status"); });
  // Gives the second Open time to reach its wait. On a slow machine it may arrive later, and the
  // test still passes.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(w->Done().IsClosed());
  release = true;
  opener.join();
  page.join();
  // The second Open could not return before the first window was gone, so no polling is needed.
  EXPECT_TRUE(w->Done().IsClosed());
  ASSERT_TRUE(second);
  EXPECT_NE(second, w);
  EXPECT_TRUE(second->Alive());
}

TEST_F(WindowTest, ABindingOfAClosingWindowCannotReopenItsOwnKind) {
  // Starts as a success holding null, so the ASSERT_FALSE below proves both that the binding ran
  // and that its Open was refused.
  base::Result<std::shared_ptr<Window>> inner = nullptr;
  // Declared ahead of the binding, which captures it by reference and uses it after Open has
  // filled it in.
  std::shared_ptr<Window> w;
  Bindings b{{"again", [&](const nlohmann::json&) -> base::Result<nlohmann::json> {
                w->Close();  // queued behind this call: the window is closing, not gone
                // Runs on the window's own thread. Waiting there for the window to go would block
                // forever, so Open answers with an error instead.
                inner = windows->Open("status", "<html>", {}, Options{"Velkor", 520, 720, true});
                return nlohmann::json();
              }}};
  w = open("status", b);
  (void)winsim::PageCall(w->Native(), "again", "[]");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().Message(), "не удалось открыть окно: окно этого вида закрывается");
}

TEST_F(WindowTest, BindingsReachTheProgramWithTheirArguments) {
  nlohmann::json got;
  Bindings b{{"signIn", [&](const nlohmann::json& args) -> base::Result<nlohmann::json> {
                got = args;
                return nlohmann::json{{"ok", "<x>"}};
              }},
             {"fails", [](const nlohmann::json&) -> base::Result<nlohmann::json> {
                return std::unexpected(base::Error::New("нельзя"));
              }}};
  auto w = open("signin", b);
  // The binding's value comes back as JSON text, with < and > escaped as in outgoing calls.
  EXPECT_EQ(winsim::PageCall(w->Native(), "signIn", R"(["ivan","пароль"])").value(), R"({"ok":"\u003cx\u003e"})");
  EXPECT_EQ(got, nlohmann::json::parse(R"(["ivan","пароль"])"));
  // A binding's failure reaches the page as an error with the message unchanged.
  EXPECT_EQ(winsim::PageCall(w->Native(), "fails", "[]").error().Message(), "нельзя");
}

TEST_F(WindowTest, RefusedOpens) {
  struct Case {
    Bindings b;
    std::string want;
  };
  // The first case claims the name reserved for the window, the second passes an empty function.
  // Both are turned down before a thread is started.
  std::vector<Case> cases = {
      {{{ReadyHook, [](const nlohmann::json&) -> base::Result<nlohmann::json> { return nlohmann::json(); }}},
       "не удалось открыть окно: имя привязки __velkorReady занято окном"},
      {{{"signIn", nullptr}}, "не удалось открыть окно: привязка signIn — не функция"},
  };
  for (auto& c : cases) {
    auto r = windows->Open("signin", "<html>", c.b, Options{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Nothing was created, as the bindings are checked first.
  EXPECT_TRUE(winsim::LiveWebViews().empty());
  // From here the bindings are fine but the view cannot be made, so the error comes from the
  // window thread.
  winsim::UseWebViews(winsim::WebViews::None);
  auto r = windows->Open("signin", "<html>", {}, Options{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "не удалось открыть окно: WebView2 не запустился");
  winsim::UseWebViews(winsim::WebViews::Scripted);
  // A failed creation also gives its kind back, so the same kind opens once views are available
  // again.
  EXPECT_TRUE(open("signin"));
}

TEST_F(WindowTest, ThePageAndTheFrameWearTheSystemTheme) {
  winsim::SetDarkTheme(true);
  auto w = open("status");
  auto hwnd = w->Native();
  auto s = winsim::WebViewOf(hwnd).value();
  // The page text is themed before it is loaded, so a dark page does not start out light.
  EXPECT_THAT(s.html, HasSubstr("<html data-theme=\"dark\"><body>"));
  EXPECT_EQ(s.background, "FF0E1513");
  auto id = reinterpret_cast<uint64_t>(hwnd);
  EXPECT_EQ(winsim::StateOf(id)->attributes[35], kDarkCaption.caption);
  ready(w);
  themeChanged(hwnd);  // still dark: nothing sent
  winsim::SetDarkTheme(false);
  themeChanged(hwnd);
  auto after = waitFor(hwnd, [](auto& s) { return !s.evals.empty(); });
  // One script in either order of events. If the window handles the first message after the theme
  // has switched, it sends the removal then, and the second message finds nothing changed.
  EXPECT_THAT(after.evals, ElementsAre("document.documentElement.removeAttribute('data-theme');"));
  // The frame is dressed before the script is sent, so once the script is seen the caption colour
  // is already the light one.
  EXPECT_EQ(winsim::StateOf(id)->attributes[35], kLightCaption.caption);
  EXPECT_EQ(winsim::StateOf(id)->attributes[20], 0u);
  auto light = open("signin");
  // The background colour is set anew by each window thread, so a window opened after the switch
  // gets the light one.
  EXPECT_EQ(winsim::WebViewOf(light->Native())->background, "FFF7F4EE");
  EXPECT_EQ(Themed("<!doctype html><html lang=\"ru\">", true), "<!doctype html><html data-theme=\"dark\" lang=\"ru\">");
}

TEST_F(WindowTest, AWindowIsPlacedDressedAndComesOnScreenPainted) {
  auto w = open("status");
  auto id = reinterpret_cast<uint64_t>(w->Native());
  auto before = winsim::StateOf(id).value();
  EXPECT_FALSE(before.visible) << "hidden until the first show";
  // (1920 - 520) / 2 = 700 and (1040 - 720) / 2 = 160. Adding the size back gives the right edge
  // 1220 and the bottom edge 880.
  EXPECT_EQ(before.left, 700);  // 520 x 720 centred in 1920 x 1040
  EXPECT_EQ(before.top, 160);
  EXPECT_EQ(before.right, 1220);
  EXPECT_EQ(before.bottom, 880);
  EXPECT_FALSE(before.smallIcon.empty());
  EXPECT_FALSE(before.bigIcon.empty());
  ready(w);
  waitFor(w->Native(), [](auto& s) { return s.visible; });
  auto after = winsim::StateOf(id).value();
  // The window is cloaked at the moment it is shown and uncovered afterwards, so it does not come
  // on screen unpainted.
  EXPECT_TRUE(after.cloakedWhenShown);
  EXPECT_FALSE(after.cloaked);
  EXPECT_EQ(winsim::ForegroundWindow(), id);
  // Moved to a monitor of another DPI: the suggested rectangle.
  static const winapi::RECT suggested{100, 50, 880, 1130};
  // The window thread reads the rectangle later through this pointer, hence the static storage. It
  // measures 780 x 1080, one and a half times 520 x 720.
  winapi::PostMessageW(w->Native(), 0x2E0, 0x00900090, reinterpret_cast<winapi::LPARAM>(&suggested));
  auto end = std::chrono::steady_clock::now() + 20s;
  while (winsim::StateOf(id)->right != 880 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  // One edge was enough to wait for, since a single SetWindowPos call sets all four.
  auto moved = winsim::StateOf(id).value();
  EXPECT_EQ(moved.left, 100);
  EXPECT_EQ(moved.top, 50);
  EXPECT_EQ(moved.bottom, 1130);
}

// Neither the view's own menu (reload, save, print) nor its browser keys can
// reload a page of the program and wipe its state; no debugging either.
TEST_F(WindowTest, TheViewsOwnMenuAndBrowserKeysAreOff) {
  for (const char* kind : {"status", "signin", "signout"}) {
    auto w = open(kind);
    auto s = winsim::WebViewOf(w->Native());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_FALSE(s->contextMenus) << kind;
    EXPECT_FALSE(s->browserAccelerators) << kind;
    EXPECT_FALSE(s->debug) << kind;
    // Close does not wait. The fixture joins the threads when it drops the registry.
    w->Close();
  }
}

TEST_F(WindowTest, TheShellFeedsTheStatusPage) {
  auto w = open("status");
  Shell shell({.Version = "0.5.0"}, nullptr);
  shell.SetStatusWindow(PageOf(w, logTo()));
  // Sends the status before the page is ready, so the update is held in the window's queue.
  shell.apply();
  // PageOf has no error to hand back here: the refused name ends up in the log, and no script is
  // queued.
  PageOf(w, logTo())->Call("not-a-name", nlohmann::json::array());
  ready(w);
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  // The single script is the shell's update; the refused call left no trace in the page.
  ASSERT_EQ(s.evals.size(), 1u);
  EXPECT_THAT(s.evals[0], HasSubstr(R"("Version":"0.5.0")"));
  EXPECT_THAT(s.evals[0], ::testing::StartsWith("update({"));
  EXPECT_THAT(s.evals[0], ::testing::EndsWith("},1);"));
  shell.Close();
  std::lock_guard lock(mu);
  EXPECT_THAT(logs, ElementsAre("Окно status: не JavaScript-имя функции: not-a-name"));
}

TEST(Environment, SetAndReadFromManyThreads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i] {
      for (int n = 0; n < 200; ++n) {
        // Both values have eight characters, so a reader must see length 8 whichever thread wrote
        // last. Another length would mean a torn or missing value.
        winapi::SetEnvironmentVariableW(u"VELKOR_TEST_VAR", i % 2 ? u"FF0E1513" : u"FFF7F4EE");
        char16_t buf[16];
        // Read under a lower-case name, since Windows ignores case in variable names. The length
        // returned leaves out the terminating null.
        uint32_t len = winapi::GetEnvironmentVariableW(u"velkor_test_var", buf, 16);
        EXPECT_EQ(len, 8u);
      }
    });
  }
  for (auto& t : ts) t.join();
  // A null value deletes the variable. The read after it returns 0, and the error code tells a
  // missing variable from an empty one.
  winapi::SetEnvironmentVariableW(u"VELKOR_TEST_VAR", nullptr);
  EXPECT_EQ(winapi::GetEnvironmentVariableW(u"VELKOR_TEST_VAR", nullptr, 0), 0u);
  EXPECT_EQ(winapi::GetLastError(), winapi::ERROR_ENVVAR_NOT_FOUND);
}

// The real thing: the assembled sign-in page in headless Chromium, the page's
// calls reaching C++ and the program's calls reaching the page.
TEST(ChromiumWindow, SignInPageTalksBothWays) {
  if (winsim::ChromiumPath().empty()) {
    GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it): the web view in a real browser is not tested";
  }
  winsim::TestWorld world;
  winsim::SetDarkTheme(true);
  winsim::UseWebViews(winsim::WebViews::Chromium);
  Windows windows(Windows::Config{"", nullptr, 10s});
  std::mutex mu;
  std::condition_variable cv;
  nlohmann::json got;
  Bindings b{{"signIn", [&](const nlohmann::json& args) -> base::Result<nlohmann::json> {
                // The binding runs on the window thread, so the value is handed to the test under
                // the mutex and announced through cv.
                std::lock_guard lock(mu);
                got = args;
                cv.notify_all();
                return nlohmann::json();
              }},
             {"openSite", [](const nlohmann::json&) -> base::Result<nlohmann::json> { return nlohmann::json(); }}};
  auto opened = windows.Open("signin", Page(SignInHTML), b, Options{"Вход — Velkor", 460, 620, true});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto w = *opened;
  // Sent right after Open, whether or not the page has loaded by then: an early call is held until
  // the ready hook fires.
  ASSERT_TRUE(w->Call("setUp", {nlohmann::json{{"login", "ivan"}, {"version", "0.5.0"}}}) == base::Error{});
  auto s = waitFor(w->Native(), [](auto& s) { return s.visible; });
  EXPECT_TRUE(s.chromium);
  auto hwnd = w->Native();
  // setUp was queued before ready and ran before the show.
  EXPECT_EQ(winsim::PageEval(hwnd, "document.getElementById('login').value").value(), "\"ivan\"");
  EXPECT_EQ(winsim::PageEval(hwnd, "document.documentElement.dataset.theme").value(), "\"dark\"");
  // 14, 21 and 19 are 0E, 15 and 13 in hex, the same colour the window gives the view before the
  // page draws, so the two do not differ on screen.
  EXPECT_EQ(winsim::PageEval(hwnd, "getComputedStyle(document.documentElement).backgroundColor").value(),
            "\"rgb(14, 21, 19)\"");
  // Ends in "true" so that the expression yields a plain value for PageEval to return.
  ASSERT_TRUE(winsim::PageEval(hwnd, "document.getElementById('password').value='секрет';"
                                     "document.getElementById('submit').click(); true")
                  .has_value());
  {
    std::unique_lock lock(mu);
    // got stays null until the binding runs, so the predicate also holds when the click was
    // handled before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.is_null(); }));
  }
  EXPECT_EQ(got, nlohmann::json::parse(R"(["ivan","секрет"])"));
  // The message is made of markup on purpose, to see whether the page inserts it as text or as
  // HTML.
  ASSERT_FALSE(w->Call("signInDone", {"<img src=x onerror=openSite()>"}));
  auto error = [&] { return winsim::PageEval(hwnd, "document.getElementById('error').textContent").value(); };
  // The call is queued to the window thread and returns early, so the page is polled until the
  // error text appears.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (error() == "\"\"" && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(error(), "\"<img src=x onerror=openSite()>\"");
  // No image element exists, so the markup was shown as characters and its handler could not run.
  EXPECT_EQ(winsim::PageEval(hwnd, "document.querySelectorAll('img[src=x]').length").value(), "0");
  w->Close();
  // The window must be gone before the kind of web view is switched back.
  ASSERT_TRUE(w->Done().WaitFor(20s));
  winsim::UseWebViews(winsim::WebViews::Auto);
}

}  // namespace
}  // namespace velkor::ui

namespace velkor::ui {
namespace {

// The status page from C++: the unsent list drawn from the program's call,
// "Показать" reaching the program with the row and list number, and the
// promises the page gets settled by the program's answers.
TEST(ChromiumWindow, StatusPageShowsTheUnsentList) {
  if (winsim::ChromiumPath().empty()) {
    GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it): the web view in a real browser is not tested";
  }
  winsim::TestWorld world;
  winsim::UseWebViews(winsim::WebViews::Chromium);
  Windows windows(Windows::Config{"", nullptr, 10s});
  std::mutex mu;
  std::condition_variable cv;
  nlohmann::json shown;
  auto none = [](const nlohmann::json&) -> base::Result<nlohmann::json> { return nlohmann::json(); };
  // These two answers, one a value and one an error, settle the promises checked near the end.
  Bindings b{{"openFolder", [](const nlohmann::json&) -> base::Result<nlohmann::json> { return "открыто"; }},
             {"signOut", [](const nlohmann::json&) -> base::Result<nlohmann::json> {
                return std::unexpected(base::Error::New("нельзя"));
              }},
             {"signInAgain", none}, {"openUnsentFolder", none}, {"hintShown", none}, {"updateNow", none},
             {"showUnsent", [&](const nlohmann::json& args) -> base::Result<nlohmann::json> {
                std::lock_guard lock(mu);
                shown = args;
                cv.notify_all();
                return nlohmann::json();
              }}};
  auto opened = windows.Open("status", Page(StatusHTML), b, Options{"Velkor", 520, 720, true});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto w = *opened;
  nlohmann::json view = {{"State", "Есть неотправленные файлы"}, {"SignedIn", true}, {"OpenFolderOK", true},
                         {"UnsentFolder", true}, {"Version", "0.5.0"},
                         {"UnsentList", {{{"Rel", "a.txt"}, {"Reason", "слишком большой"}, {"Place", ""}, {"Show", false}},
                                         {{"Rel", "<b>b</b>.txt"}, {"Reason", ""}, {"Place", ""}, {"Show", true}}}}};
  // 7 is the list number. The page sends it back together with the row, so the program can tell
  // which list a click belongs to.
  ASSERT_FALSE(w->Call("update", {view, 7}));
  auto hwnd = w->Native();
  waitFor(hwnd, [](auto& s) { return s.visible; });
  // The second name contains tags and comes back letter for letter, so file names are drawn as
  // text.
  EXPECT_EQ(winsim::PageEval(hwnd, "[...document.querySelectorAll('#list .rel')].map(e => e.textContent)").value(),
            R"(["a.txt","<b>b</b>.txt"])");
  // 247, 244 and 238 are F7, F4 and EE in hex, the light background given to the view.
  EXPECT_EQ(winsim::PageEval(hwnd, "getComputedStyle(document.documentElement).backgroundColor").value(),
            "\"rgb(247, 244, 238)\"");
  // The first row has Show false and gets no button, so the first button found belongs to row 1,
  // counted from zero.
  ASSERT_TRUE(winsim::PageEval(hwnd, "document.querySelector('#list button').click(); true").has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !shown.is_null(); }));
  }
  EXPECT_EQ(shown, nlohmann::json::parse("[1,7]"));
  // The bound function returns a promise, and PageEval gives its settled value as JSON, quotes
  // included.
  EXPECT_EQ(winsim::PageEval(hwnd, "window.openFolder()").value(), "\"открыто\"");
  // An error from the binding rejects the promise with the text in e.message.
  EXPECT_EQ(winsim::PageEval(hwnd, "window.signOut().catch(e => 'отказ: ' + e.message)").value(), "\"отказ: нельзя\"");
  // Joins the window threads, so the checks below need no waiting.
  windows.CloseAll();
  EXPECT_TRUE(w->Done().IsClosed());
  EXPECT_TRUE(winsim::LiveWebViews().empty());
  winsim::UseWebViews(winsim::WebViews::Auto);
}

}  // namespace
}  // namespace velkor::ui
