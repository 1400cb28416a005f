// The sign-in window end to end: a signed-out shell waits with its tray and
// sign-in window, a person types the credentials, the program's own sign-in
// runs against a substitute node, the wait ends for a restart, and the next
// (signed-in) shell opens the status window from the marker the sign-in left.
// Once with the scripted page, once in real Chromium when it is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/text.h"
#include "core/api/client.h"
#include "core/api/nodes.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/webviews.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/app/shellhooks.h"
#include "windows/ui/fakerun_test.h"
#include "windows/ui/shell.h"
#include "windows/ui/trayhost.h"
#include "windows/ui/window.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";

using testing::eventually;

// Gives a copied snapshot of the first live web view with this title, or nothing when no window
// has it. Callers wait for the window before they dereference the result; an empty result tells
// them that it has closed or never opened.
std::optional<winsim::WebViewState> view(const std::string& title) {
  for (auto& v : winsim::LiveWebViews()) {
    if (v.title == title) return v;
  }
  return std::nullopt;
}

// The fixture plays both sides of the sign-in: tree and node answer as the server, while saved
// stands in for the credential store that the engine config reads and writes. The parameter picks
// the kind of page, and pageReady, typeAndSubmit and shownError hide that choice, so a test body
// reads much the same for both.
class SignInWindow : public ::testing::TestWithParam<winsim::WebViews> {
 protected:
  void SetUp() override {
    // A skip here leaves node and registry empty, and TearDown still runs after it, so TearDown
    // has to cope with both being null.
    if (GetParam() == winsim::WebViews::Chromium && winsim::ChromiumPath().empty()) {
      GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it): the sign-in in a real page is not tested";
    }
    winsim::UseWebViews(GetParam());
    forgetTrayStartedForTests();
    std::filesystem::create_directories(world.Host(kData));
    tree->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
    auto n = testnode::Node::Start();
    ASSERT_TRUE(n);
    node = std::move(*n);
    node->Serve(tree);
    Windows::Config wc;
    wc.fallbackShow = 10s;
    registry = std::make_unique<Windows>(wc);
  }
  void TearDown() override {
    // The shells are locals of the test body and gone by now, so the registry they point to can go
    // before the node is closed and the process-wide settings are put back.
    registry.reset();
    if (node) node->Close();
    forgetTrayStartedForTests();
    winsim::UseWebViews(winsim::WebViews::Auto);
  }

  // Builds the config that the shells of one test share. The two callbacks capture the fixture, so
  // a config may be used as long as the fixture lives, and what one shell saves the next one
  // reads.
  app::EngineConfig engine(const std::string& address) {
    app::EngineConfig c;
    c.DataDir = kData;
    c.Mutex = "Local\\Velkor-engine";
    c.ReloadEvent = "Local\\Velkor-reload";
    c.HTTP = api::NewHTTPClient();
    c.Nodes = *api::NewNodes({address}, true, c.HTTP);
    c.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      std::lock_guard lk(mu);
      // Signed out means an empty token: the login alone does not count, and before the first
      // successful sign-in both halves are empty.
      if (saved.second.empty()) return base::Fail(base::Error::New("нет сохранённого входа"));
      return saved;
    };
    c.SaveCredentials = [this](const std::string& l, const std::string& t) {
      std::lock_guard lk(mu);
      saved = {l, t};
      return base::Error{};
    };
    return c;
  }
  ShellConfig shellConfig(const app::EngineConfig& e) {
    ShellConfig c;
    c.Site = e.Nodes->Current();
    c.Version = "0.5.0";
    c.DataDir = kData;
    c.Registry = registry.get();
    // The account is made from the same engine config, so a sign-in typed in the window ends in
    // SaveCredentials above and can be checked through saved.
    c.Account = app::ShellAccount(e);
    c.WaitPass = 50ms;
    return c;
  }
  base::LogFn logTo() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }
  // The page says it is ready (Chromium's page does so by itself).
  void pageReady(const std::string& title) {
    ASSERT_TRUE(eventually([&] { return view(title).has_value(); })) << title;
    if (GetParam() == winsim::WebViews::Scripted) {
      ASSERT_TRUE(winsim::PageCall(view(title)->hwnd, ReadyHook, "[]").has_value());
    }
    ASSERT_TRUE(eventually([&] { return view(title) && view(title)->visible; }));
  }
  // A person types the login and the password and presses the button.
  void typeAndSubmit(const std::string& login, const std::string& password) {
    auto hwnd = view("Вход — Velkor")->hwnd;
    if (GetParam() == winsim::WebViews::Chromium) {
      // Dumping the strings as JSON gives quoted script literals, so a quote or a backslash in the
      // text cannot end the literal early. The closing true gives the script a plain value in
      // place of the undefined that click returns.
      nlohmann::json l = login, p = password;
      ASSERT_TRUE(winsim::PageEval(hwnd, "document.getElementById('login').value=" + l.dump() +
                                             ";document.getElementById('password').value=" + p.dump() +
                                             ";document.getElementById('submit').click(); true")
                      .has_value());
    } else {
      // The page trims the login before it calls the program.
      std::string trimmed(base::TrimSpace(login));
      ASSERT_TRUE(winsim::PageCall(hwnd, "signIn", nlohmann::json::array({trimmed, password}).dump()).has_value());
    }
  }
  // The words the page shows after a failed sign-in (empty when none came in time).
  std::string shownError() {
    auto hwnd = view("Вход — Velkor")->hwnd;
    std::string words;
    eventually([&] {
      if (GetParam() == winsim::WebViews::Chromium) {
        auto got = winsim::PageEval(hwnd, "document.getElementById('error').textContent");
        // The text comes back as JSON, quotes included, so it is parsed before the emptiness test;
        // an empty page text arrives as two quote characters, not as an empty string.
        if (got) words = nlohmann::json::parse(*got).get<std::string>();
        return !words.empty();
      }
      auto s = winsim::WebViewOf(hwnd);
      if (!s) return false;
      for (auto& e : s->evals) {
        // Cuts the argument out of the call: 11 characters for signInDone( in front and 2 for the
        // closing bracket and semicolon. signInDone("x"); has 16 characters, so 3 are kept, "x"
        // with its quotes, which is valid JSON.
        if (e.starts_with("signInDone(")) words = nlohmann::json::parse(e.substr(11, e.size() - 13)).get<std::string>();
      }
      return !words.empty();
    });
    return words;
  }

  winsim::TestWorld world;
  std::shared_ptr<testnode::Tree> tree = std::make_shared<testnode::Tree>();
  std::unique_ptr<testnode::Node> node;
  std::unique_ptr<Windows> registry;
  std::mutex mu;
  std::pair<std::string, std::string> saved;
  std::vector<std::string> logs;
};

TEST_P(SignInWindow, SignInFromTheWindowRestartsTheEngineSignedIn) {
  auto e = engine(node->Address());
  {
    Shell shell(shellConfig(e), logTo());
    shell.Start();
    ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
    // WaitSignedOut blocks until the sign-in, so it gets a thread of its own while the test plays
    // the person. The explicit async policy matters: a deferred future would report deferred, not
    // timeout, in the check below.
    auto waiting = std::async(std::launch::async,
                              [&] { return shell.WaitSignedOut(base::Context::Background(), nullptr); });
    pageReady("Вход — Velkor");
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, "Velkor — Вход не выполнен");

    typeAndSubmit("ivan", "не тот");
    EXPECT_FALSE(shownError().empty()) << ::testing::PrintToString(logLines())
                                       << ::testing::PrintToString(winsim::WebViewOf(view("Вход — Velkor")->hwnd)->evals)
                                       << view("Вход — Velkor")->visible;
    EXPECT_TRUE(view("Вход — Velkor")) << "a refused sign-in leaves the window open";
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    typeAndSubmit("  ivan ", "пароль");
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto end = waiting.get();
    EXPECT_EQ(end.kind, SignedOutEnd::SignedIn);
    EXPECT_THAT(logLines(), Contains("Вход выполнен в окне: ivan"));
    EXPECT_THAT(logLines(), Contains("Вход выполнен — работа клиента перезапускается с ним"));
    ASSERT_TRUE(eventually([] { return !view("Вход — Velkor"); })) << "the window closes after the sign-in";
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(saved.first, "ivan");
      EXPECT_TRUE(tree->TokenValid(saved.second));
    }
    shell.Close();
  }
  // The next shell stands for a new process, so the process's memory of a started tray is dropped
  // in between.
  forgetTrayStartedForTests();

  // The restarted engine attaches its run: the marker opens the status window once.
  ASSERT_TRUE(std::filesystem::exists(world.Host(std::string(kData) + "\\sign-in.window")));
  Shell next(shellConfig(e), logTo());
  next.Start();
  next.Attach(std::make_shared<testing::fakeRun>(), nullptr);
  pageReady("Velkor");
  EXPECT_FALSE(std::filesystem::exists(world.Host(std::string(kData) + "\\sign-in.window")));
  if (GetParam() == winsim::WebViews::Chromium) {
    ASSERT_TRUE(eventually([&] {
      auto t = winsim::PageEval(view("Velkor")->hwnd, "document.body.textContent");
      return t && t->find("ivan") != std::string::npos;
    }));
  }
  next.Close();
}

TEST_P(SignInWindow, NoNodeAnsweringIsToldInThePage) {
  auto e = engine("http://127.0.0.1:1");
  Shell shell(shellConfig(e), logTo());
  // Opened directly, without Start or WaitSignedOut, so the test covers the window and its sign-in
  // alone.
  shell.openSignInWindow(true, "", "");
  pageReady("Вход — Velkor");
  typeAndSubmit("ivan", "пароль");
  EXPECT_EQ(shownError(), "Нет связи с сервером. Проверьте подключение и повторите попытку.");
  EXPECT_TRUE(view("Вход — Velkor"));
  EXPECT_TRUE(eventually([&] { return !shell.signedOutIdle().first; })) << "no sign-in under way any more";
  shell.Close();
}

// The status window opened from the tray in Chromium: the unsent rows as the
// shell built them, and "Показать" selecting the moved file in Explorer.
TEST(ChromiumShell, StatusWindowFromTheTrayShowsTheUnsentList) {
  if (winsim::ChromiumPath().empty()) {
    GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it): the status window in a real page is not tested";
  }
  winsim::TestWorld world;
  winsim::UseWebViews(winsim::WebViews::Chromium);
  forgetTrayStartedForTests();
  std::string unsent = "C:\\Users\\test\\Velkor — не отправлено";
  std::filesystem::create_directories(world.Host(unsent));
  std::ofstream(world.Host(unsent + "\\a.txt")) << "x";
  std::filesystem::create_directories(world.Host(kData));
  Windows registry(Windows::Config{"", nullptr, 10s});
  ShellConfig c;
  c.Version = "0.5.0";
  c.UnsentDir = unsent;
  c.DataDir = kData;
  c.Registry = &registry;
  {
    Shell shell(c, nullptr);
    shell.Start();
    ASSERT_TRUE(eventually([] { return winsim::TrayIcons().size() == 1; }));
    auto run = std::make_shared<testing::fakeRun>();
    // A file name written as an image tag whose error handler would call signOut. Put into the
    // page as HTML it would run; the row text, run->asks and the missing sign-out window below
    // show that it stays text.
    run->marks = {{"<img src=x onerror=signOut()>.txt", "нет места"}};
    shell.unsentMoved(unsent + "\\a.txt", "отказ сервера");
    shell.Attach(run, nullptr);
    auto icons = winsim::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    winsim::ClickTrayIcon(icons[0].hwnd, 100);
    ASSERT_TRUE(winsim::WaitClicksTaken());
    ASSERT_TRUE(eventually([] { return view("Velkor") && view("Velkor")->visible; }));
    auto hwnd = view("Velkor")->hwnd;
    std::string rows;
    ASSERT_TRUE(eventually([&] {
      auto r = winsim::PageEval(hwnd, "[...document.querySelectorAll('#list .rel')].map(e => e.textContent)");
      rows = r ? *r : "";
      return rows.find("a.txt") != std::string::npos;
    }));
    // The textContent of a real image element would be empty, so finding the tag in full proves
    // that it was inserted as text. The run's mark comes before the moved file although the file
    // was reported first.
    EXPECT_EQ(rows, R"(["<img src=x onerror=signOut()>.txt","a.txt"])");
    winsim::ClearCalls();
    ASSERT_TRUE(winsim::PageEval(hwnd, "document.querySelector('#list button').click(); true").has_value());
    ASSERT_TRUE(eventually([] {
      for (auto& call : winsim::Calls()) {
        if (call.proc == "SHOpenFolderAndSelectItems") return true;
      }
      return false;
    }));
    EXPECT_EQ(run->asks, 0) << "a file name calls nothing";
    EXPECT_FALSE(view("Выход — Velkor"));
    shell.Close();
  }
  // This test has no fixture, so it undoes the process-wide settings itself once the shell is
  // gone.
  forgetTrayStartedForTests();
  winsim::UseWebViews(winsim::WebViews::Auto);
}

// Runs the fixture's tests once for either kind of page; the function gives them readable endings,
// as in Pages/SignInWindow.NoNodeAnsweringIsToldInThePage/Chromium.
INSTANTIATE_TEST_SUITE_P(Pages, SignInWindow, ::testing::Values(winsim::WebViews::Scripted, winsim::WebViews::Chromium),
                         [](const auto& info) {
                           return info.param == winsim::WebViews::Chromium ? "Chromium" : "Scripted";
                         });

}  // namespace
}  // namespace velkor::ui
