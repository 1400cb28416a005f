/*
 * Checks what storing server entries does to the index: which local name a row gets, when its
 * local content survives, what the batch result reports, and which batches are refused as a whole.
 * Naming rules are written as data: a case fills an index, may alter it directly, accepts one more
 * page and compares the whole layout. The other tests call AcceptChanges, Apply or a transaction's
 * Accept themselves, then compare the returned rows with the stored ones. Entries are stored by
 * creation date and then by id, not by their place in the page, so many expectations depend on the
 * dates given with at().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/api/error.h"
#include "core/index/fixture_test.h"
#include "core/index/internal.h"

namespace velkor::index {
namespace {

using namespace storetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using StoreTest = StoreFixture;

// One scenario: the index before (accepted listing pages, then an optional local
// touch), one listing page, and the whole index after it.
struct StoreCase {
  std::string name;
  std::vector<std::vector<api::Entry>> before;
  // May be empty, which run checks before calling it. It makes changes that do not come from a
  // listing page, such as deleting a row by SQL or holding it in another place.
  std::function<void(StoreFixture&)> touch;
  std::vector<api::Entry> page;
  // Rows stand in id order as "id: local path [content]", with " held" added for a held row. The
  // comparison is exact, so a row that is left out or is one too many fails the case.
  std::vector<std::string> after;
};

// Deriving from the fixture lets run use its accept and layout directly and pass itself to a
// case's touch function.
class StoreCases : public StoreFixture {
 public:
  void run(const StoreCase& c) {
    SCOPED_TRACE(c.name);
    for (const auto& p : c.before) accept(p);
    if (c.touch) c.touch(*this);
    accept(c.page);
    EXPECT_EQ(layout(), c.after);
  }
};

TEST_F(StoreCases, LocalNames) {
  // Names clash without regard to letter case, in Cyrillic too, and numbering starts at 2. In the
  // third case the dates put c (10) first, then b (30), then a (45): c keeps x.Txt, b becomes x
  // (2).txt and a becomes X (3).TXT, though the page lists b first. Each row keeps the letter case
  // the server gave it.
  const std::vector<StoreCase> cases = {
      {"a file differing only in letter case is numbered before its extension",
       {{E("f1", "Report.txt")}},
       {},
       {E("f2", "rEPORT.TXT")},
       {"f1: Report.txt [cloud]", "f2: rEPORT (2).TXT [cloud]"}},
      {"a folder differing only in letter case is numbered at the end",
       {{Folder("d1", "Фото")}},
       {},
       {Folder("d2", "ФОТО")},
       {"d1: Фото [cloud]", "d2: ФОТО (2) [cloud]"}},
      {"in one batch the earlier entry keeps the plain name, whatever the page order",
       {},
       {},
       {E("b", "x.txt").at(30), E("a", "X.TXT").at(45), E("c", "x.Txt").at(10)},
       {"a: X (3).TXT [cloud]", "b: x (2).txt [cloud]", "c: x.Txt [cloud]"}},
      {"equal or missing dates: the smaller id keeps the plain name; dated entries come first",
       {},
       {},
       {E("z", "n.md"), E("b", "N.md").at(5), E("a", "n.MD").at(5), E("y", "N.MD")},
       {"a: n.MD [cloud]", "b: N (2).md [cloud]", "y: N (3).MD [cloud]", "z: n (4).md [cloud]"}},
      {"clashes count only within one place",
       {{Folder("d", "d"), E("f1", "a.txt")}},
       {},
       {E("f2", "A.txt", "d")},
       {"d: d [cloud]", "f1: a.txt [cloud]", "f2: d/A.txt [cloud]"}},
      {"names are made valid for Windows before they are compared",
       {{E("f1", "a_b.txt")}},
       {},
       {E("f2", "a:b.txt"), E("f3", "con.txt")},
       {"f1: a_b.txt [cloud]", "f2: a_b (2).txt [cloud]", "f3: _con.txt [cloud]"}},
      {"a numbered name stays after its rival has gone while the server name is unchanged",
       {{E("f1", "a.txt").at(1), E("f2", "A.txt").at(2)}},
       [](StoreFixture& f) { f.exec("DELETE FROM items WHERE id = 'f1'"); },
       {E("f2", "A.txt").at(2).sha('b')},
       {"f2: A (2).txt [cloud]"}},
      {"a change of access recomputes the name, and a row never competes with itself",
       {{E("f1", "a.txt").at(1), E("f2", "A.txt").at(2)}},
       [](StoreFixture& f) { f.exec("DELETE FROM items WHERE id = 'f1'"); },
       {E("f2", "A.txt").at(2).access("edit")},
       {"f2: A.txt [cloud]"}},
      {"a renamed row gets a fresh free name; the row in its way is not renamed",
       {{E("f1", "a.txt").at(1), E("f2", "b.txt").at(2)}},
       {},
       {E("f2", "A.TXT").at(2)},
       {"f1: a.txt [cloud]", "f2: A (2).TXT [cloud]"}},
      {"a received folder at the top takes the received name, numbered when taken",
       {{Folder("own", "Docs (от owner1)").at(1)}},
       {},
       {Folder("r1", "Docs", "elsewhere").sharedBy("owner1").at(2),
        Folder("r2", "Отчёты/2024").sharedBy(std::nullopt).at(3)},
       {"own: Docs (от owner1) [cloud]", "r1: Docs (от owner1) (2) [cloud]",
        "r2: Отчёты_2024 (от удалённого пользователя) [cloud]"}},
      {"a folder with sharedBy below the top is named like any other",
       {{Folder("d", "d")}},
       {},
       {[] {
         // The AccessRoot is another id, so this folder lies inside a share and is not its root.
         // It is built as a local value because the field has to be set before the conversion to
         // an entry.
         auto f = Folder("s", "Shared", "d").sharedBy("owner1");
         f.AccessRoot = "r";
         return api::Entry(f);
       }()},
       {"d: d [cloud]", "s: d/Shared [cloud]"}},
      {"a held row keeps its local place and name whatever the server says",
       {{Folder("d1", "one"), Folder("d2", "two"), E("f", "a.txt", "d1")}},
       [](StoreFixture& f) { f.hold("f", "d2", "mine.txt"); },
       {E("f", "server.txt", "d1")},
       {"d1: one [cloud]", "d2: two [cloud]", "f: two/mine.txt [cloud] held"}},
      {"a folder moved under its own former child",
       {{Folder("a", "A").at(1), Folder("b", "B", "a").at(2), E("c", "c.txt", "b").at(3)}},
       {},
       {Folder("a", "A", "b").at(1), Folder("b", "B").at(2)},
       {"a: B/A [cloud]", "b: B [cloud]", "c: B/c.txt [cloud]"}},
      {"an entry stored twice in one page ends as its later record",
       {},
       {},
       {E("f", "first.txt"), E("f", "second.txt")},
       {"f: second.txt [cloud]"}},
  };
  for (const auto& c : cases) {
    // All cases run inside one test, so the fixture is rebuilt for each; otherwise rows of one
    // case would take names in the next. The first TearDown ends the set-up gtest made, and
    // gtest's own TearDown ends the last one made here.
    TearDown();
    SetUp();
    run(c);
  }
}

// A local row stays local when the page repeats the hash its entry had. It falls back to cloud
// with an empty ContentSHA when the hash changes ("other", from a to b) or is missing ("null").
// The row "cloud" has no local content to lose and stays as it was.
TEST_F(StoreTest, ContentStateFollowsTheServerVersion) {
  accept({E("same", "a").sha('a'), E("other", "b").sha('a'), E("null", "c").sha('a'), E("cloud", "d").sha('a')});
  for (const char* id : {"same", "other", "null"}) ASSERT_FALSE(x_->SetContent(id, "local", ""));
  ASSERT_FALSE(x_->Update([](Tx& tx) { return tx.SetSeen("same", std::string(64, 'a')); }));
  // Set directly in the table, so the checks below show that storing an entry again does not reset
  // these columns. The time is kept in nanoseconds: 5 reads back as 5 ns.
  exec("UPDATE items SET pinned = 1, last_open = 5 WHERE id = 'same'");

  auto r = x_->AcceptChanges(std::vector<api::Entry>{E("same", "a").sha('a'), E("other", "b").sha('b'),
                                                     E("null", "c").noSHA(), E("cloud", "d").sha('c')});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, Placed> got;
  // Updated follows the order of storing, not that of the page, so rows are looked up by id.
  for (auto& p : r->Updated) got[p.Entry.ID] = p;
  EXPECT_EQ(got["same"].Content, "local");
  EXPECT_EQ(got["same"].ContentSHA, std::string(64, 'a'));
  EXPECT_EQ(got["same"].SeenSHA, std::string(64, 'a'));
  EXPECT_TRUE(got["same"].Pinned);
  EXPECT_EQ(got["same"].LastOpen, base::Time(std::chrono::nanoseconds(5)));
  for (const char* id : {"other", "null", "cloud"}) {
    EXPECT_EQ(got[id].Content, "cloud") << id;
    EXPECT_EQ(got[id].ContentSHA, "") << id;
  }
  // What store returned is what the index holds.
  for (const auto& [id, p] : got) {
    auto row = x_->Placed(id);
    // The outer test catches a failed read, the inner one a row that is not there.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->Content, p.Content);
    EXPECT_EQ((*row)->ContentSHA, p.ContentSHA);
    EXPECT_EQ((*row)->Entry, p.Entry);
    EXPECT_EQ((*row)->Pinned, p.Pinned);
  }
  // Before still shows the local content that this same batch dropped.
  EXPECT_EQ(r->Before.at("other").Content, "local");
}

TEST_F(StoreTest, BatchResultAndHeldFlag) {
  accept({Folder("d1", "one"), E("f", "a.txt", "d1")});
  // The hold puts f at the top under a name the server never sends, so the Parent and LocalName
  // checked below can come only from the hold.
  hold("f", "", "mine.txt");
  // With date 1, n is stored ahead of both f entries (date 2), so index 0 below is the new row and
  // 1 and 2 are the two stores of f.
  auto r = x_->AcceptChanges(std::vector<api::Entry>{E("f", "b.txt", "d1").at(2), E("f", "c.txt", "d1").at(2),
                                                     E("n", "new.txt", "d1").at(1)});
  ASSERT_TRUE(r) << r.error();
  // A repeated entry is stored twice; Before keeps the row as it was before the first.
  EXPECT_THAT(ids(r->Updated), ElementsAre("n", "f", "f"));
  EXPECT_TRUE(r->Updated[1].Held);
  EXPECT_FALSE(r->Updated[0].Held);
  EXPECT_EQ(r->Updated[2].Entry.Name, "c.txt");
  EXPECT_EQ(r->Updated[2].LocalName, "mine.txt");
  EXPECT_EQ(r->Updated[2].Parent, "");
  // The new row n is absent here because nothing was stored under its id before.
  EXPECT_THAT(keys(r->Before), ElementsAre("f"));
  EXPECT_EQ(r->Before.at("f").Entry.Name, "a.txt");
  EXPECT_TRUE(r->Before.at("f").Held);
  EXPECT_THAT(r->Deleted, IsEmpty());
  EXPECT_FALSE(r->FirstWalk);
  // The server's name, access and record follow the server.
  auto row = x_->Placed("f").value();
  EXPECT_EQ(row->Entry.Name, "c.txt");
}

TEST_F(StoreTest, TagsAndWalkMarks) {
  // Gives "tag@seen" from the raw columns, with NULL for a row that has no tag. A read that fails
  // or finds no row leaves "<missing>".
  auto tagOf = [&](const std::string& id) {
    std::string out = "<missing>";
    (void)x_->Update([&](Tx& tx) -> base::Error {
      auto q = tx.QueryRow("SELECT tag, seen FROM items WHERE id = ?", {id});
      if (q) out = (q->Null(0) ? "NULL" : q->Text(0)) + "@" + q->Text(1);
      return {};
    });
    return out;
  };
  accept({E("f", "a")});
  EXPECT_EQ(tagOf("f"), "NULL@0");

  // The state holds the key in base64url, while api::Tag below takes the raw key.
  ASSERT_FALSE(x_->SetState("tagKey", api::Base64URLEncode("k1")));
  ASSERT_FALSE(x_->SetState("walk", "7"));
  accept({E("f", "a")});
  // The entry is the same as before, yet tag and mark are both written: a walk has to mark
  // unchanged rows as well, or its finish would count them as unseen.
  EXPECT_EQ(tagOf("f"), api::Tag("k1", "f") + "@7");

  // Without a key the old tag stays.
  ASSERT_FALSE(x_->SetState("tagKey", ""));
  accept({E("f", "a")});
  EXPECT_EQ(tagOf("f"), api::Tag("k1", "f") + "@7");

  // A stored key or generation that does not read fails the whole batch.
  ASSERT_FALSE(x_->SetState("walk", "sieben"));
  EXPECT_FALSE(x_->AcceptChanges(std::vector<api::Entry>{E("g", "g")}));
  // Clears the unreadable generation, so that the next refusal is due to the key alone.
  ASSERT_FALSE(x_->SetState("walk", ""));
  ASSERT_FALSE(x_->SetState("tagKey", "не base64"));
  EXPECT_FALSE(x_->AcceptChanges(std::vector<api::Entry>{E("g", "g")}));
  EXPECT_EQ(tagOf("g"), "<missing>");
}

TEST_F(StoreTest, EntriesWithIdsOfTheIndexItselfAreRefused) {
  accept({E("f", "a.txt")});
  for (std::string id : {"", "#trash", "#hidden", "#new:1b4e28ba-2fa1-41d2-883f-0016d3cca427"}) {
    SCOPED_TRACE(id);
    // A valid entry goes along with the bad one to show that it is not kept either.
    auto r = x_->AcceptChanges(std::vector<api::Entry>{E("g", "g.txt"), E(id, "bad").at(1)});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("id"), std::string::npos) << r.error();
    // The same through Apply, this time with a change to an existing row: f must still be a.txt
    // afterwards.
    auto p = x_->Apply(Page({E("f", "renamed.txt"), E(id, "bad")}));
    ASSERT_FALSE(p);
    // Nothing of either batch stayed.
    EXPECT_THAT(layout(), ElementsAre("f: a.txt [cloud]"));
  }
  // Nor may a server entry claim such a place as its folder.
  for (std::string parent : {"#trash", "#hidden", "#new:1b4e28ba-2fa1-41d2-883f-0016d3cca427"}) {
    // The empty string is not among these parents, unlike the ids above, because as a parent it
    // means the top.
    SCOPED_TRACE(parent);
    ASSERT_FALSE(x_->Apply(Page({E("g", "g.txt", parent)})));
  }
  EXPECT_THAT(layout(), ElementsAre("f: a.txt [cloud]"));
  // The message names the entry, as there is no id to find it by.
  EXPECT_EQ(x_->AcceptChanges(std::vector<api::Entry>{E("", "x")}).error().Message(),
            "запись сервера без id (имя \"x\"): такую запись указатель не принимает");
}

// A node that says a folder became a file (or the other way) is refused: the
// row and what lies under it stay as they were.
TEST_F(StoreTest, AnItemThatChangesItsKindIsRefused) {
  accept({Folder("d", "Папка"), E("in", "внутри.txt", "d"), E("f", "a.txt")});
  auto before = layout();
  // One page turns the folder d into a file, the other the file f into a folder. Ids and names
  // stay the same, so the kind is what gets them refused; the child "in" would show damage below
  // d.
  for (const auto& page : {std::vector<api::Entry>{E("d", "Папка")}, std::vector<api::Entry>{Folder("f", "a.txt")}}) {
    auto r = x_->Apply(Page(page));
    ASSERT_FALSE(r);
    EXPECT_TRUE(api::IsKind(r.error(), api::KindBadResponse)) << r.error();
    // The reason is in the Cause of the API error, so the text is looked for there; the pointer
    // must be checked before it is used.
    auto* ae = base::As<api::Error>(r.error());
    ASSERT_NE(ae, nullptr);
    EXPECT_NE(ae->Cause.Message().find("сменила вид"), std::string::npos) << r.error();
    EXPECT_FALSE(x_->AcceptChanges(page));
    EXPECT_EQ(layout(), before);
  }
}

TEST_F(StoreTest, AcceptInsideTheCallersTransaction) {
  base::Error err = x_->Update([](Tx& tx) -> base::Error {
    // The earlier date lets g keep A.TXT; f comes second, finds the name taken and becomes a
    // (2).txt.
    auto rows = tx.Accept(std::vector<api::Entry>{E("f", "a.txt").at(2), E("g", "A.TXT").at(1)});
    if (!rows) return rows.error();
    EXPECT_THAT(ids(*rows), ElementsAre("g", "f"));
    EXPECT_EQ((*rows)[1].LocalName, "a (2).txt");
    return {};
  });
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(layout(), ElementsAre("f: a (2).txt [cloud]", "g: A.TXT [cloud]"));

  // A failure of the caller's function rolls its stores back.
  err = x_->Update([](Tx& tx) -> base::Error {
    // Accept itself succeeds here. Only the error returned after it makes Update fail, so the
    // absence of h shows the rollback.
    if (auto rows = tx.Accept(std::vector<api::Entry>{E("h", "h.txt")}); !rows) return rows.error();
    return base::Error::New("передумал");
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(x_->Placed("h").value());

  // A kept Tx refuses.
  std::optional<Tx> kept;
  ASSERT_FALSE(x_->Update([&](Tx& tx) {
    // The copy outlives its transaction, and using it later has to end in ErrTxDone instead of a
    // write.
    kept = tx;
    return base::Error();
  }));
  EXPECT_TRUE(base::Is(kept->Accept(std::vector<api::Entry>{E("h", "h")}).error(), ErrTxDone));
}

TEST(BatchOrder, DatesThenIds) {
  std::vector<api::Entry> in = {E("d", "x"),           E("c", "x").at(5), E("b", "x").at(5),
                                E("a", "x"),           E("e", "x").at(1), E("b", "x2").at(5)};
  // A date that cannot be read counts as missing, so a sorts among the undated entries.
  in[3].CreatedAt = "not a date";
  std::vector<std::string> got;
  // The second b gets a mark because date and id are equal for both; their order in the page must
  // then be kept.
  for (const auto* e : ordered(in)) got.push_back(e->ID + (e->Name == "x2" ? "'" : ""));
  // Date 1 gives e, date 5 gives b, b' and c by id, and the undated a and d follow, also by id.
  EXPECT_THAT(got, ElementsAre("e", "b", "b'", "c", "a", "d"));
}

// The default rule forbids some names at the top; they are numbered there only.
class DefaultRuleTest : public StoreFixture {
  NameRule rule() override { return {}; }
};

TEST_F(DefaultRuleTest, NamesReservedAtTheTopAreNumbered) {
  // At the top .Trash is numbered although no row holds that name, while u keeps it inside d. The
  // number goes at the end, so the leading dot does not count as the start of an extension.
  accept({Folder("d", "d"), E("t", ".Trash"), E("u", ".Trash", "d"), E("v", "a/b")});
  EXPECT_THAT(layout(), ElementsAre("d: d [cloud]", "t: .Trash (2) [cloud]", "u: d/.Trash [cloud]",
                                    "v: a_b [cloud]"));
}

}  // namespace
}  // namespace velkor::index
