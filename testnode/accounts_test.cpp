/*
 * Runs LoadAccounts on real files, since ownership, mode and file type decide its answer as much
 * as the text does. The fixture gives each test an empty directory and removes it afterwards;
 * Write fills it with files of a chosen mode.
 */
#include "testnode/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velkor::testnode {
namespace {

namespace fs = std::filesystem;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once out of each other's directory.
    dir_ = fs::temp_directory_path() / ("velkor-accounts-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    auto p = (dir_ / name).string();
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // mode changes and the file is loaded.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

TEST_F(AccountsTest, ReadsOneAccountPerLine) {
  auto p = Write("users", "# тестовые учётные записи\nivan:пароль:с двоеточием\r\n\nanna:x\n", 0600);
  // Starting at 3, the comment and the blank line use up no id: ivan gets u3, anna u4.
  auto got = LoadAccounts(p, 3);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "u3");
  EXPECT_EQ((*got)[0].login, "ivan");
  EXPECT_EQ((*got)[0].password, "пароль:с двоеточием");
  EXPECT_EQ((*got)[1].id, "u4");
  EXPECT_EQ((*got)[1].login, "anna");
  EXPECT_EQ((*got)[1].password, "x");
}

TEST_F(AccountsTest, RefusesFilesOthersMayReadAndBadLinesWithoutShowingThem) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"ivan:секрет\n", 0644, "доступен не только владельцу"},
      {"ivan:секрет\n", 0620, "доступен не только владельцу"},
      {"ivan:секрет\n", 0604, "доступен не только владельцу"},
      {"ivan:секрет\nсекрет-без-логина\n", 0600, "строка 2"},
      {":секрет\n", 0600, "строка 1"},
      {"ivan:\n", 0400, "строка 1"},
  };
  int i = 0;
  for (auto& c : cases) {
    auto p = Write("users" + std::to_string(i++), c.text, c.mode);
    auto got = LoadAccounts(p);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error();
    // The file names lack this word, so finding it would mean that file content leaked into the
    // message.
    EXPECT_EQ(got.error().Message().find("секрет"), std::string::npos) << got.error();
  }
  EXPECT_FALSE(LoadAccounts((dir_ / "нет").string()));
  EXPECT_FALSE(LoadAccounts(dir_.string()));
  // The target alone would load, so the refusal comes from the link.
  fs::create_symlink(Write("real", "ivan:x\n", 0600), dir_ / "link");
  EXPECT_FALSE(LoadAccounts((dir_ / "link").string()));
}

}  // namespace
}  // namespace velkor::testnode
