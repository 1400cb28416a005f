/*
 * Exercises Tree directly, with no node or HTTP request in between: reading a folder from disk,
 * what remains of purged items, and when Commit refuses a new file's name. The first test writes
 * real files under the temp directory and compares the loaded items with them. The other two work
 * in memory, changing the tree through AddFolder, AddFile, Put and Purge and then checking what it
 * reports. Every test, and every row of the name table, starts from its own Tree, so the order
 * they run in doesn't matter.
 */
#include "testnode/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace velkor::testnode {
namespace {

namespace fs = std::filesystem;

TEST(Tree, LoadsAFolder) {
  // The process id keeps parallel runs apart. The directory is cleared first because a failed
  // ASSERT returns before the cleanup at the end.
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
  // A folder that doesn't exist must give an error, not an empty tree.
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
  // One call each for AddFolder, AddFile and Purge: purging f takes x with it but is told once.
  EXPECT_EQ(calls, 3);
  t.Unwatch(w);
  t.AddFolder("g");
  EXPECT_EQ(calls, 3);
  // Both items are already purged here; a tag depends on the id and the tree's key, not on the
  // item still existing.
  EXPECT_EQ(t.TagOf(f).size(), 22u);
  EXPECT_NE(t.TagOf(f), t.TagOf(x));
}

// A new file's name is refused only while a live item of the same folder holds
// it, whatever renames, moves, trashings and purges came before.
TEST(Tree, NameTakenFollowsEveryChange) {
  struct Case {
    const char* what;
    std::function<void(Tree&, const std::string& f, const std::string& g, const std::string& x)> before;
    int status;
  };
  const std::vector<Case> cases = {
      {"held by a live file", [](Tree&, auto&, auto&, auto&) {}, 409},
      {"held in another folder only", [](Tree& t, auto&, auto& g, auto& x) {
         // Find returns a copy, so the edit reaches the tree only through Put, which replaces the
         // record with the same id.
         auto i = *t.Find(x);
         i.parentId = g;
         t.Put(i);
       }, 200},
      {"renamed away", [](Tree& t, auto&, auto&, auto& x) {
         auto i = *t.Find(x);
         i.name = "y";
         t.Put(i);
       }, 200},
      {"renamed away and back", [](Tree& t, auto&, auto&, auto& x) {
         auto i = *t.Find(x);
         i.name = "y";
         t.Put(i);
         i.name = "x";
         t.Put(i);
       }, 409},
      {"moved away and back", [](Tree& t, auto& f, auto& g, auto& x) {
         auto i = *t.Find(x);
         i.parentId = g;
         t.Put(i);
         i.parentId = f;
         t.Put(i);
       }, 409},
      {"trashed", [](Tree& t, auto&, auto&, auto& x) {
         auto i = *t.Find(x);
         // The item keeps its name and parent; the deletion time alone has to free the name.
         i.deletedAt = "2026-01-01T00:00:00Z";
         t.Put(i);
       }, 200},
      {"purged", [](Tree& t, auto&, auto&, auto& x) { t.Purge(x); }, 200},
      {"another item renamed to it", [](Tree& t, auto& f, auto&, auto& x) {
         t.Purge(x);
         auto z = t.AddFile("z", f, 1, "00");
         auto i = *t.Find(z);
         i.name = "x";
         t.Put(i);
       }, 409},
  };
  for (const auto& c : cases) {
    Tree t;
    auto f = t.AddFolder("f");
    auto g = t.AddFolder("g");
    auto x = t.AddFile("x", f, 1, "00");
    c.before(t, f, g, x);
    // With no target set, Commit takes this as a new file in f.
    auto a = t.Commit({.name = "x", .sha256 = "11", .parentId = f, .size = 1});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    // The top level is another folder: the name is free there throughout.
    EXPECT_EQ(t.Commit({.name = "x", .sha256 = "11", .size = 1}).status, 200) << c.what;
  }
}

}  // namespace
}  // namespace velkor::testnode
