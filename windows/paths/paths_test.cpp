/*
 * Exercises the path functions and the index opening inside a simulated Windows, whose Host gives
 * the real path behind a Windows one so that files can be planted and inspected directly. SetUp
 * sets both environment variables before each test and TearDown removes them, so a test may change
 * them freely. A base::Error is true when it holds a failure, so EXPECT_FALSE around such a call
 * means success; a Result is true when it holds a value.
 */
#include "windows/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/winapi/errno.h"
#include "platform/winsim/testing.h"

namespace velkor::paths {
namespace {

namespace fs = std::filesystem;

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USERPROFILE", "C:\\Users\\test", 1);
    setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local", 1);
  }
  void TearDown() override {
    unsetenv("USERPROFILE");
    unsetenv("LOCALAPPDATA");
  }
  // Stands in for the queue's tables.
  static index::Option tables() {
    // One small table is enough to show that the option reaches the index, and it keeps these
    // tests apart from the queue's real schema.
    return index::WithSchema("windows", {index::SQL({"CREATE TABLE IF NOT EXISTS windows_ops (n INTEGER)"})});
  }
  winsim::TestWorld world;
};

// Folders made more than 260 characters deep (the unsent folder's copies of
// deep folders) are made through the long form.
TEST_F(Paths, MakeFoldersPastTwoHundredSixtyCharacters) {
  std::string dir = "C:\\Users\\test";
  // Each step adds 61 characters to the first 13: four give 257, and the fifth passes the limit
  // with 318.
  for (int i = 0; i < 5; ++i) dir += "\\" + std::string(60, static_cast<char>('a' + i));
  ASSERT_FALSE(MakeFolders(dir));
  EXPECT_TRUE(fs::is_directory(world.Host(dir)));
  EXPECT_FALSE(MakeFolders(dir));  // already there
}

TEST_F(Paths, FoldersAndFiles) {
  EXPECT_EQ(Root(), "C:\\Users\\test\\Velkor");
  EXPECT_EQ(Unsent(), "C:\\Users\\test\\Velkor — не отправлено");
  EXPECT_EQ(Data(), "C:\\Users\\test\\AppData\\Local\\Velkor");
  EXPECT_EQ(StopFile(), "C:\\Users\\test\\AppData\\Local\\Velkor\\stop");
  EXPECT_EQ(Reports(), "C:\\Users\\test\\AppData\\Local\\Velkor\\reports");
  EXPECT_EQ(Index(), "C:\\Users\\test\\AppData\\Local\\Velkor\\index.sqlite3");
  // A trailing separator in the variable makes Join produce a doubled one, which Clean must fold.
  setenv("LOCALAPPDATA", "C:\\Users\\test\\AppData\\Local\\", 1);
  EXPECT_EQ(Data(), "C:\\Users\\test\\AppData\\Local\\Velkor");
}

TEST_F(Paths, CheckNamesTheFirstEmptyVariable) {
  EXPECT_FALSE(Check());
  // A variable that is set but empty counts as missing. Once both are missing, the message names
  // USERPROFILE, the first that Check looks at.
  setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(Check().Message(), "Не задана переменная окружения LOCALAPPDATA");
  unsetenv("USERPROFILE");
  EXPECT_EQ(Check().Message(), "Не задана переменная окружения USERPROFILE");
  EXPECT_EQ(Root(), "Velkor");  // relative, which Check prevents
}

TEST_F(Paths, PartialIds) {
  // The last two are near misses: "console" merely begins like a device, and "con1" is neither
  // "com" nor "lpt" with a digit.
  for (auto id : {"abc.sha", "a-b_c.1", "console", "con1"}) {
    auto p = Partial(id);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(*p, Data() + "\\partial\\" + id);
  }
  // The dots and the device names consist of permitted characters, so they pass the character test
  // and need their own refusals.
  for (auto id : {"", ".", "..", "a/b", "a b", "a\\b", "con", "CON.txt", "Lpt1.x", "com0", "nul"}) {
    auto p = Partial(id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().Message(), std::string("paths: недопустимый идентификатор ") + id);
  }
}

TEST_F(Paths, AsideNames) {
  EXPECT_EQ(AsideName("a.txt", "0123abcd"), "a.txt.qz-0123abcd");
  EXPECT_TRUE(IsAside("a.txt.qz-0123abcd"));
  EXPECT_TRUE(IsAside(".qz-ffffffff"));
  EXPECT_FALSE(IsAside("a.txt.qz-0123ABCD"));
  // With seven digits the last twelve characters are "t.qz-0123abc", which no longer begin with
  // ".qz-".
  EXPECT_FALSE(IsAside("a.txt.qz-0123abc"));
  EXPECT_FALSE(IsAside("a.txt.qz-0123abcd.txt"));
  EXPECT_FALSE(IsAside("a.txt.qz-0123abcdx"));
}

TEST_F(Paths, Clean) {
  // In the first case ".." takes "c" away before "d" is added. The last two differ only in the
  // root separator, which must neither appear nor vanish.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\\\b\\.\\c\\..\\d", "C:\\a\\b\\d"}, {"C:\\..\\a", "C:\\a"},       {"C:/a/b/", "C:\\a\\b"},
      {"a\\..\\..\\b", "..\\b"},                  {"", "."},                     {"\\\\srv\\share\\x\\..", "\\\\srv\\share\\"},
      {"C:", "C:"},                               {"C:\\", "C:\\"},
  };
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST_F(Paths, RemoveIndexPassesOverMissingFiles) {
  std::string dir = world.Host("C:\\Users\\test\\AppData\\Local");
  // Only the log exists, so RemoveIndex must get past the missing main file to reach it.
  std::ofstream(dir + "/x.sqlite3-wal") << "w";
  EXPECT_FALSE(RemoveIndex("C:\\Users\\test\\AppData\\Local\\x.sqlite3"));
  EXPECT_FALSE(fs::exists(dir + "/x.sqlite3-wal"));
}

TEST_F(Paths, OpenIndexAtKeepsAWindowsIndexAndRebuildsAnother) {
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  std::string host = world.Host(Index());
  {
    auto x = OpenIndexAt(Index(), log, tables());
    ASSERT_TRUE(x) << x.error();
    // The row marks this file: the count of 1 after reopening shows that the index was kept, since
    // a remade one would have an empty table.
    ASSERT_FALSE((*x)->Update([](index::Tx& tx) { return base::ErrorOf(tx.Exec("INSERT INTO windows_ops VALUES (7)")); }));
    ASSERT_FALSE((*x)->Close());
  }
  EXPECT_TRUE(fs::exists(host));  // the Windows path reached the mapped Linux file
  {
    auto x = OpenIndexAt(Index(), log, tables());
    ASSERT_TRUE(x) << x.error();
    int64_t n = 0;
    ASSERT_FALSE((*x)->Update([&](index::Tx& tx) {
      auto r = tx.QueryRow("SELECT COUNT(*) FROM windows_ops");
      if (!r) return r.error();
      n = r->Int(0);
      return base::Error();
    }));
    EXPECT_EQ(n, 1);
    ASSERT_FALSE((*x)->Close());
  }
  EXPECT_TRUE(lines.empty());

  // Made under the index's default rule ("linux").
  fs::remove(host);
  // fs::remove returns false for a missing file instead of throwing, so it does not matter whether
  // Close left these behind.
  fs::remove(host + "-wal");
  fs::remove(host + "-shm");
  {
    // Opened directly, without the Windows rule, so that the next OpenIndexAt meets a mismatch.
    auto x = index::Open(host, {});
    ASSERT_TRUE(x) << x.error();
    ASSERT_FALSE((*x)->Close());
  }
  // The planted text is no valid log and must not be taken for damage: the single line expected
  // below is the one about the naming rule.
  std::ofstream(host + "-wal") << "stale";
  auto x = OpenIndexAt(Index(), log, tables());
  ASSERT_TRUE(x) << x.error();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Указатель создан с другим правилом имён: удаляю его и собираю заново");
  auto kids = (*x)->Children("");
  ASSERT_TRUE(kids);
  EXPECT_TRUE(kids->empty());
  EXPECT_FALSE((*x)->Close());
}

TEST_F(Paths, OpenIndexAtRegistersTheQueuesTables) {
  // The overload without an option brings in queue::Schema, and an empty log function is accepted.
  auto x = OpenIndexAt(Index(), {});
  ASSERT_TRUE(x) << x.error();
  int64_t n = -1;
  ASSERT_FALSE((*x)->Update([&](index::Tx& tx) {
    // In LIKE a bare "_" matches any character, so it is escaped to count only names that begin
    // with "windows_". A table added to the queue's schema under that prefix changes the expected
    // count.
    auto r = tx.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'windows\\_%' ESCAPE '\\'");
    if (!r) return r.error();
    n = r->Int(0);
    return base::Error();
  }));
  // windows_ops, _uploads, _converts, _stamps, _trashed, _trash_parts, _unsent, _disk_places, _readings
  EXPECT_EQ(n, 9);
  EXPECT_FALSE((*x)->Close());
}

TEST_F(Paths, OpenIndexAtRefusesANameWindowsCannotHold) {
  // Only the last name is bad, so the folder above can still be made and the refusal comes from
  // the file name itself.
  auto x = OpenIndexAt("C:\\Users\\test\\AppData\\Local\\Velkor\\in|dex.sqlite3", {}, tables());
  ASSERT_FALSE(x);
  EXPECT_TRUE(winapi::IsErrno(x.error(), 123)) << x.error();
}

}  // namespace
}  // namespace velkor::paths
