// The shell's parts together: a status built from a run and a real service
// client (usage from a substitute node) reaches the tray, and a notice becomes
// one toast.
#include <gtest/gtest.h>

#include "base/slack.h"

#include "core/api/client.h"
#include "core/api/nodes.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/testing.h"
#include "platform/winsim/toasts.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/ui/fakerun_test.h"
#include "windows/ui/shell.h"
#include "windows/ui/toast.h"
#include "windows/ui/trayhost.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;

// Follows usage along its whole path, from the node through the client and the shell to the tray's
// menu, then sends one notice twice to see that it is toasted once.
TEST(Together, UsageFromTheNodeReachesTheTrayAndANoticeIsToastedOnce) {
  winsim::TestWorld world;
  forgetTrayStartedForTests();
  auto tree = std::make_shared<testnode::Tree>();
  tree->AddUser({.id = "u1", .login = "ivan", .password = "пароль"});
  tree->SetQuota(5 * 1024 * 1024);
  auto node = testnode::Node::Start();
  ASSERT_TRUE(node);
  (*node)->Serve(tree);
  // The same HTTP client serves both the node pool and the API client.
  auto hc = api::NewHTTPClient();
  auto pool = api::NewNodes({(*node)->Address()}, true, hc);
  ASSERT_TRUE(pool);
  auto client = api::NewClient(*pool, tree->MintToken("ivan"), hc);

  auto tray = StartTray({}, nullptr);
  ASSERT_TRUE(tray) << tray.error().Message();
  // A receiver for the whole process, holding its own copy of the tray handle. It is set before
  // the shell exists, so that the shell's first status already has somewhere to go.
  SetProcessTray([t = *tray](const ShellStatus& s) { t->Set(s); });
  {
    Shell shell({.Site = "https://velkor.ru", .Version = "0.5.0"}, nullptr);
    shell.MakeCurrent();
    shell.Attach(std::make_shared<testing::fakeRun>(), ClientUsage(client));
    shell.refresh();  // the first refresh asks for the usage at once
    // The answer comes later than refresh() returns, so the model is polled; the assertion after
    // it stops the test if the usage never came.
    base::Eventually([&] { return shell.Model().usageKnown; });
    ASSERT_TRUE(shell.Model().usageKnown);
    shell.Close();
  }
  // Cleared once the shell is gone and before the tray is stopped, so no status is sent to a
  // stopped tray.
  SetProcessTray(nullptr);

  auto icons = winsim::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "Velkor — Синхронизация включена");
  winsim::ChooseTrayMenu(icons[0].hwnd, 100, "");
  ASSERT_TRUE(winsim::WaitClicksTaken());
  std::vector<std::string> titles;
  // The menu may not be recorded yet when the click is taken, so it is polled for about two
  // seconds at most.
  for (int i = 0; i < 2000 && titles.empty(); ++i) {
    for (auto& e : winsim::LastMenu()) titles.push_back(e.title);
    if (titles.empty()) std::this_thread::sleep_for(1ms);
  }
  // The node's port is known only after it has started, so the expected line is built from it.
  std::string host = "Нода: 127.0.0.1:" + std::to_string((*node)->Port());
  // The quota of 5 * 1024 * 1024 bytes reads as 5,0 МБ with a decimal comma; the tree holds no
  // files, so 0 Б are used.
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Занято 0 Б из 5,0 МБ"), titles.end());
  EXPECT_NE(std::find(titles.begin(), titles.end(), host), titles.end());
  (*tray)->Stop();

  std::vector<std::string> lines;
  auto toaster = NewToaster(nullptr);
  auto notice = newNotice(nullptr, [&](std::string_view l) { lines.emplace_back(l); },
                          [&](const std::string& t, const std::string& b) { toaster->Show(t, b); });
  (*notice)("На сервере кончилось место", "a.txt ждёт места");
  (*notice)("На сервере кончилось место", "a.txt ждёт места");
  // Close drops what is still queued, so the toast must be shown first. Had the repeated notice
  // been queued too, it would appear either as a dropped toast or as a second shown one.
  base::Eventually([&] { return !winsim::ShownToasts().empty(); });
  auto [finished, dropped] = toaster->Close();
  EXPECT_TRUE(finished);
  EXPECT_EQ(dropped, 0);
  auto toasts = winsim::ShownToasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].texts, (std::vector<std::string>{"На сервере кончилось место", "a.txt ждёт места"}));
  EXPECT_EQ(lines.size(), 2u);  // without a limiter both are logged; the toast came once
  forgetTrayStartedForTests();
  // The client is let go before the node it talks to is closed.
  client.reset();
  (*node)->Close();
}

}  // namespace
}  // namespace velkor::ui
