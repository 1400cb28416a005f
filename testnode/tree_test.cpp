#include "testnode/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velkor::testnode {
namespace {

namespace fs = std::filesystem;

TEST(Tree, LoadsAFolder) {
  auto dir = fs::temp_directory_path() / ("velkor-tree-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Документы" / "пусто");
  std::ofstream(dir / "Документы" / "a.txt") << "abc";
  fs::create_symlink(dir / "Документы" / "a.txt", dir / "ссылка");
  auto t = Tree::LoadFolder(dir.string());
  ASSERT_TRUE(t) << t.error();
  auto items = (*t)->Items();
  ASSERT_EQ(items.size(), 3u);  // the link is left out
  std::map<std::string, Item> byName;
  for (auto& i : items) byName[i.name] = i;
  auto& docs = byName.at("Документы");
  EXPECT_TRUE(docs.IsFolder());
  EXPECT_FALSE(docs.parentId);
  auto& a = byName.at("a.txt");
  EXPECT_EQ(a.parentId, docs.id);
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(a.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a.source, (dir / "Документы" / "a.txt").string());
  EXPECT_EQ(byName.at("пусто").parentId, docs.id);
  EXPECT_FALSE(Tree::LoadFolder((dir / "нет").string()));
  fs::remove_all(dir);
}

TEST(Tree, PurgeLeavesTagsAndWatchersHearChanges) {
  Tree t;
  int calls = 0;
  auto w = t.Watch([&] { calls++; });
  auto f = t.AddFolder("f");
  auto x = t.AddFile("x", f, 1, "00");
  t.Purge(f);
  EXPECT_FALSE(t.Find(f));
  EXPECT_FALSE(t.Find(x));
  EXPECT_EQ(calls, 3);
  t.Unwatch(w);
  t.AddFolder("g");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(t.TagOf(f).size(), 22u);
  EXPECT_NE(t.TagOf(f), t.TagOf(x));
}

}  // namespace
}  // namespace velkor::testnode
