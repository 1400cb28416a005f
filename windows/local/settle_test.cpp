/*
 * Pins down Settle by comparing its whole answer, order included, with expected change lists.
 * Short builders make the disk readings, index entries, notices and expected changes, and one
 * table combines them into small named situations. Two tests walk that table: one passes the
 * inputs as written, the other shuffles the disk items and entries first and expects the same
 * answer. The remaining tests call the path helpers directly and run one large pass of new items.
 */
#include "windows/local/settle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velkor::local {

// gtest prints changes through this (found by argument lookup).
void PrintTo(const Change& c, std::ostream* os) {
  *os << "{" << c.Kind << " id=" << c.ID << " rel=" << c.Rel << " to=" << c.To << (c.TimeOnly ? " time-only" : "")
      << (c.Reason.empty() ? "" : " " + c.Reason) << "}";
}

namespace {

// Items on disk.
Seen ph(std::string rel, std::string id, int64_t size = 10, int64_t wt = 100, bool inSync = true) {
  // Size 10 and write time 100 match the defaults of file(), so ph("a.txt", "A") against file("A",
  // "a.txt") counts as unchanged. A case then varies just what it is about: size 11 gives an Edit,
  // write time 999 a time-only one. Steady stays false unless steady() wraps the item.
  return {.Rel = std::move(rel), .Exists = true, .Placeholder = true, .InSync = inSync, .ID = std::move(id),
          .Size = size, .WriteTime = wt};
}
Seen phDir(std::string rel, std::string id) {
  // Size and write time stay 0, the same as in dir(), so a folder pair differs in nothing but its
  // path.
  return {.Rel = std::move(rel), .Exists = true, .Placeholder = true, .InSync = true, .Folder = true,
          .ID = std::move(id)};
}
Seen plain(std::string rel, int64_t size = 5, int64_t wt = 200) {
  // No id and not a placeholder. Size 5 and write time 200 differ from the defaults of file(), so
  // a plain file standing where a live entry is expected comes out as a content Edit, not a
  // time-only one.
  return {.Rel = std::move(rel), .Exists = true, .Size = size, .WriteTime = wt};
}
Seen plainDir(std::string rel) { return {.Rel = std::move(rel), .Exists = true, .Folder = true}; }
// Exists stays false, which is itself a reading: none("a.txt") for a live entry gives a Delete,
// while leaving the path out of the disk list gives no change at all.
Seen none(std::string rel) { return {.Rel = std::move(rel)}; }
// Wraps another builder's result. The flag can decide a case: with a plain a.txt on disk and entry
// A found at b.txt, a steady b.txt settles as a Rename plus a NewFile, and an unsteady one is held
// as rename-beside-new unless a notice names the target.
Seen steady(Seen s) {
  s.Steady = true;
  return s;
}

// Entries in the index.
Known file(std::string id, std::string rel, int64_t size = 10, int64_t wt = 100) {
  // A case passes write time 0 explicitly to mean that none is known; a placeholder in sync with
  // time 999 is then no edit.
  return {.ID = std::move(id), .Rel = std::move(rel), .Size = size, .WriteTime = wt};
}
Known dir(std::string id, std::string rel) { return {.ID = std::move(id), .Rel = std::move(rel), .Folder = true}; }
Known trash(std::string id, std::string rel) {
  // Folder stays false, so this is a trashed file; a plain folder found at its path is expected as
  // NewFolder, not Restored.
  return {.ID = std::move(id), .Rel = std::move(rel), .Trashed = true};
}

Notice del(std::string id, std::string from, bool folder = false) {
  return {std::string(kNoticeDelete), std::move(id), std::move(from), "", folder};
}
// The target may lie outside the sync root: "..\\a.txt" and "D:\\a.txt" are both expected to end
// as a Delete of the entry at its old path.
Notice ren(std::string id, std::string from, std::string to, bool folder = false) {
  return {std::string(kNoticeRename), std::move(id), std::move(from), std::move(to), folder};
}

// Fields that a kind does not use stay empty or false here, and Change compares every field, so a
// case also fails when Settle fills in one that should be blank.
Change mk(std::string_view kind, std::string id, std::string rel, std::string to = "", bool timeOnly = false,
          std::string_view reason = "") {
  return {std::string(kind), std::move(id), std::move(rel), std::move(to), timeOnly, std::string(reason)};
}
// The from path is where the entry stands once the earlier changes are done. In the nested case A
// goes from a to P first, so B is expected to start at P\b, not at a\b.
Change Rename(std::string id, std::string from, std::string to) { return mk(kRename, id, from, to); }
// A new parent folder makes it a Move even when the name changes too, as from a.txt to d\n.txt.
Change Move(std::string id, std::string from, std::string to) { return mk(kMove, id, from, to); }
Change Edit(std::string id, std::string rel) { return mk(kEdit, id, rel); }
Change TimeEdit(std::string id, std::string rel) { return mk(kEdit, id, rel, "", true); }
Change Delete(std::string id, std::string rel) { return mk(kDelete, id, rel); }
// The id comes last because a plain new item has none. An unclaimed placeholder keeps its own: the
// copy of an unedited A is expected as NewFile("a - Copy.txt", "A").
Change NewFile(std::string rel, std::string id = "") { return mk(kNewFile, id, rel); }
Change NewFolder(std::string rel, std::string id = "") { return mk(kNewFolder, id, rel); }
// The path is the spelling on disk, not the trashed entry's: T1 was trashed as OLD.txt and is
// expected back as old.txt.
Change Restored(std::string id, std::string rel) { return mk(kRestored, id, rel); }
Change Skip(std::string rel, std::string id = "") { return mk(kSkip, id, rel); }
// For a held rename, rel is the entry's expected place and to is the new one. For copy-of-edited,
// rel is the copy's path on disk and to is empty.
Change Hold(std::string id, std::string rel, std::string to, std::string_view reason) {
  return mk(kHold, id, rel, to, false, reason);
}


// An empty want means that nothing is returned, not even a Skip; what names the case in a failure
// message.
struct Scenario {
  std::string what;
  std::vector<Seen> disk;
  std::vector<Known> index;
  std::vector<Notice> allowed;
  std::vector<Change> want;
};

const std::vector<Scenario>& scenarios() {
  // Built on the first call and shared by the tests through a const reference, so a test that
  // reorders the lists has to copy them first.
  static const std::vector<Scenario> all = {
      {"nothing changed", {ph("a.txt", "A"), phDir("d", "D"), ph("d\\b.txt", "B")},
       {file("A", "a.txt"), dir("D", "d"), file("B", "d\\b.txt")}, {}, {}},
      {"case-only rename", {ph("A.txt", "A")}, {file("A", "a.txt")}, {}, {Rename("A", "a.txt", "A.txt")}},
      {"paths are trimmed of backslashes", {ph("\\A.txt\\", "A"), none("\\")}, {file("A", "\\a.txt")}, {},
       {Rename("A", "a.txt", "A.txt")}},
      {"plain beats placeholder under one key", {plain("Doc.txt"), ph("doc.txt", "X")}, {}, {},
       {NewFile("Doc.txt")}},
      {"two plain spellings: the smaller path", {plain("doc.txt"), plain("Doc.txt")}, {}, {},
       {NewFile("Doc.txt")}},
      {"two plain spellings: the rename target's", {plain("doc.txt"), plain("Doc.txt")}, {},
       {ren("Z", "z.txt", "doc.txt")}, {NewFile("doc.txt")}},
      {"existing beats empty under one key", {none("a.txt"), plain("A.txt")}, {}, {}, {NewFile("A.txt")}},
      {"readings out of key order, three under one key", {plain("b.txt"), plain("a.TXT"), none("a.txt"), plain("A.txt")},
       {}, {}, {NewFile("A.txt"), NewFile("b.txt")}},
      {"in sync, other write time", {ph("a.txt", "A", 10, 999)}, {file("A", "a.txt", 10, 100)}, {},
       {TimeEdit("A", "a.txt")}},
      {"in sync, no write time known", {ph("a.txt", "A", 10, 999)}, {file("A", "a.txt", 10, 0)}, {}, {}},
      {"in sync, other size", {ph("a.txt", "A", 11, 100)}, {file("A", "a.txt", 10, 100)}, {},
       {Edit("A", "a.txt")}},
      {"not in sync", {ph("a.txt", "A", 10, 100, false)}, {file("A", "a.txt", 10, 100)}, {},
       {Edit("A", "a.txt")}},
      {"placeholder replaced by a plain file", {plain("a.txt")}, {file("A", "a.txt")}, {}, {Edit("A", "a.txt")}},
      {"renamed, new file at the old path, notice names the target", {plain("a.txt"), ph("b.txt", "A")},
       {file("A", "a.txt")}, {ren("A", "a.txt", "b.txt")},
       {Rename("A", "a.txt", "b.txt"), NewFile("a.txt")}},
      {"renamed, new file at the old path, steady target", {plain("a.txt"), steady(ph("b.txt", "A", 10, 300))},
       {file("A", "a.txt")}, {},
       {Rename("A", "a.txt", "b.txt"), NewFile("a.txt"), TimeEdit("A", "b.txt")}},
      {"renamed beside a new file, nothing tells", {plain("a.txt"), ph("b.txt", "A")}, {file("A", "a.txt")}, {},
       {Hold("A", "a.txt", "b.txt", kRenameBesideNew)}},
      {"renamed with a new file in the folder", {none("a.txt"), ph("b.txt", "A"), plain("c.dat")},
       {file("A", "a.txt")}, {}, {Hold("A", "a.txt", "b.txt", kRenameWithNewFile)}},
      {"renamed with a new file, steady target", {none("a.txt"), steady(ph("b.txt", "A")), plain("c.dat")},
       {file("A", "a.txt")}, {}, {Rename("A", "a.txt", "b.txt"), NewFile("c.dat")}},
      {"moved to another folder with a new file there", {none("a.txt"), ph("d\\a.txt", "A"), plain("d\\c.dat"),
                                                         phDir("d", "D")},
       {file("A", "a.txt"), dir("D", "d")}, {}, {Move("A", "a.txt", "d\\a.txt"), NewFile("d\\c.dat")}},
      {"folder renamed, children follow", {phDir("Y", "F"), ph("Y\\f.txt", "G"), none("X")},
       {dir("F", "X"), file("G", "X\\f.txt")}, {}, {Rename("F", "X", "Y")}},
      {"folder moved, a child renamed too",
       {phDir("docs", "D"), phDir("arch", "R"), phDir("arch\\X", "F"), ph("arch\\X\\g.txt", "G")},
       {dir("D", "docs"), dir("R", "arch"), dir("F", "docs\\X"), file("G", "docs\\X\\f.txt")}, {},
       {Move("F", "docs\\X", "arch\\X"), Rename("G", "arch\\X\\f.txt", "arch\\X\\g.txt")}},
      {"nested folder moves", {phDir("P", "A"), phDir("P\\Q", "B"), ph("P\\Q\\f.txt", "C")},
       {dir("A", "a"), dir("B", "a\\b"), file("C", "a\\b\\f.txt")}, {},
       {Rename("A", "a", "P"), Rename("B", "P\\b", "P\\Q")}},
      {"folder deleted with contents read", {none("X"), none("X\\a.txt"), none("X\\s")},
       {dir("F", "X"), file("A", "X\\a.txt"), dir("S", "X\\s")}, {}, {Delete("F", "X")}},
      {"folder deleted, its contents not read", {none("X")}, {dir("F", "X"), file("A", "X\\a.txt")},
       {del("F", "X", true)}, {Delete("F", "X")}},
      {"a file moved out of a deleted folder goes first", {none("X"), ph("b.txt", "B")},
       {dir("F", "X"), file("B", "X\\b.txt"), file("A", "X\\a.txt")}, {del("F", "X", true)},
       {Move("B", "X\\b.txt", "b.txt"), Delete("F", "X")}},
      {"read and found empty", {none("a.txt")}, {file("A", "a.txt")}, {}, {Delete("A", "a.txt")}},
      {"not read", {}, {file("A", "a.txt")}, {}, {}},
      {"deleted in Explorer, not read", {}, {file("A", "a.txt")}, {del("A", "a.txt")}, {Delete("A", "a.txt")}},
      {"renamed out of the sync root", {}, {file("A", "a.txt")}, {ren("A", "a.txt", "..\\a.txt")},
       {Delete("A", "a.txt")}},
      {"renamed to a drive path", {none("a.txt")}, {file("A", "a.txt")}, {ren("A", "a.txt", "D:\\a.txt")},
       {Delete("A", "a.txt")}},
      {"renamed where the pass saw nothing", {none("a.txt")}, {file("A", "a.txt")},
       {ren("A", "a.txt", "n.txt")}, {Rename("A", "a.txt", "n.txt")}},
      {"moved where the pass saw nothing", {}, {file("A", "a.txt")}, {ren("A", "a.txt", "d\\n.txt")},
       {Move("A", "a.txt", "d\\n.txt")}},
      {"a later notice replaces an earlier one", {}, {file("A", "a.txt")},
       {ren("A", "a.txt", "n.txt"), del("A", "n.txt")}, {Delete("A", "a.txt")}},
      {"renamed to a service name", {none("a.txt")}, {file("A", "a.txt")}, {ren("A", "a.txt", "~$a.txt")},
       {Hold("A", "a.txt", "~$a.txt", kServiceName)}},
      {"placeholder found under a service name", {none("a.txt"), ph("a.txt.qz-0a1b2c3d", "A")},
       {file("A", "a.txt")}, {}, {Hold("A", "a.txt", "a.txt.qz-0a1b2c3d", kServiceName)}},
      {"service items and empty paths are skipped", {plain("desktop.ini"), ph("d\\Thumbs.db", "T"), none("x")},
       {}, {}, {Skip("desktop.ini"), Skip("x"), Skip("d\\Thumbs.db", "T")}},
      {"a folder placeholder became a plain folder", {plainDir("d"), ph("d\\a.txt", "A")},
       {dir("D", "d"), file("A", "d\\a.txt")}, {}, {}},
      {"restored: the smaller trashed id", {plain("old.txt")}, {trash("T2", "old.txt"), trash("T1", "OLD.txt")},
       {}, {Restored("T1", "old.txt")}},
      {"a plain folder where a trashed entry was is new", {plainDir("old")}, {trash("T1", "old")}, {},
       {NewFolder("old")}},
      {"copy of an edited placeholder", {ph("a.txt", "A", 10, 100, false), ph("a - Copy.txt", "A")},
       {file("A", "a.txt")}, {}, {Edit("A", "a.txt"), Hold("A", "a - Copy.txt", "", kCopyOfEdited)}},
      {"copy of an unedited placeholder", {ph("a.txt", "A"), ph("a - Copy.txt", "A")}, {file("A", "a.txt")}, {},
       {NewFile("a - Copy.txt", "A")}},
      {"an unclaimed folder placeholder", {phDir("n", "N")}, {}, {}, {NewFolder("n", "N")}},
      {"new folder before what it holds", {plain("N\\f.txt"), plainDir("N"), plainDir("N\\M"), plain("N\\M\\g")},
       {}, {}, {NewFolder("N"), NewFolder("N\\M"), NewFile("N\\f.txt"), NewFile("N\\M\\g")}},
      {"two renames swapping names", {ph("a.txt", "B"), ph("b.txt", "A")}, {file("A", "a.txt"), file("B", "b.txt")},
       {}, {Rename("B", "b.txt", "a.txt"), Rename("A", "a.txt", "b.txt")}},
      {"a move into a new folder waits for it", {none("a.txt"), plainDir("n"), ph("n\\a.txt", "A")},
       {file("A", "a.txt")}, {}, {NewFolder("n"), Move("A", "a.txt", "n\\a.txt")}},
      {"edits come after creations, deletes after edits",
       {none("z.txt"), ph("b.txt", "B", 11), plain("c.txt")}, {file("Z", "z.txt"), file("B", "b.txt")}, {},
       {NewFile("c.txt"), Edit("B", "b.txt"), Delete("Z", "z.txt")}},
  };
  return all;
}

TEST(Settle, Scenarios) {
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const auto& s : scenarios()) EXPECT_EQ(Settle(s.disk, s.index, s.allowed), s.want) << s.what;
}

// The answer never depends on the order in which disk items and entries come.
TEST(Settle, InputOrderDoesNotMatter) {
  // The fixed seed repeats the same shuffles on each run with a given standard library, so a
  // failing shuffle number can be reproduced.
  std::mt19937 rng(7);
  for (const auto& s : scenarios()) {
    auto disk = s.disk;
    auto index = s.index;
    for (int i = 0; i < 20; i++) {
      std::shuffle(disk.begin(), disk.end(), rng);
      std::shuffle(index.begin(), index.end(), rng);
      // The notices keep their order because it carries meaning: a rename of A to n.txt followed
      // by its delete gives a Delete, and the reverse order would leave the rename as the last
      // word.
      ASSERT_EQ(Settle(disk, index, s.allowed), s.want) << s.what << " (shuffle " << i << ")";
    }
  }
}

TEST(Settle, Helpers) {
  for (std::string_view p : {"", "\\a", "/a", "C:\\a", "a:b", "..", "..\\a"}) EXPECT_TRUE(outside(p)) << p;
  // Two leading dots count only as a whole first name, so "..a" is an ordinary name. A later ".."
  // is not resolved, so "a\\.." is not reported as outside either.
  for (std::string_view p : {"a", "a\\b", "..a", "a\\..", "...\\x"}) EXPECT_FALSE(outside(p)) << p;
  EXPECT_EQ(parentKey("a.txt"), "");
  // The key is folded to upper case, so spellings that differ only in case share one parent.
  EXPECT_EQ(parentKey("Docs\\a.txt"), "DOCS");
  EXPECT_EQ(parentKey("Docs\\Sub\\a.txt"), "DOCS\\SUB");
  // Depth outranks the alphabet: "z" has no backslash and "a\\b" has one, so "z" comes first.
  EXPECT_TRUE(lessPath("z", "", "a\\b", ""));
  // Keys are compared before spellings: A precedes B, although by raw character codes "a" would
  // follow "B".
  EXPECT_TRUE(lessPath("a", "", "B", ""));
  // Both keys are equal here, so the spelling decides, and upper case has the lower code.
  EXPECT_TRUE(lessPath("A", "", "a", ""));
  EXPECT_TRUE(lessPath("a", "1", "a", "2"));
  // Swapping the ids flips the answer, so entries with the same path still have a fixed order.
  EXPECT_FALSE(lessPath("a", "2", "a", "1"));
}

// A large pass of new folders and files: every folder comes before the files.
TEST(Settle, ManyNewItems) {
  std::vector<Seen> disk;
  for (int d = 0; d < 50; d++) {
    disk.push_back(plainDir("d" + std::to_string(d)));
    // Each folder is followed at once by its own 200 files, so the input, 50 times 201 or 10050
    // items, is not already in the expected order.
    for (int f = 0; f < 200; f++) disk.push_back(plain("d" + std::to_string(d) + "\\f" + std::to_string(f)));
  }
  auto got = Settle(disk, {}, {});
  // ASSERT, because the loop below indexes got and must not run on a shorter list.
  ASSERT_EQ(got.size(), disk.size());
  // The input holds exactly 50 folders, so 50 leading NewFolder changes mean that no file is
  // queued ahead of a folder, not even a file whose own folder is already done.
  for (size_t i = 0; i < 50; i++) EXPECT_EQ(got[i].Kind, kNewFolder);
}

}  // namespace
}  // namespace velkor::local
