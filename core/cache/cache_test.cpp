/*
 * Runs the cache on real files, in a fresh folder for each test. The fixture makes that folder
 * with its "partial" subfolder and removes it afterwards; the tests write a file at PartialPath,
 * call Commit and read the result back at Path. A returned error converts to true, so ASSERT_FALSE
 * around Commit means that it succeeded.
 */
#include "core/cache/cache.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/tempdir_test.h"

namespace velkor::cache {
namespace {

namespace fs = std::filesystem;

// Sixteen hex digits four times over, 64 in all; the first four give the folders 01 and 23.
const std::string kV = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("velkor-cache");
    ASSERT_FALSE(dir_.empty());
    // Commit makes folders for the content side only, and an ofstream makes none, so Write needs
    // this one beforehand.
    fs::create_directories(dir_ / "partial");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before Commit moves it. Binary mode keeps line ends as given.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // std::filesystem makes no links on Windows (libstdc++): the system's own call.
  static void MakeLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
    ASSERT_TRUE(CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        << GetLastError();
#else
    fs::create_symlink(target, link);
#endif
  }

  fs::path dir_;
};

TEST_F(CacheTest, PathsOfValidNamesOnly) {
  Cache c(dir_.string());
  EXPECT_EQ(c.Dir(), dir_.string());
  EXPECT_EQ(c.Path(kV), (dir_ / "01" / "23" / kV).string());
  EXPECT_EQ(c.PartialPath("f-17"), (dir_ / "partial" / "f-17").string());

  // Samples of the right length test the characters alone: "../" and 61 digits make 64, as do 63
  // letters and a NUL.
  for (std::string v : {std::string(), kV.substr(1), kV + "0", "0123456789ABCDEF" + kV.substr(16),
                        "g" + kV.substr(1), "../" + kV.substr(3), std::string(63, 'a') + '\0'}) {
    EXPECT_EQ(c.Path(v), "") << v;
    EXPECT_FALSE(ValidVersion(v)) << v;
  }
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                         std::string("..\\..\\x"), std::string("C:x"), std::string("f:stream"),
                         std::string("a\0b", 3)}) {
    EXPECT_EQ(c.PartialPath(id), "") << id;
    EXPECT_FALSE(ValidID(id)) << id;
  }
  // Only the exact names "." and ".." are refused, so three dots or a leading dot pass.
  for (std::string id : {"...", ".x", "файл 1", "#4f1c-9a"}) {
    EXPECT_TRUE(ValidID(id)) << id;
  }
}

TEST_F(CacheTest, CommitMovesThePartialIntoPlace) {
  Cache c(dir_.string());
  Write(c.PartialPath("f1"), "первое");
  ASSERT_FALSE(c.Commit("f1", kV));
  EXPECT_EQ(Read(c.Path(kV)), "первое");
  EXPECT_FALSE(fs::exists(c.PartialPath("f1")));
#ifndef _WIN32
  // Windows has no modes: the folder inherits the access of the user's profile.
  struct stat st {};
  // "01" is the upper of the two new folders, so this shows that a parent made on the way gets
  // 0700 too, not just the last folder.
  ASSERT_EQ(::stat((dir_ / "01").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

  // Another entry with the same content replaces the file.
  Write(c.PartialPath("f2"), "второе");
  ASSERT_FALSE(c.Commit("f2", kV));
  EXPECT_EQ(Read(c.Path(kV)), "второе");
}

TEST_F(CacheTest, CommitRefusesWhatIsNotAPartialFile) {
  Cache c(dir_.string());
  EXPECT_EQ(c.Commit("a/b", kV), ErrBadID);
  EXPECT_EQ(c.Commit("a/b", "ABC"), ErrBadID);  // the id is checked first
  Write(dir_ / "elsewhere", "x");
  // No partial file "f1" exists here, so this also shows that the version is checked before the
  // disk is looked at.
  EXPECT_EQ(c.Commit("f1", "ABC"), ErrBadVersion);

  EXPECT_TRUE(c.Commit("missing", kV));  // cannot be read
  fs::create_directory(c.PartialPath("folder"));
  EXPECT_EQ(c.Commit("folder", kV), ErrNotRegular);
  MakeLink(dir_ / "elsewhere", c.PartialPath("link"));
  if (!fs::exists(fs::symlink_status(c.PartialPath("link")))) {
    GTEST_SKIP() << "the system made no link (Wine's CreateSymbolicLinkW reports success and makes none)";
  }
  EXPECT_EQ(c.Commit("link", kV), ErrNotRegular);
  // None of the refused commits left anything at the content path.
  EXPECT_FALSE(fs::exists(c.Path(kV)));
}

}  // namespace
}  // namespace velkor::cache
