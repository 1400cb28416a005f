#include "windows/app/signoutcmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "windows/app/exitcode.h"
#include "windows/app/fixture_test.h"
#include "windows/app/objects.h"
#include "windows/app/winfile.h"
#include "windows/creds/creds.h"

namespace velkor::app {
namespace {

namespace fs = std::filesystem;

// The sign-out-only run of this build on a simulated machine; the service is
// never reached in these cases.
class SignOutOnly : public testing::AppWorld {
 protected:
  static constexpr const char* kRoot = "C:\\Users\\test\\Velkor";
  static constexpr const char* kIndex = "C:\\Users\\test\\AppData\\Local\\Velkor\\index.sqlite3";
  static constexpr const char* kUnsent = "C:\\Users\\test\\Velkor — не отправлено";
  static constexpr const char* kID = "Velkor!S-1-5-21-1!ivan";

  EngineConfig cfg() {
    EngineConfig c;
    c.Root = kRoot;
    c.IndexPath = kIndex;
    c.UnsentDir = kUnsent;
    c.DataDir = kData;
    c.SyncRootID = kID;
    c.Mutex = "Local\\Velkor-engine";
    c.SignOutOnly = true;
    c.Credentials = [this]() -> base::Result<std::pair<std::string, std::string>> {
      if (!saved_) return base::Fail(creds::ErrNotSaved);
      return *saved_;
    };
    c.DeleteCredentials = [this] {
      saved_.reset();
      return base::Error{};
    };
    c.Log = [this](std::string_view l) { log_ += std::string(l) + "\n"; };
    return c;
  }
  void writeRecord(SignOutState s) { ASSERT_FALSE(writeSignOutState(signOutFile(cfg(), kSignOutRecord), s)); }
  bool exists(const std::string& win) { return fs::exists(world_.Host(win)); }

  std::optional<std::pair<std::string, std::string>> saved_;
  std::string log_;
};

TEST_F(SignOutOnly, NobodySignedInAndNoRecord) {
  auto err = SignOutOnlyRun(base::Context::Background(), cfg());
  EXPECT_TRUE(base::Is(err, errNotSignedIn)) << err;
  std::ostringstream out;
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), SignOutOnlyRun));
  EXPECT_EQ(out.str(), "Вход не выполнен — выходить не из чего.\n");
}

TEST_F(SignOutOnly, CommittedRecordIsFinished) {
  fs::create_directories(world_.Host(std::string(kRoot) + "\\пустая\\папка"));
  std::ofstream(world_.Host(kIndex)) << "index";
  std::ofstream(world_.Host(std::string(kIndex) + "-wal")) << "wal";
  writeRecord({"committed", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t"), {}, {}});
  saved_ = {{"petr", "new"}};  // a later sign-in does not stop the finishing
  std::ostringstream out;
  EXPECT_FALSE(SignOutCommand(base::Context::Background(), out, cfg(), SignOutOnlyRun));
  EXPECT_EQ(out.str(), "Вы вышли.\n");
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(kIndex));
  EXPECT_FALSE(exists(std::string(kIndex) + "-wal"));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutResult))) << "the command removes its result file";
  EXPECT_TRUE(saved_);
  EXPECT_NE(log_.find("Завершаю прерванный выход"), std::string::npos);
}

TEST_F(SignOutOnly, ForeignOrDamagedRecordDeletesNothing) {
  std::string other = "C:\\Users\\test\\Другая";
  fs::create_directories(world_.Host(other));
  std::ofstream(world_.Host(other + "\\важное.txt")) << "данные";
  std::ofstream(world_.Host(kIndex)) << "index";
  struct Case {
    SignOutState s;
    std::string part;
  } cases[] = {
      {{"committed", other, kID, kIndex, kUnsent, "ivan", "", {}, {}}, "папка " + other},
      {{"committed", kRoot, kID, "C:\\Users\\test\\x.sqlite3", kUnsent, "ivan", "", {}, {}}, "указатель"},
      {{"committed", kRoot, "Velkor!S-1-5-21-1!petr", kIndex, kUnsent, "ivan", "", {}, {}}, "регистрация"},
  };
  for (const auto& c : cases) {
    writeRecord(c.s);
    auto err = SignOutOnlyRun(base::Context::Background(), cfg());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("прерванный выход не завершён: запись выхода")) << err;
    EXPECT_NE(err.Message().find(c.part), std::string::npos) << err;
    EXPECT_NE(err.Message().find("ничего не удалено"), std::string::npos) << err;
    EXPECT_TRUE(exists(other + "\\важное.txt"));
    EXPECT_TRUE(exists(kIndex));
    EXPECT_TRUE(exists(signOutFile(cfg(), kSignOutRecord)));
    auto result = readWhole(signOutFile(cfg(), kSignOutResult));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, outcomeLine(err) + "\n");
  }
  std::ofstream(world_.Host(signOutFile(cfg(), kSignOutRecord))) << "{";
  auto err = SignOutOnlyRun(base::Context::Background(), cfg());
  EXPECT_TRUE(err.Message().ends_with(" — выход не выполнен, запись оставлена")) << err;
}

TEST_F(SignOutOnly, LocalWorkIsLeftToTheEngineRun) {
  saved_ = {{"ivan", "t"}};
  fs::create_directories(world_.Host(std::string(kRoot) + "\\a"));
  std::ofstream(world_.Host(std::string(kRoot) + "\\a\\файл.txt")) << "x";
  auto err = SignOutOnlyRun(base::Context::Background(), cfg());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("ничего не изменено"), std::string::npos) << err;
  EXPECT_TRUE(saved_);
  EXPECT_TRUE(exists(std::string(kRoot) + "\\a\\файл.txt"));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
}

TEST_F(SignOutOnly, RecordOfAnotherTokenIsDiscardedAndAResumeFinishes) {
  // A record of another token: dropped; nothing else is recorded while nobody answers.
  saved_ = {{"ivan", "t2"}};
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t1"), {}, {}});
  auto nodes = api::NewNodes({"http://127.0.0.1:1"}, true, nullptr);
  ASSERT_TRUE(nodes);
  auto c = cfg();
  c.Nodes = *nodes;
  auto err = SignOutOnlyRun(base::Context::Background(), c);
  EXPECT_TRUE(base::Is(err, errNoServer)) << err;
  EXPECT_NE(log_.find("Прерванный выход другого входа отброшен: сохранён новый вход"), std::string::npos);
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  EXPECT_TRUE(saved_);

  // Our own revoked record: the local phase goes on without the service.
  writeRecord({"revoked", kRoot, kID, kIndex, kUnsent, "ivan", tokenMark("t2"), {}, {}});
  fs::create_directories(world_.Host(kRoot));
  std::vector<SignOutList> told;
  c.Announce = [&](const SignOutList& l) { told.push_back(l); };
  EXPECT_FALSE(SignOutOnlyRun(base::Context::Background(), c));
  EXPECT_FALSE(saved_);
  EXPECT_FALSE(exists(kRoot));
  EXPECT_FALSE(exists(signOutFile(cfg(), kSignOutRecord)));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Dir, kUnsent);
  auto result = readWhole(signOutFile(cfg(), kSignOutResult));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "done\n");
}

}  // namespace
}  // namespace velkor::app
