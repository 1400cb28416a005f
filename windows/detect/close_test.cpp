/*
 * Fills a pass by hand, with no index, disk or running detector, and checks how far one left-out
 * key or id spreads through close(), then how paths are cleaned and folded into the keys a pass is
 * searched by.
 */
#include <gtest/gtest.h>

#include "windows/detect/detect.h"

namespace velkor::detect {
namespace {

// Folder stays unset even for folders, since close() judges nesting by keys alone.
Item file(std::string rel, std::string id = "") {
  Item it;
  it.Rel = std::move(rel);
  it.Exists = true;
  it.Placeholder = !id.empty();
  it.ID = std::move(id);
  return it;
}

TEST(PassClose, TiesSpreadByPlaceIdAndNotice) {
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::vector<std::pair<std::string, std::string>> cands;  // id, index path
    std::vector<local::Notice> notices;
    std::string leftKey, excludedID;
    std::set<std::string> wantKeys, wantIDs;
  };
  // Папкаб.txt stays in: its key begins with ПАПКА, but no backslash follows. In the last case x1
  // ties both its placeholders, its candidate's path and both ends of the notice.
  std::vector<Case> cases = {
      {"a child left does not leave its folder",
       {file("Папка"), file("Папка\\a.txt"), file("Папка\\b.txt")},
       {},
       {},
       "ПАПКА\\A.TXT",
       "",
       {"ПАПКА\\A.TXT"},
       {}},
      {"a folder left leaves everything under it",
       {file("Папка"), file("Папка\\a.txt", "a1"), file("Папкаб.txt")},
       {},
       {},
       "ПАПКА",
       "",
       {"ПАПКА", "ПАПКА\\A.TXT"},
       {"a1"}},
      {"an id left at one path leaves its other placeholders, its index path and its notices",
       {file("x.txt", "x1"), file("копия.txt", "x1"), file("старое.txt"), file("новое.txt"), file("прочее.txt")},
       {{"x1", "старое.txt"}},
       {local::Notice{"Rename", "x1", "старое.txt", "новое.txt", false}},
       "",
       "x1",
       {"X.TXT", "КОПИЯ.TXT", "СТАРОЕ.TXT", "НОВОЕ.TXT"},
       {"x1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detect::Pass p;
    for (auto& it : c.items) p.items[it.key()] = it;
    for (auto& [id, rel] : c.cands) {
      Detect::Cand cd;
      cd.p.Entry.ID = id;
      cd.rel = rel;
      p.cands[id] = cd;
    }
    p.notices = c.notices;
    if (!c.leftKey.empty()) p.leave(c.leftKey, Detect::Busy);
    if (!c.excludedID.empty()) p.exIDs.insert(c.excludedID);
    p.close();
    std::set<std::string> keys;
    for (auto& [k, r] : p.exKeys) keys.insert(k);
    EXPECT_EQ(keys, c.wantKeys);
    EXPECT_EQ(p.exIDs, c.wantIDs);
    // close() adds keys by emplace with Tied, so Busy survives; finish() picks the retry time by
    // this reason.
    if (!c.leftKey.empty()) EXPECT_EQ(p.exKeys[c.leftKey], Detect::Busy) << "the first reason stays";
  }
}

TEST(Paths, KeysAndCleaning) {
  EXPECT_EQ(CleanRel("/a/b\\"), "a\\b");
  // Slash direction, case or a trailing separator must not split one path into two keys.
  EXPECT_EQ(PathKey("a/b\\"), PathKey("A\\B"));
  // Separators alone clean to an empty path, which event() drops.
  EXPECT_EQ(CleanRel("\\\\"), "");
}

}  // namespace
}  // namespace velkor::detect
