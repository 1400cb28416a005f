// Test support of the engine run: a simulated machine with a private home, a
// substitute node with the user ivan, and the run's configuration with the
// reconciliation and the change pages standing in for the mirror's.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/slack.h"
#include "platform/winsim/testing.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/webviews.h"
#include "windows/creds/creds.h"
#include "windows/ui/trayhost.h"
#include "windows/run/engine.h"

namespace velkor::run::testing {

using namespace std::chrono;

// Matches the LOCALAPPDATA value that SetUp sets, plus "\\Velkor". The index, the stop file and
// DataDir are all built from it, so a change to either string must be made to both.
constexpr const char* kData = "C:\\Users\\test\\AppData\\Local\\Velkor";

// Each test gets its own world, node, token and configuration. A test adjusts c_ and parts_ first
// and calls Start() afterwards, because the engine then works with these members from another
// thread.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = world_.Dir() + "/home";
    std::filesystem::create_directories(home_);
    chmod(home_.c_str(), 0700);
    setenv("VELKOR_WINSIM_HOME", home_.c_str(), 1);
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
    tree_ = std::make_shared<testnode::Tree>();
    tree_->AddUser({"u1", "ivan", "пароль"});
    auto node = testnode::Node::Start();
    // A failed ASSERT leaves SetUp at once with node_ still null, which is why TearDown checks
    // node_ before closing it.
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    node_->Serve(tree_);
    auto nodes = api::NewNodes({node_->Address()}, true, nullptr);
    ASSERT_TRUE(nodes) << nodes.error();
    token_ = tree_->MintToken("ivan");

    c_.Root = "C:\\Users\\test\\Velkor";
    c_.IndexPath = std::string(kData) + "\\index.sqlite3";
    c_.DisplayName = "Velkor";
    c_.IconResource = "C:\\velkor.exe,0";
    c_.Version = "0.5.0";
    c_.Nodes = *nodes;
    // Captures this rather than the token, so the value of token_ at the time of the call is what
    // the engine signs in with.
    c_.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      return std::pair{std::string("ivan"), token_};
    };
    c_.Mutex = "Local\\Velkor-engine-test";
    c_.StopFile = std::string(kData) + "\\stop";
    c_.UnsentDir = "C:\\Users\\test\\Velkor — не отправлено";
    c_.DataDir = kData;
    c_.NoShell = true;  // the shell's own cases turn it on
    // Lines may arrive from the engine's thread while the test polls Log(), so both sides take
    // mu_. The added "\n" lets a test match the end of a line as well as its text.
    c_.Log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_ += std::string(line) + "\n";
    };
    // Stands in for the reconciliation: it touches no files, counts the call and returns an empty
    // error, which means success.
    parts_.Build = [this](mirror::Mirror&, const base::Context&) {
      ++builds_;
      return base::Error();
    };
    parts_.Apply = [](mirror::Mirror&, const index::ChangesResult&) { return base::Error(); };
  }
  void TearDown() override {
    if (node_) node_->Close();
    unsetenv("VELKOR_WINSIM_HOME");
  }

  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Searches the whole log from its start, so a text logged before the call matches at once. It
  // can't be used to wait for a second occurrence of the same line.
  bool WaitLog(const std::string& part, milliseconds limit = base::Roomy(10s)) {
    auto until = steady_clock::now() + limit;
    while (Log().find(part) == std::string::npos) {
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Runs f on the calling thread, repeatedly, until it holds. The check comes before the deadline
  // test, so even a zero limit gives f one try.
  template <class F>
  bool WaitFor(F f, milliseconds limit = base::Roomy(10s)) {
    auto until = steady_clock::now() + limit;
    while (!f()) {
      if (steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // The saved sign-in as a store keeps it: there until a sign-out deletes it.
  void SavedUntilDeleted() {
    // Both callbacks share deleted_: once the sign-out has called this one, later reads of the
    // credentials fail with ErrNotSaved. Call it before Start(), as it replaces members of c_.
    c_.DeleteCredentials = [this] {
      deleted_ = true;
      return base::Error();
    };
    c_.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      if (deleted_) return base::Fail(creds::ErrNotSaved);
      return std::pair{std::string("ivan"), token_};
    };
  }
  // A file that can't be opened reads as an empty string, the same as an empty file.
  static std::string Read(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A future from std::launch::async blocks in its destructor until RunEngine returns, so a test
  // must make the run end before the future goes out of scope.
  std::future<base::Error> Start() {
    return std::async(std::launch::async, [this] { return RunEngine(ctx_, c_, parts_); });
  }

  // Declared first and therefore destroyed last, after the node and the configuration.
  winsim::TestWorld world_;
  std::string home_;
  std::shared_ptr<testnode::Tree> tree_;
  std::unique_ptr<testnode::Node> node_;
  std::string token_;
  app::EngineConfig c_;
  Parts parts_;
  std::atomic<int> builds_ = 0;
  std::atomic<bool> deleted_ = false;
  std::mutex mu_;
  std::string log_;
  base::Context ctx_ = base::Context::Background();
};

// With the desktop shell.
class ShellRunTest : public RunTest {
 protected:
  // The base SetUp sets NoShell to true, so it has to run before the flag is cleared here.
  void SetUp() override {
    RunTest::SetUp();
    c_.NoShell = false;
    ui::forgetTrayStartedForTests();
    winsim::UseWebViews(winsim::WebViews::Scripted);
  }
  void TearDown() override {
    winsim::UseWebViews(winsim::WebViews::Auto);
    ui::forgetTrayStartedForTests();
    RunTest::TearDown();
  }
  // Exactly one icon counts. With none or with two the result is empty, so a duplicate icon fails
  // a wait just as a missing one does.
  static std::optional<winsim::TrayIcon> Icon() {
    auto icons = winsim::TrayIcons();
    if (icons.size() != 1) return std::nullopt;
    return icons[0];
  }
  static std::optional<winsim::WebViewState> View(const std::string& title) {
    for (auto& v : winsim::LiveWebViews()) {
      if (v.title == title) return v;
    }
    return std::nullopt;
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on unless it checks for
  // the failure itself.
  void Choose(const std::string& entry) {
    auto icon = Icon();
    ASSERT_TRUE(icon);
    winsim::ChooseTrayMenu(icon->hwnd, icon->id, entry);
  }
  // A signed-in run whose sign-out question is open (from the tray's "Выйти…").
  void AskToSignOut(std::future<base::Error>& run) {
    // Must precede Start(), so that the run has the deletable sign-in from its beginning. The
    // future goes out through the parameter because ASSERT needs a function returning void.
    SavedUntilDeleted();
    run = Start();
    ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
    ASSERT_TRUE(WaitFor([] { return Icon().has_value(); })) << Log();
    Choose("Выйти…");
    ASSERT_TRUE(WaitFor([] { return View("Выход — Velkor").has_value(); })) << Log();
  }
};

}  // namespace velkor::run::testing
