// The rule book's inputs thinned of what it settles to nothing: its answer
// stays what it was for the whole lists.
#include <gtest/gtest.h>

#include "windows/detect/internal.h"

namespace velkor::detect {
namespace {

using local::Known;
using local::Seen;

// A placeholder as found on disk. Its default size 10 and time 5 equal those of kn, so a pair with
// the same id and path counts as settled unless a case changes something. A folder's size is
// forced to 0 on both sides.
Seen ph(std::string rel, std::string id, bool folder = false, int64_t size = 10, int64_t wt = 5, bool inSync = true) {
  Seen s;
  s.Rel = std::move(rel);
  s.Exists = s.Placeholder = true;
  s.InSync = inSync;
  s.Folder = folder;
  s.ID = std::move(id);
  s.Size = folder ? 0 : size;
  s.WriteTime = wt;
  return s;
}

// An ordinary file or folder, without the placeholder mark or an id, so only its path can relate
// it to a known entry.
Seen plainAt(std::string rel, bool folder = false) {
  Seen s;
  s.Rel = std::move(rel);
  s.Exists = true;
  s.Folder = folder;
  s.Size = folder ? 0 : 3;
  return s;
}

Known kn(std::string id, std::string rel, bool folder = false, int64_t size = 10, int64_t wt = 5) {
  return Known{std::move(id), std::move(rel), folder, folder ? 0 : size, wt, false};
}

// The left counts pin how much the thinning may take. In the second case only d.txt matches its
// row in size, time and sync state, so four of five items stay. With the renamed folder all three
// stay, even b.txt, which sits where its row expects it.
TEST(DropSettled, RuleBookAnswersAsForTheWholeLists) {
  struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::vector<Known> known;
    size_t left;  // seen items the thinning leaves
  };
  std::vector<Case> cases = {
      {"all where expected",
       {ph("Папка", "d1", true), ph("Папка\\a.txt", "a1"), ph("b.txt", "b1")},
       {kn("d1", "Папка", true), kn("a1", "Папка\\a.txt"), kn("b1", "b.txt")},
       0},
      {"an edit, a time-only edit, a file not in sync and a new file beside settled ones",
       {ph("a.txt", "a1", false, 11), ph("b.txt", "b1", false, 10, 6), ph("c.txt", "c1", false, 10, 5, false),
        plainAt("новый.txt"), ph("d.txt", "d1")},
       {kn("a1", "a.txt"), kn("b1", "b.txt"), kn("c1", "c.txt"), kn("d1", "d.txt")},
       4},
      {"a folder renamed with its file",
       {ph("Новая", "d1", true), ph("Новая\\a.txt", "a1"), ph("b.txt", "b1")},
       {kn("d1", "Папка", true), kn("a1", "Папка\\a.txt"), kn("b1", "b.txt")},
       3},
      {"a folder moved away and a plain one of its name holding its file",
       {ph("Другая", "d1", true), plainAt("Папка", true), ph("Папка\\a.txt", "a1")},
       {kn("d1", "Папка", true), kn("a1", "Папка\\a.txt")},
       3},
      {"another entry expected at the same place",
       {ph("a.txt", "a1"), ph("b.txt", "b1")},
       {kn("a1", "a.txt"), kn("x1", "A.txt"), kn("b1", "b.txt")},
       1},
      {"the same placeholder twice",
       {ph("a.txt", "a1"), ph("копия.txt", "a1")},
       {kn("a1", "a.txt")},
       2},
      {"a renamed case",
       {ph("A.txt", "a1"), ph("b.txt", "b1")},
       {kn("a1", "a.txt"), kn("b1", "b.txt")},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = local::Settle(c.seen, c.known, {});
    // dropSettled changes both lists in place, so it works on copies and the case keeps its own.
    auto seen = c.seen;
    auto known = c.known;
    dropSettled(seen, known);
    EXPECT_EQ(seen.size(), c.left);
    EXPECT_EQ(local::Settle(seen, known, {}), want) << ::testing::PrintToString(want.size());
  }
}

// One service name marks the whole path, whether it is a folder in the middle or the last
// component, and letter case does not matter. Empty components from doubled, leading or trailing
// separators match nothing, so a path of separators alone is false.
TEST(ServicePath, AnyNameBetweenSeparatorsOfEitherKind) {
  struct Case {
    std::string rel;
    bool service;
  } cases[] = {
      {"a\\b\\c.txt", false},
      {"desktop.ini", true},
      {"a\\DESKTOP.INI", true},
      {"a/desktop.ini/b.txt", true},
      {"\\a\\~$doc.docx\\", true},
      {"/a//b/", false},
      {"a\\x.crdownload", true},
      {"", false},
      {"\\\\", false},
  };
  for (auto& c : cases) EXPECT_EQ(isServicePath(c.rel), c.service) << c.rel;
}

}  // namespace
}  // namespace velkor::detect
