/*
 * Checks how a change-feed page or a trash listing alters the index, on a real SQLite file that
 * the fixture creates. The table tests hand their cases to run, which builds a fresh store for
 * each, fills it, applies one page and compares the whole layout and every list of the result; the
 * remaining tests apply several pages to one store, or look at errors, walk steps and file writes.
 * A layout line gives a row's id, its path, its content state and whether it is held, and the
 * lines are sorted by id. An expected path therefore covers parent links, local names and clash
 * numbers at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/index/fixture_test.h"

namespace velkor::index {
namespace {

using namespace storetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One scenario: the index before (listing pages accepted, then local touches:
// holds, local rows, content), one change page, the whole index after it and
// what the result reports.
struct ApplyCase {
  // Shown as the trace of a failing case, so it should tell the rule being checked.
  std::string name;
  std::vector<api::Entry> before;
  // Runs after before is accepted and may be empty. It makes states that accepting entries cannot,
  // such as held rows or rows moved directly under #trash.
  std::function<void(StoreFixture&)> touch;
  api::ChangesPage page;
  // A question mark in a path stands before a parent id that has no row.
  std::vector<std::string> after;
  // The order is that of storing, which follows the entries' at values and not their order in the
  // page.
  std::vector<std::string> updated;  // ids in order
  std::vector<std::string> deleted;  // in any order: a subtree has no fixed order
  // Sorted ids of the rows that existed before the page and were stored or removed by it; a row
  // the page creates is not among them.
  std::vector<std::string> beforeIDs;
};

class ApplyTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The key has to be set before rows are stored, because a row gets its tag at that point and a
    // gone tag finds its row only through it.
    ASSERT_FALSE(x_->SetTagKey(std::string(kTagKey)));
  }
  void run(const std::vector<ApplyCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The framework has already called SetUp once for the whole test, and calls TearDown once
      // after it. Closing and reopening here gives each case an empty store and keeps those calls
      // paired.
      TearDown();
      SetUp();
      if (!c.before.empty()) accept(c.before);
      if (c.touch) c.touch(*this);
      ChangesResult r = apply(c.page);
      EXPECT_EQ(layout(), c.after);
      EXPECT_EQ(ids(r.Updated), c.updated);
      // Copies are sorted, so the result itself stays as Apply returned it.
      auto deleted = r.Deleted, want = c.deleted;
      std::sort(deleted.begin(), deleted.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(deleted, want);
      EXPECT_EQ(keys(r.Before), c.beforeIDs);
      EXPECT_FALSE(r.FirstWalk);
      EXPECT_TRUE(r.Superseded.empty());
    }
  }
};

// Names clash without regard to letter case, in Cyrillic as well. The row that already has the
// name keeps it and the newcomer gets a number, before the extension for a file: REPORT.txt beside
// Report.txt becomes REPORT (2).txt, and the folder DOCS beside docs becomes DOCS (2).
TEST_F(ApplyTest, NameClashes) {
  // In the second case the page names "late" first, but at(10) is stored before at(20), so "early"
  // takes ПЛАН.TXT and "late" becomes План (2).txt. In the last case the held row's server name is
  // a.txt, yet it is its local name Новое.txt that counts as taken.
  run({
      {"a new file and a new folder clash in letter case with known rows",
       {E("f1", "Report.txt"), Folder("d1", "docs")},
       {},
       Page({E("f2", "REPORT.txt"), Folder("d2", "DOCS")}),
       {"d1: docs [cloud]", "d2: DOCS (2) [cloud]", "f1: Report.txt [cloud]", "f2: REPORT (2).txt [cloud]"},
       {"d2", "f2"},
       {},
       {}},
      {"two new entries of one page: the earlier keeps the name",
       {},
       {},
       Page({E("late", "План.txt").at(20), E("early", "ПЛАН.TXT").at(10)}),
       {"early: ПЛАН.TXT [cloud]", "late: План (2).txt [cloud]"},
       {"early", "late"},
       {},
       {}},
      {"a rename onto a name in use by another row in another case",
       {E("a", "a.txt").at(1), E("b", "b.txt").at(2)},
       {},
       Page({E("b", "A.TXT").at(2)}),
       {"a: a.txt [cloud]", "b: A (2).TXT [cloud]"},
       {"b"},
       {},
       {"b"}},
      {"a held row's local name is kept and a server row yields to it",
       {E("a", "a.txt")},
       [](StoreFixture& f) { f.hold("a", "", "Новое.txt"); },
       Page({E("n", "НОВОЕ.txt")}),
       {"a: Новое.txt [cloud] held", "n: НОВОЕ (2).txt [cloud]"},
       {"n"},
       {},
       {}},
  });
}

// The first two cases swap the at values to store the two folders in either order. When "a" is
// stored first it goes under "b" while "b" still lies under "a", so for a moment the two form a
// ring; storing "b" at the top opens it. The file "c" is not reported, because only its ancestors
// moved and its own row is unchanged.
TEST_F(ApplyTest, Moves) {
  // For a received root liveParent returns the top level and ignores the parent "d", and the local
  // name gains the owner. For the held row the page replaces the stored server entry but neither
  // place nor local name, so it is reported as updated while its path stays one/mine.txt.
  run({
      {"a folder moved under its own former child, the folder stored first",
       {Folder("a", "A").at(1), Folder("b", "B", "a").at(2), E("c", "c.txt", "b").at(3)},
       {},
       Page({Folder("b", "B").at(2), Folder("a", "A", "b").at(1)}),
       {"a: B/A [cloud]", "b: B [cloud]", "c: B/c.txt [cloud]"},
       {"a", "b"},
       {},
       {"a", "b"}},
      {"a folder moved under its own former child, the former child stored first",
       {Folder("a", "A").at(2), Folder("b", "B", "a").at(1), E("c", "c.txt", "b").at(3)},
       {},
       Page({Folder("a", "A", "b").at(2), Folder("b", "B").at(1)}),
       {"a: B/A [cloud]", "b: B [cloud]", "c: B/c.txt [cloud]"},
       {"b", "a"},
       {},
       {"a", "b"}},
      {"a folder moved under its former child which holds a row of the same name",
       {Folder("a", "Same").at(1), Folder("b", "B", "a").at(2), Folder("s", "same", "b").at(3)},
       {},
       Page({Folder("a", "Same", "b").at(1), Folder("b", "B").at(2)}),
       {"a: B/Same (2) [cloud]", "b: B [cloud]", "s: B/same [cloud]"},
       {"a", "b"},
       {},
       {"a", "b"}},
      {"a received root goes to the top whatever its parent says",
       {Folder("d", "d")},
       {},
       Page({Folder("r", "Общая", "d").sharedBy("owner1")}),
       {"d: d [cloud]", "r: Общая (от owner1) [cloud]"},
       {"r"},
       {},
       {}},
      {"a changed entry under a parent without a row is stored there all the same",
       {},
       {},
       Page({E("f", "f.txt", "nowhere")}),
       {"f: ?nowhere/f.txt [cloud]"},
       {"f"},
       {},
       {}},
      {"a held row keeps its place while the server moves and renames it",
       {Folder("d1", "one"), Folder("d2", "two"), E("f", "a.txt", "d1")},
       [](StoreFixture& f) { f.hold("f", "d1", "mine.txt"); },
       Page({E("f", "server.txt", "d2")}),
       {"d1: one [cloud]", "d2: two [cloud]", "f: one/mine.txt [cloud] held"},
       {"f"},
       {},
       {"f"}},
  });
}

// trashParent puts a trashed entry under its server parent only if that parent is a trashed
// folder, either in this page or already in the index. With a live parent, an unknown one or none
// it goes directly under #trash.
TEST_F(ApplyTest, Trash) {
  // In the third case "f" lies under #trash although its entry names "d" as parent. Once "d" is
  // trashed, kTrashedChildren finds "f" by that entry and putLast reports it at the end, after
  // "h". The live child "g" follows its folder through the parent link alone and is not reported.
  // In the fourth case the held row goes along in the same way, keeping the place and name the
  // user chose.
  run({
      {"a trashed folder and its trashed child in one page: the child stays under the folder",
       {Folder("d", "d"), E("f", "f.txt", "d"), E("g", "g.txt")},
       {},
       Page({Folder("d", "d").trashed(), E("f", "f.txt", "d").trashed(), E("g", "g.txt").trashed()}),
       {"d: #trash/d [cloud]", "f: #trash/d/f.txt [cloud]", "g: #trash/g.txt [cloud]"},
       {"d", "f", "g"},
       {},
       {"d", "f", "g"}},
      {"a trashed file whose folder is live, or has no row, goes to #trash",
       {Folder("d", "d"), E("f", "f.txt", "d")},
       {},
       Page({E("f", "f.txt", "d").trashed(), E("g", "g.txt", "unknown").trashed()}),
       {"d: d [cloud]", "f: #trash/f.txt [cloud]", "g: #trash/g.txt [cloud]"},
       {"f", "g"},
       {},
       {"f"}},
      {"children trashed earlier on their own follow their folder into the trash, last",
       {Folder("d", "d").at(1), E("f", "f.txt", "d").at(2).trashed(), E("g", "g.txt", "d").at(3),
        E("h", "h.txt").at(4)},
       [](StoreFixture& f) { f.exec("UPDATE items SET parent = '#trash' WHERE id = 'f'"); },
       Page({Folder("d", "d").at(1).trashed(), E("h", "h.txt").at(4)}),
       {"d: #trash/d [cloud]", "f: #trash/d/f.txt [cloud]", "g: #trash/d/g.txt [cloud]",
        "h: h.txt [cloud]"},
       {"d", "h", "f"},
       {},
       {"d", "f", "h"}},
      {"a trashed folder keeps a held descendant where the user put it",
       {Folder("d", "d"), Folder("s", "s", "d"), E("h", "h.txt", "s"), E("x", "x.txt", "s")},
       [](StoreFixture& f) { f.hold("h", "d", "moved.txt"); },
       Page({Folder("d", "d").trashed()}),
       {"d: #trash/d [cloud]", "h: #trash/d/moved.txt [cloud] held", "s: #trash/d/s [cloud]",
        "x: #trash/d/s/x.txt [cloud]"},
       {"d"},
       {},
       {"d"}},
      {"an entry restored from the trash leaves it for its live place",
       {Folder("d", "d"), E("f", "f.txt", "d").trashed(), E("g", "g.txt", "d").trashed()},
       [](StoreFixture& f) {
         // Places the row as an entry trashed on its own while its folder stayed live.
         f.exec("UPDATE items SET parent = '#trash' WHERE id = 'f'");
         // The number given in the trash must not survive the restore: at the top the name g.txt
         // is free, so the row gets it back.
         f.exec("UPDATE items SET parent = '#trash', local_name = 'g (2).txt' WHERE id = 'g'");
       },
       Page({E("f", "f.txt", "d"), E("g", "g.txt")}),
       {"d: d [cloud]", "f: d/f.txt [cloud]", "g: g.txt [cloud]"},
       {"f", "g"},
       {},
       {"f", "g"}},
  });
}

// removeGone has two ways. Without a held row below the gone folders, all their subtrees are
// removed together; with one, the tags are worked off in turn, since a row rescued from one folder
// can land in another that goes next. An id may be reached twice, as in the cases with "s" inside
// "d", but is reported once. An entry that is gone and changed in the same page ends in Updated
// and is struck from Deleted, and its local content does not come back.
TEST_F(ApplyTest, GoneTags) {
  // With "h" held in "d" and its server place in "e", the tags d, e first rescue "h" into "e";
  // removing "e" then takes it along, and removeDoomed strikes it from Updated again. With e, d
  // the place "e" no longer exists when "h" is looked at, so it is not rescued at all. Both orders
  // end with d, e and h deleted. A held row whose own tag is gone counts as a root, and roots are
  // never rescued.
  run({
      {"an empty page changes nothing",
       {E("f", "f.txt")},
       {},
       Page({}),
       {"f: f.txt [cloud]"},
       {},
       {},
       {}},
      {"a tag that matches no row changes nothing",
       {E("f", "f.txt")},
       {},
       Page({}, {"unknown"}),
       {"f: f.txt [cloud]"},
       {},
       {},
       {}},
      {"a row stored before the tag key was known is not found by its tag",
       {},
       [](StoreFixture& f) {
         // The row is written without a tag, so the lookup by tag passes over it and the page
         // changes nothing.
         f.exec("INSERT INTO items (id, parent, local_name, name_key, name, access, seen, entry) "
                "VALUES ('old', '', 'old.txt', 'OLD.TXT', 'old.txt', '', 0, ?)",
                {api::EncodeEntry(E("old", "old.txt"))});
       },
       Page({}, {"old"}),
       {"old: old.txt [cloud]"},
       {},
       {},
       {}},
      {"a gone folder goes with its subtree, its earlier trashed children and their subtrees",
       {Folder("d", "d"), Folder("s", "s", "d"), E("f", "f.txt", "s"), Folder("t", "t", "d").trashed(),
        E("u", "u.txt", "t"), E("keep", "keep.txt")},
       [](StoreFixture& f) {
         // "t" is no longer below "d" by parent link, so kSubtreeIDs has to find it through the
         // parentId in its entry; "u" then follows as an ordinary child of "t".
         f.exec("UPDATE items SET parent = '#trash' WHERE id = 't'");
         // The queries for held rows skip ids that begin with #new:, so a local row is not rescued
         // by itself and goes with its folder.
         f.putLocal("#new:local", "s", "draft.txt");
       },
       Page({}, {"d"}),
       {"keep: keep.txt [cloud]"},
       {},
       {"d", "s", "t", "f", "u", "#new:local"},
       {"#new:local", "d", "f", "s", "t", "u"}},
      {"an entry that leaves and comes back in the same page is updated, not deleted",
       {Folder("d", "d").at(1), E("f", "f.txt", "d").at(2)},
       [](StoreFixture& f) { ASSERT_FALSE(f.x_->SetContent("f", "local", "")); },
       Page({E("f", "back.txt", "d").at(2).sha('b')}, {"f"}),
       {"d: d [cloud]", "f: d/back.txt [cloud]"},
       {"f"},
       {},
       {"f"}},
      {"a gone folder releases a held row that only lies inside it locally",
       {Folder("d", "d"), Folder("e", "e"), E("h", "h.txt", "e"), E("x", "x.txt", "d")},
       [](StoreFixture& f) {
         // The server has "h" in "e", which stays. The rescue puts it back there under its server
         // name and clears the held mark, so моё.txt is lost.
         f.hold("h", "d", "моё.txt");
         // A row below the rescued one leaves the doomed set with it. It keeps its parent, name
         // and held mark, and is not reported, since its own row was not written.
         f.putLocal("#new:n", "h", "под.txt");
       },
       Page({}, {"d"}),
       {"#new:n: e/h.txt/под.txt [cloud] held", "e: e [cloud]", "h: e/h.txt [cloud]"},
       {"h"},
       {"d", "x"},
       {"d", "h", "x"}},
      {"a held row named by a gone tag is deleted, never rescued",
       {Folder("e", "e"), E("h", "h.txt", "e")},
       [](StoreFixture& f) { f.hold("h", "", "moved.txt"); },
       Page({}, {"h"}),
       {"e: e [cloud]"},
       {},
       {"h"},
       {"h"}},
      {"a held row whose server place is gone too is deleted",
       {Folder("d", "d"), Folder("s", "s", "d"), E("h", "h.txt", "s")},
       [](StoreFixture& f) { f.hold("h", "d", "h.txt"); },
       Page({}, {"d"}),
       {},
       {},
       {"d", "h", "s"},
       {"d", "h", "s"}},
      {"two held rows, the second returning into the first: both rescued in either order",
       {Folder("d", "d"), Folder("a", "a"), Folder("z", "z", "a")},
       [](StoreFixture& f) {
         // "a" (server place: top) and "z" (server place: "a") both lie inside "d" locally.
         f.hold("z", "d", "z");
         // Held rows are examined by id, whatever the order of these calls. "a" returns to the top
         // first, so when "z" is looked at in the same pass its place "a" is no longer doomed.
         f.hold("a", "d", "a");
       },
       Page({}, {"d"}),
       {"a: a [cloud]", "z: a/z [cloud]"},
       {"a", "z"},
       {"d"},
       {"a", "d", "z"}},
      {"two held rows, the one examined first returning into the other",
       {Folder("d", "d"), Folder("y", "y"), Folder("b", "b", "y")},
       [](StoreFixture& f) {
         // Here one pass is not enough: "b" comes first and is skipped because "y" is still
         // doomed, then "y" is rescued, and the second pass rescues "b". Rows are stored in the
         // order of rescue, y before b, so the parent is in place before its child.
         f.hold("b", "d", "b");
         f.hold("y", "d", "y");
       },
       Page({}, {"d"}),
       {"b: y/b [cloud]", "y: y [cloud]"},
       {"y", "b"},
       {"d"},
       {"b", "d", "y"}},
      {"several gone tags of one page, one of them unknown",
       {E("a", "a.txt"), E("b", "b.txt"), E("keep", "keep.txt")},
       {},
       Page({}, {"a", "unknown", "b"}),
       {"keep: keep.txt [cloud]"},
       {},
       {"a", "b"},
       {"a", "b"}},
      {"a gone folder inside another gone folder, named first",
       {Folder("d", "d"), Folder("s", "s", "d"), E("f", "f.txt", "s"), E("keep", "keep.txt")},
       {},
       Page({}, {"s", "d"}),
       {"keep: keep.txt [cloud]"},
       {},
       {"d", "s", "f"},
       {"d", "f", "s"}},
      {"a gone folder inside another gone folder, named last",
       {Folder("d", "d"), Folder("s", "s", "d"), E("f", "f.txt", "s"), E("keep", "keep.txt")},
       {},
       Page({}, {"d", "s"}),
       {"keep: keep.txt [cloud]"},
       {},
       {"d", "s", "f"},
       {"d", "f", "s"}},
      {"a held row inside one gone folder, its server place inside another, goes with them in either order",
       {Folder("d", "d"), Folder("e", "e"), E("h", "h.txt", "e")},
       [](StoreFixture& f) { f.hold("h", "d", "h.txt"); },
       Page({}, {"d", "e"}),
       {},
       {},
       {"d", "e", "h"},
       {"d", "e", "h"}},
      {"the same, the server place's folder named first",
       {Folder("d", "d"), Folder("e", "e"), E("h", "h.txt", "e")},
       [](StoreFixture& f) { f.hold("h", "d", "h.txt"); },
       Page({}, {"e", "d"}),
       {},
       {},
       {"d", "e", "h"},
       {"d", "e", "h"}},
      {"a held row named gone inside another gone folder is deleted, not rescued",
       {Folder("d", "d"), E("h", "h.txt"), E("keep", "keep.txt")},
       [](StoreFixture& f) { f.hold("h", "d", "h.txt"); },
       Page({}, {"d", "h"}),
       {"keep: keep.txt [cloud]"},
       {},
       {"d", "h"},
       {"d", "h"}},
      {"a held row rescued from one gone folder while another goes",
       {Folder("d", "d"), Folder("g", "g"), E("x", "x.txt", "g"), Folder("e", "e"), E("h", "h.txt", "e")},
       [](StoreFixture& f) { f.hold("h", "d", "h.txt"); },
       Page({}, {"g", "d"}),
       {"e: e [cloud]", "h: e/h.txt [cloud]"},
       {"h"},
       {"d", "g", "x"},
       {"d", "g", "h", "x"}},
  });
}

TEST_F(ApplyTest, RepeatsAndReturns) {
  // A page that repeats an entry: one row in Updated, in its first position, as
  // the later record says; Before holds the row as it was before the page.
  accept({E("f", "a.txt").at(1), E("g", "g.txt").at(5)});
  // By at the records are stored as f, f, g. The second "f" replaces the first in Updated through
  // putUpdated instead of adding another entry.
  auto r = apply(Page({E("f", "b.txt").at(1), E("g", "h.txt").at(5), E("f", "c.txt").at(1)}));
  EXPECT_THAT(ids(r.Updated), ElementsAre("f", "g"));
  EXPECT_EQ(r.Updated[0].LocalName, "c.txt");
  EXPECT_EQ(r.Before.at("f").LocalName, "a.txt");
  EXPECT_THAT(layout(), ElementsAre("f: c.txt [cloud]", "g: h.txt [cloud]"));

  // An entry that leaves in one page and comes back in the next is new again.
  ASSERT_FALSE(x_->SetContent("g", "local", ""));
  r = apply(Page({}, {"g"}));
  EXPECT_THAT(r.Deleted, ElementsAre("g"));
  // Before is the only place where the content state of a removed row can still be read.
  EXPECT_EQ(r.Before.at("g").Content, "local");
  EXPECT_THAT(layout(), ElementsAre("f: c.txt [cloud]"));
  r = apply(Page({E("g", "h.txt").at(5)}));
  EXPECT_THAT(ids(r.Updated), ElementsAre("g"));
  // The row was deleted by the earlier page, so there is no former state to report, and the
  // content starts again as cloud.
  EXPECT_THAT(r.Before, IsEmpty());
  EXPECT_THAT(layout(), ElementsAre("f: c.txt [cloud]", "g: h.txt [cloud]"));
}

// A change page brings a folder's own record but not what lies in it, so queueUnlisted adds a walk
// step for each folder whose contents the index may lack.
TEST_F(ApplyTest, FoldersToList) {
  accept({Folder("known", "known"), E("f", "f")});
  // A new folder gets a step; a known one does not; trashed folders and files never.
  apply(Page({Folder("known", "known"), Folder("new", "new"), Folder("bin", "bin").trashed(), E("f", "f")}));
  EXPECT_THAT(walkSteps(), ElementsAre("new"));
  // With a gone tag on the page, known folders are listed too, never twice.
  apply(Page({Folder("known", "known"), Folder("new", "new")}, {"f"}));
  // It is enough that the page carries a gone tag, whether or not a row matches it. "new" already
  // has its step from the page before and keeps its position ahead of "known".
  EXPECT_THAT(walkSteps(), ElementsAre("new", "known"));
  // While a walk is open, every folder of a page is listed.
  exec("DELETE FROM walk");
  // The layout still has all the folders; only the steps were cleared, so what appears next comes
  // from this page alone.
  ASSERT_FALSE(x_->SetState("walkOpen", "1"));
  apply(Page({Folder("known", "known")}));
  EXPECT_THAT(walkSteps(), ElementsAre("known"));
  // An empty page queues nothing.
  exec("DELETE FROM walk");
  apply(Page({}));
  EXPECT_THAT(walkSteps(), IsEmpty());
}

// Apply either stores the whole page or nothing: an error halfway must also take back the rows
// written before it.
TEST_F(ApplyTest, FailureLeavesNothingBehind) {
  accept({Folder("d", "d"), E("f", "f.txt", "d")});
  // The damage is written straight into the table, since the index itself stores only entries that
  // it has encoded.
  exec("UPDATE items SET entry = '{not json' WHERE id = 'd'");
  // Taken after the damage, so the comparison covers only what Apply did.
  auto before = layout();
  // The trashed file must look at its parent's record, which does not read.
  auto r = x_->Apply(Page({E("g", "g.txt"), E("f", "f.txt", "d").trashed()}, {"unknown"}));
  ASSERT_FALSE(r);
  // The error names the record that cannot be read, "d", and not the entry "f" that led to it.
  EXPECT_NE(r.error().Message().find("\"d\""), std::string::npos) << r.error();
  EXPECT_EQ(layout(), before);
  EXPECT_THAT(walkSteps(), IsEmpty());
}

TEST_F(ApplyTest, TrashListing) {
  accept({Folder("live", "live"), Folder("old", "old").trashed()});
  // Makes "old" a folder that was in the trash before this listing came.
  exec("UPDATE items SET parent = '#trash' WHERE id = 'old'");
  // The listing covers each choice of trashParent: "a" has its folder in the same listing, "b" has
  // one trashed earlier in the index, the parent of "c" is live and "e" has none. "c" comes twice.
  auto r = x_->AcceptTrashChanges(std::vector<api::Entry>{
      E("a", "a.txt", "listed").trashed().at(3), Folder("listed", "listed").trashed().at(1),
      E("b", "b.txt", "old").trashed().at(2), E("c", "c.txt", "live").trashed().at(4),
      E("e", "e.txt").trashed().at(5), E("c", "c.txt", "live").trashed().at(4)});
  ASSERT_TRUE(r) << r.error();
  // Stored by at, so "listed" comes before "a", which lies in it. Unlike Apply, this path appends
  // each stored record, so the repeated "c" is reported twice.
  EXPECT_THAT(ids(r->Updated), ElementsAre("listed", "b", "a", "c", "c", "e"));
  EXPECT_THAT(r->Deleted, IsEmpty());
  EXPECT_THAT(layout(), ElementsAre("a: #trash/listed/a.txt [cloud]", "b: #trash/old/b.txt [cloud]",
                                    "c: #trash/c.txt [cloud]", "e: #trash/e.txt [cloud]",
                                    "listed: #trash/listed [cloud]", "live: live [cloud]",
                                    "old: #trash/old [cloud]"));
  // "listed" is a new folder, yet gets no step: trashed folders are not queued for listing.
  EXPECT_THAT(walkSteps(), IsEmpty());
}

TEST_F(ApplyTest, RescuedRowsTakeTheirServerNameAndFreeName) {
  // A held row rescued to a place where its server name is taken gets a number.
  accept({Folder("d", "d"), E("h", "a.txt"), E("o", "A.TXT").at(1)});
  // Locally the row is now in "d" as mine.txt, while its server entry still says a.txt at the top,
  // where "o" has that name in capitals.
  hold("h", "d", "mine.txt");
  auto r = apply(Page({}, {"d"}));
  EXPECT_THAT(ids(r.Updated), ElementsAre("h"));
  // The mark is cleared before the row is stored, because a held row would keep its local place
  // and name.
  EXPECT_FALSE(r.Updated[0].Held);
  // Before got its copy from the rows read ahead of the rescue, so it still shows the held state.
  EXPECT_TRUE(r.Before.at("h").Held);
  EXPECT_THAT(layout(), ElementsAre("h: a (2).txt [cloud]", "o: A.TXT [cloud]"));
}

// Rewriting equal rows would do no harm to the layout, so only the file itself can show it.
// SQLite's data_version, read on a second connection, changes when some other connection has
// committed a change. Its values can be compared only within one connection, so the same one
// serves the whole test.
TEST_F(ApplyTest, RowsAlreadyAsThePageHasThemAreNotWrittenAgain) {
  // Another connection sees the file change only when a commit wrote to it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "index.sqlite3").string().c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto version = [&] {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(other, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
  };
  const api::ChangesPage page = Page({Folder("d", "d").at(1), E("f", "f.txt", "d").at(2), E("g", "g.txt").at(3)});
  apply(page);
  const auto layoutBefore = layout();
  const int64_t v0 = version();

  // The same rows again: reported as before, the file untouched.
  auto again = apply(page);
  // Skipping the write must not shorten the result: callers still learn of each row the page
  // named, with its former state.
  EXPECT_EQ(ids(again.Updated), (std::vector<std::string>{"d", "f", "g"}));
  EXPECT_EQ(keys(again.Before), (std::vector<std::string>{"d", "f", "g"}));
  // This covers the walk steps too. "d" was queued by the first page as a new folder; now it is
  // known, so no step is written.
  EXPECT_EQ(version(), v0);
  EXPECT_EQ(layout(), layoutBefore);

  // Any difference in what a row holds writes it.
  struct Case {
    std::string name;
    api::Entry entry;
    std::string after;
  };
  // The cases build on each other, each changing one more property of "g". Access and version do
  // not show in the layout line, so for these the file's version and the stored entry are the real
  // evidence.
  for (const Case& c : std::vector<Case>{
           {"another name", E("g", "h.txt").at(3), "g: h.txt [cloud]"},
           {"another access", E("g", "h.txt").at(3).access("view"), "g: h.txt [cloud]"},
           {"another version", E("g", "h.txt").at(3).access("view").sha('b'), "g: h.txt [cloud]"},
           {"another place", E("g", "h.txt", "d").at(3).access("view").sha('b'), "g: d/h.txt [cloud]"},
       }) {
    SCOPED_TRACE(c.name);
    // Read anew in each pass, because the case before has just written to the file.
    const int64_t v = version();
    auto r = apply(Page({c.entry}));
    EXPECT_EQ(ids(r.Updated), std::vector<std::string>{"g"});
    EXPECT_NE(version(), v);
    auto rows = layout();
    EXPECT_THAT(rows, ::testing::Contains(c.after));
    auto stored = x_->Placed("g");
    ASSERT_TRUE(stored && *stored);
    // The whole entry is compared, so a write that updated only some of the columns and left the
    // stored record old would be noticed.
    EXPECT_EQ((*stored)->Entry, c.entry);
  }
  sqlite3_close(other);
}

}  // namespace
}  // namespace velkor::index
