// The engine run over a damaged index and over one it cannot open: a damaged
// one is rebuilt at the start and told, damage met while working ends the run
// so that the next start rebuilds it, and a file that cannot be opened stops
// sync in the tray and a notice while the run waits, instead of ending it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/slack.h"
#include "core/sqlite/sqlite.h"
#include "platform/winapi/native.h"
#include "platform/winsim/toasts.h"
#include "windows/app/exitcode.h"
#include "windows/run/fixture_test.h"

namespace velkor::run::testing {
namespace {

namespace fs = std::filesystem;

bool toastSays(const std::string& title) {
  for (auto& t : winsim::ShownToasts()) {
    if (!t.texts.empty() && t.texts[0] == title) return true;
  }
  return false;
}

std::vector<std::string> damagedBeside(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("index.sqlite3.damaged-") && !n.ends_with("-wal") && !n.ends_with("-shm")) out.push_back(n);
  }
  return out;
}

class DamageRunTest : public RunTest {
 protected:
  void runOnceAndStop() {
    auto run = Start();
    ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
    stop(run);
  }
  void stop(std::future<base::Error>& run) {
    std::ofstream(world_.Host(c_.StopFile)) << "";
    ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
    EXPECT_FALSE(run.get()) << Log();
  }
  std::string index() { return world_.Host(c_.IndexPath); }
  void forgetLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }
};

TEST_F(DamageRunTest, AnIndexDamagedWhileStoppedIsRebuiltAndTold) {
  runOnceAndStop();
  {
    std::fstream f(index(), std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(fs::file_size(index()), 'Z');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  winsim::ClearShownToasts();
  forgetLog();
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  EXPECT_NE(Log().find("Указатель повреждён (SQLite: file is not a database)"), std::string::npos) << Log();
  EXPECT_EQ(damagedBeside(world_.Host(kData)).size(), 1u);
  EXPECT_TRUE(WaitFor([] { return toastSays("Указатель собран заново"); })) << Log();
  stop(run);
}

TEST_F(DamageRunTest, DamageMetWhileWorkingEndsTheRunAndTheNextStartRebuildsIt) {
  auto run = Start();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  {
    std::fstream f(index(), std::ios::in | std::ios::out | std::ios::binary);
    std::string junk(fs::file_size(index()), 'Z');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Any connection of the process to the index that meets the damage tells
  // the run; this one reads the spoiled file itself, not the run's log of it.
  {
    auto c = sqlite::Conn::Open(sqlite::FileURI(index(), "immutable=1"), false);
    ASSERT_TRUE(c) << c.error();
    auto rows = (*c)->Query("SELECT COUNT(*) FROM items");
    ASSERT_FALSE(rows);
    EXPECT_TRUE(sqlite::IsDamage(rows.error())) << rows.error();
  }
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(app::ExitCode(err), 1) << err << "\n" << Log();
  EXPECT_EQ(err.Message(), "указатель повреждён: работа клиента перезапускается, чтобы собрать его заново");
  EXPECT_NE(Log().find("Указатель повреждён во время работы: SQLite: file is not a database; работа клиента "
                       "перезапускается, чтобы собрать его заново"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(fs::exists(index() + ".damaged"));

  forgetLog();
  auto again = Start();
  ASSERT_TRUE(WaitLog("Указатель повреждён (повреждение найдено во время работы): откладываю его и собираю заново"))
      << Log();
  ASSERT_TRUE(WaitLog("Папка сверена с указателем\n")) << Log();
  EXPECT_FALSE(fs::exists(index() + ".damaged"));
  EXPECT_EQ(damagedBeside(world_.Host(kData)).size(), 1u);
  stop(again);
}

TEST_F(ShellRunTest, AnIndexThatCannotBeOpenedStopsSyncInTheTrayUntilTheStop) {
  fs::create_directories(world_.Host(c_.IndexPath));
  winsim::ClearShownToasts();
  auto run = Start();
  ASSERT_TRUE(WaitLog("Указатель не открывается: на его месте папка " + c_.IndexPath +
                      "; синхронизация остановлена, новая попытка через 30 с\n"))
      << Log();
  ASSERT_TRUE(WaitFor([] { return Icon() && Icon()->tip == "Velkor — Синхронизация остановлена"; }))
      << (Icon() ? Icon()->tip : "no icon") << "\n" << Log();
  EXPECT_TRUE(WaitFor([] { return toastSays("Синхронизация остановлена"); })) << Log();
  // The run waits for the file; it does not end for the watchdog to start it again.
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << Log();
  std::ofstream(world_.Host(c_.StopFile)) << "";
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  EXPECT_FALSE(run.get()) << Log();
  EXPECT_TRUE(fs::is_directory(world_.Host(c_.IndexPath)));
  EXPECT_TRUE(damagedBeside(world_.Host(kData)).empty());
}

// The sign-out command (the uninstaller runs it too) has nobody to wait for
// the file: it is told at once.
TEST_F(DamageRunTest, ASignOutCommandOverAnIndexThatCannotBeOpenedFailsAtOnce) {
  c_.SignOutOnly = true;
  fs::create_directories(world_.Host(c_.IndexPath));
  auto run = Start();
  ASSERT_EQ(run.wait_for(base::Roomy(10s)), std::future_status::ready) << Log();
  auto err = run.get();
  EXPECT_EQ(err.Message(), "указатель: файл указателя не открывается: на его месте папка " + c_.IndexPath) << Log();
  EXPECT_EQ(app::ExitCode(err), 1);
}

}  // namespace
}  // namespace velkor::run::testing
