// The update runner of a signed-out process: a release published on the
// substitute node is fetched while the sign-in window waits, offered only in
// the log, installed by the idle rule, and the wait ends for the update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api/nodes.h"
#include "platform/winsim/webviews.h"
#include "windows/ui/shell.h"
#include "windows/ui/trayhost.h"
#include "windows/ui/window.h"
#include "windows/update/fixture_test.h"
#include "windows/update/runner.h"

namespace velkor::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// Adds scripted web views and a log buffer to the update fixture, which supplies the node, the
// signing key and the simulated disk. The lock is there because the shell may log from other
// threads.
class SignedOutUpdate : public update::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    winsim::UseWebViews(winsim::WebViews::Scripted);
    forgetTrayStartedForTests();
  }
  void TearDown() override {
    forgetTrayStartedForTests();
    winsim::UseWebViews(winsim::WebViews::Auto);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(SignedOutUpdate, AnIdleSignedOutProcessInstallsTheReleaseAndEndsItsWait) {
  AddNode();
  std::string bytes = update::ProgramBytes(3000);
  PublishAll(update::Signed(key_, 6, "0.6.0", bytes), bytes);

  Windows registry(Windows::Config{});
  auto u = std::make_shared<update::Config>();
  u->Dir = kDir;
  // The running program is release 5 and the published one is 6, so the runner has something newer
  // to fetch.
  u->Self = 5;
  u->Key = Key();
  // Very short times let the idle rule be met almost at once, so the test runs on the real clock.
  u->Quiet = 1ms;
  u->Tick = 10ms;
  std::atomic<int> installs{0};
  u->Install = [&](const std::string& program) {
    // The installer receives a path, and the file there must hold exactly the published bytes.
    // Returning an empty error reports success, which lets the wait end as Updating.
    EXPECT_EQ(ReadHost(program), bytes);
    ++installs;
    return base::Error();
  };
  ShellConfig c;
  c.Version = "0.5.0";
  c.DataDir = "C:\\Users\\test\\AppData\\Local\\Velkor";
  c.Registry = &registry;
  c.Update = u;
  c.Nodes = *api::NewNodes({addresses_[0]}, true, nullptr);
  c.WaitPass = 20ms;
  Shell shell(c, [this](std::string_view l) {
    std::lock_guard lk(mu_);
    logs_.emplace_back(l);
  });
  shell.Start();
  // Blocks until the runner has installed the release. No stop file or sign-in event is set up, so
  // the update is what should end it.
  auto end = shell.WaitSignedOut(base::Context::Background(), nullptr);
  EXPECT_EQ(end.kind, SignedOutEnd::Updating);
  EXPECT_EQ(installs, 1);
  auto got = lines();
  EXPECT_THAT(got, Contains("Вход не выполнен: значок у часов и окно входа ждут входа"));
  EXPECT_THAT(got, Contains("Обновление: выпуск 0.6.0 скачан и проверен"));
  EXPECT_THAT(got, Contains("Обновление: новая программа запущена, ожидание входа завершается"));
  EXPECT_THAT(got, Contains("Ставится обновление — ожидание входа завершается"));
  bool offered = false;
  // The offer's wording after this prefix is left open, so only its beginning is matched.
  for (auto& l : got) offered |= l.starts_with("Обновление без входа: ");
  EXPECT_TRUE(offered) << "the offer is only logged";
  shell.Close();
}

TEST_F(SignedOutUpdate, WithoutSelfUpdateTheWaitHasNoRunner) {
  Windows registry(Windows::Config{});
  ShellConfig c;
  c.Registry = &registry;
  Shell shell(c, nullptr);
  // With no Update in the config there is nothing to report an installation, so the first value is
  // empty. The stop function must still be callable, which lets callers use it without a check.
  auto [installed, stop] = shell.startSignedOutUpdate(base::Context::Background());
  EXPECT_FALSE(installed);
  stop();
}

}  // namespace
}  // namespace velkor::ui
