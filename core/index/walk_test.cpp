#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/index/fixture_test.h"

namespace velkor::index::storetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class WalkIndex : public StoreFixture {
 protected:
  std::string state(std::string_view key) {
    auto v = x_->State(key);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : "";
  }
  WalkStep head() {
    auto h = x_->WalkHead();
    EXPECT_TRUE(h) << h.error();
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : WalkStep{};
  }
  std::optional<std::string> next(std::vector<int64_t> inFlight) {
    auto n = x_->WalkNext(inFlight);
    EXPECT_TRUE(n) << n.error();
    if (!n || !*n) return std::nullopt;
    return (*n)->Place;
  }
  ChangesResult finish() {
    auto r = x_->FinishWalkChanges();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : ChangesResult{};
  }
};

TEST_F(WalkIndex, BeginRaisesTheGenerationAndQueuesTheTopAndTheTrash) {
  ASSERT_FALSE(x_->BeginWalk());
  EXPECT_EQ(state("walk"), "1");
  EXPECT_EQ(state("walkOpen"), "1");
  EXPECT_TRUE(x_->WalkOpen().value());
  EXPECT_THAT(walkSteps(), ElementsAre("", "#trash"));
  ASSERT_FALSE(x_->AdvanceWalk(head(), "", std::vector<std::string>{"d1"}));
  // A new walk replaces what the old one left.
  ASSERT_FALSE(x_->BeginWalk());
  EXPECT_EQ(state("walk"), "2");
  EXPECT_THAT(walkSteps(), ElementsAre("", "#trash"));
}

TEST_F(WalkIndex, StepsComeFoldersFirstAndSkipThoseInFlight) {
  ASSERT_FALSE(x_->BeginWalk());
  WalkStep top = head();
  EXPECT_EQ(top.Place, "");
  EXPECT_EQ(top.Cursor, "");
  // More pages to come: the step stays with its cursor; folders are queued once.
  ASSERT_FALSE(x_->AdvanceWalk(top, "c2", std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(head().Cursor, "c2");
  ASSERT_FALSE(x_->AdvanceWalk(top, "", std::vector<std::string>{"d2", "d3"}));
  EXPECT_THAT(walkSteps(), ElementsAre("#trash", "d1", "d2", "d3"));

  auto all = [&] {
    std::vector<int64_t> out;
    EXPECT_FALSE(x_->Update([&](Tx& tx) -> base::Error {
      auto q = tx.Query("SELECT position FROM walk ORDER BY stage, position");
      if (!q) return q.error();
      while (q->Next().value_or(false)) out.push_back(q->Int(0));
      return {};
    }));
    return out;
  }();
  ASSERT_EQ(all.size(), 4u);  // d1, d2, d3, then the trash
  EXPECT_EQ(next({}), "d1");
  EXPECT_EQ(next({all[0]}), "d2");
  EXPECT_EQ(next({all[0], all[1], all[2]}), "#trash");
  EXPECT_EQ(next(all), std::nullopt);
}

TEST_F(WalkIndex, AWalkPageAndItsAdvanceCommitTogether) {
  ASSERT_FALSE(x_->BeginWalk());
  WalkStep top = head();
  // Stored with more to come: the rows, the step's cursor and a step for each
  // new folder (one already queued is not queued again).
  ASSERT_FALSE(x_->AdvanceWalk(top, "c1", std::vector<std::string>{"d2"}));
  auto r = x_->AcceptWalkPage(std::vector<api::Entry>{Folder("d1", "A").at(1), E("f1", "a.txt").at(2),
                                                      Folder("d2", "B").at(3)},
                              top, "c2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(ids(r->Updated), ElementsAre("d1", "f1", "d2"));
  EXPECT_EQ(head().Cursor, "c2");
  EXPECT_THAT(walkSteps(), ElementsAre("", "#trash", "d2", "d1"));

  // A page refused as a whole leaves the step and the rows as they were.
  auto bad = x_->AcceptWalkPage(std::vector<api::Entry>{Folder("d3", "C").at(4), E("", "nameless.txt").at(5)},
                                top, "");
  EXPECT_FALSE(bad);
  EXPECT_EQ(head().Cursor, "c2");
  EXPECT_THAT(walkSteps(), ElementsAre("", "#trash", "d2", "d1"));
  EXPECT_THAT(layout(), ElementsAre("d1: A [cloud]", "d2: B [cloud]", "f1: a.txt [cloud]"));

  // The last page ends the step.
  ASSERT_TRUE(x_->AcceptWalkPage(std::vector<api::Entry>{E("f2", "b.txt", "d1").at(6)}, top, ""));
  EXPECT_THAT(walkSteps(), ElementsAre("#trash", "d2", "d1"));
  EXPECT_THAT(layout(), ElementsAre("d1: A [cloud]", "d2: B [cloud]", "f1: a.txt [cloud]", "f2: A/b.txt [cloud]"));
}

// Several pages in one transaction: each page's rows with its own step's
// advance, in order, one result a page; one bad page leaves all of them out.
TEST_F(WalkIndex, SeveralWalkPagesCommitAllOrNone) {
  ASSERT_FALSE(x_->BeginWalk());
  WalkStep top = head();
  std::vector<api::Entry> first{Folder("d1", "A").at(1), E("f1", "a.txt").at(2)};
  std::vector<api::Entry> second{Folder("d2", "B").at(3)};
  std::vector<api::Entry> bad{E("", "nameless.txt").at(4)};
  std::vector<api::Entry> inside{E("f2", "b.txt", "d1").at(5)};
  WalkPage p1 = x_->PrepareWalkPage(first), p2 = x_->PrepareWalkPage(second), p3 = x_->PrepareWalkPage(bad),
           p4 = x_->PrepareWalkPage(inside);

  auto refused = x_->AcceptWalkPages(std::vector<Index::WalkPageStore>{{&p1, top, "c2"}, {&p3, top, "c3"}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(head().Cursor, "");
  EXPECT_THAT(walkSteps(), ElementsAre("", "#trash"));
  EXPECT_THAT(layout(), IsEmpty());

  auto r = x_->AcceptWalkPages(std::vector<Index::WalkPageStore>{{&p1, top, "c2"}, {&p2, top, ""}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_THAT(ids((*r)[0].Updated), ElementsAre("d1", "f1"));
  EXPECT_THAT(ids((*r)[1].Updated), ElementsAre("d2"));
  EXPECT_THAT(walkSteps(), ElementsAre("#trash", "d1", "d2"));

  // A later page of a step queued by an earlier page of the same transaction.
  auto d1 = x_->WalkHead();
  ASSERT_TRUE(d1 && *d1);
  ASSERT_EQ((*d1)->Place, "d1");
  auto again = x_->AcceptWalkPages(std::vector<Index::WalkPageStore>{{&p4, **d1, ""}, {&p2, top, ""}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(keys((*again)[1].Before), ElementsAre("d2"));
  EXPECT_THAT(walkSteps(), ElementsAre("#trash", "d2"));
  EXPECT_THAT(layout(), ElementsAre("d1: A [cloud]", "d2: B [cloud]", "f1: a.txt [cloud]", "f2: A/b.txt [cloud]"));
}

// A page finds its rows as stored before it (Before records them), and an id
// the page carries twice is found the second time as its first store left it.
TEST_F(WalkIndex, APageFindsItsRowsAsStoredBefore) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("d1", "A").at(1), E("f1", "a.txt", "d1").at(2)});
  ASSERT_FALSE(x_->SetContent("f1", "local", ""));
  std::vector<api::Entry> entries{E("f1", "b.txt", "d1").at(2), E("f1", "c.txt", "d1").at(2),
                                  E("f9", "new.txt", "d1").at(3)};
  WalkPage page = x_->PrepareWalkPage(entries);
  auto r = x_->AcceptWalkPage(page, head(), "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(ids(r->Updated), ElementsAre("f1", "f1", "f9"));
  ASSERT_THAT(keys(r->Before), ElementsAre("f1"));
  EXPECT_EQ(r->Before.at("f1").LocalName, "a.txt");
  EXPECT_EQ(r->Before.at("f1").Content, "local");
  EXPECT_EQ(r->Updated[1].LocalName, "c.txt");
  EXPECT_EQ(r->Updated[1].Content, "local");
  EXPECT_THAT(layout(), ElementsAre("d1: A [cloud]", "f1: A/c.txt [local]", "f9: A/new.txt [cloud]"));
}

TEST_F(WalkIndex, FinishRemovesWhatTheWalkDidNotSee) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("d1", "Старая"), E("f1", "a.txt", "d1"), Folder("d2", "Живая"), E("f2", "b.txt", "d2"),
          E("f3", "c.txt")});
  ASSERT_FALSE(x_->SetPartialVersion("f1", "abc"));
  ASSERT_FALSE(x_->SetPartialVersion("f2", "abc"));
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("d2", "Живая"), E("f2", "b.txt", "d2")});
  // Made here inside the vanished folder, and inside a folder that stays.
  putLocal("#new:1", "d1", "новый.txt");
  putLocal("#new:2", "d2", "свой.txt");

  auto r = finish();
  EXPECT_THAT(r.Deleted, ElementsAre("d1", "f1", "f3", "#new:1"));
  EXPECT_THAT(keys(r.Before), UnorderedElementsAre("d1", "f1", "f3", "#new:1"));
  EXPECT_THAT(layout(), ElementsAre("#new:2: Живая/свой.txt [cloud] held", "d2: Живая [cloud]",
                                    "f2: Живая/b.txt [cloud]"));
  EXPECT_EQ(x_->PartialVersion("f1").value(), "");
  EXPECT_EQ(x_->PartialVersion("f2").value(), "abc");
  EXPECT_EQ(state("walkOpen"), "");
  EXPECT_EQ(state("walkCompleted"), "1");
  EXPECT_THAT(walkSteps(), IsEmpty());
}

// A page prepared without the lock stores what its entries would: local names
// as the rule makes them, numbered where taken, and tags under the key the
// transaction reads, whatever key the preparing read saw ("" none).
TEST_F(WalkIndex, APreparedPageStoresWhatItsEntriesWould) {
  struct Case {
    std::string prepared, stored;
  };
  for (const auto& [prepared, stored] : {Case{"", "k1"}, Case{"k1", "k1"}, Case{"k1", "k2"}, Case{"k1", ""}}) {
    SCOPED_TRACE(prepared + " → " + stored);
    exec("DELETE FROM items");
    auto setKey = [&](const std::string& k) { return x_->SetState("tagKey", api::Base64URLEncode(k)); };
    ASSERT_FALSE(setKey(prepared));
    ASSERT_FALSE(x_->BeginWalk());
    accept({Folder("d1", "A").at(1), E("f0", "a_b.txt", "d1").at(1)});
    std::vector<api::Entry> entries{E("f2", "b.txt", "d1").at(3), E("f1", "a:b.txt", "d1").at(2),
                                    Folder("d2", "Общая").at(4).sharedBy("petr")};
    WalkPage page = x_->PrepareWalkPage(entries);
    ASSERT_FALSE(setKey(stored));
    auto r = x_->AcceptWalkPage(page, head(), "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(ids(r->Updated), ElementsAre("f1", "f2", "d2"));
    EXPECT_THAT(layout(), ElementsAre("d1: A [cloud]", "d2: Общая (от petr) [cloud]", "f0: A/a_b.txt [cloud]",
                                      "f1: A/a_b (2).txt [cloud]", "f2: A/b.txt [cloud]"));
    for (const char* id : {"f1", "f2", "d2"}) {
      std::optional<std::string> tag;
      ASSERT_FALSE(x_->Update([&](Tx& tx) -> base::Error {
        auto q = tx.QueryRow("SELECT tag FROM items WHERE id = ?", {id});
        if (!q) return q.error();
        if (!q->Null(0)) tag = q->Text(0);
        return {};
      }));
      EXPECT_EQ(tag, stored.empty() ? std::nullopt : std::optional(api::Tag(stored, id))) << id;
    }
  }
}

// The finish looks only at the rows there when the walk began (at every row
// when an older client began it, without the mark or with an earlier walk's):
// neither the table's last row going during the walk nor the rows it adds hide
// a stale one.
TEST_F(WalkIndex, FinishLooksAtTheRowsThereWhenTheWalkBegan) {
  for (std::string mark : {"", "none", "0:0"}) {
    SCOPED_TRACE(mark);
    ASSERT_FALSE(x_->Update([](Tx& tx) { return base::ErrorOf(tx.Exec("DELETE FROM items")); }));
    ASSERT_FALSE(x_->BeginWalk());
    EXPECT_EQ(state("walkLastRow"), state("walk") + ":0");
    accept({E("f1", "a.txt"), E("f2", "b.txt"), E("f3", "c.txt")});
    EXPECT_THAT(finish().Deleted, IsEmpty());
    EXPECT_EQ(state("walkLastRow"), "");

    ASSERT_FALSE(x_->BeginWalk());
    EXPECT_EQ(state("walkLastRow"), state("walk") + ":3");
    if (!mark.empty()) {
      ASSERT_FALSE(x_->SetState("walkLastRow", mark == "none" ? "" : mark));
    }
    ASSERT_FALSE(x_->Update([](Tx& tx) { return base::ErrorOf(tx.Forget("f3")); }));
    accept({E("f4", "d.txt"), E("f2", "b.txt"), E("f5", "e.txt")});
    EXPECT_THAT(finish().Deleted, ElementsAre("f1"));
    EXPECT_THAT(layout(), ElementsAre("f2: b.txt [cloud]", "f4: d.txt [cloud]", "f5: e.txt [cloud]"));
  }
}

TEST_F(WalkIndex, HeldRowsInsideAVanishedFolderAreRescuedOnlyWhenSeen) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("gone", "Пропала"), Folder("home", "Дом"), E("seen", "a.txt", "home"),
          E("unseen", "b.txt", "home")});
  // Both were moved locally into the folder that is about to vanish.
  hold("seen", "gone", "a.txt");
  hold("unseen", "gone", "b.txt");
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("home", "Дом"), E("seen", "a.txt", "home")});
  hold("seen", "gone", "a.txt");  // storing kept it where it was held

  auto r = finish();
  EXPECT_THAT(r.Deleted, ElementsAre("gone", "unseen"));
  EXPECT_THAT(ids(r.Updated), ElementsAre("seen"));
  EXPECT_THAT(layout(), ElementsAre("home: Дом [cloud]", "seen: Дом/a.txt [cloud]"));
}

TEST_F(WalkIndex, ALoopOfLocalParentsDoesNotHoldUpTheFinish) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("d1", "Папка")});
  putLocal("#new:a", "#new:b", "a");
  putLocal("#new:b", "#new:a", "b");
  ASSERT_FALSE(x_->BeginWalk());
  auto r = finish();
  EXPECT_THAT(r.Deleted, ElementsAre("d1"));
  EXPECT_EQ(layout().size(), 2u);
}

TEST_F(WalkIndex, NothingStaleLeavesLocalRowsAlone) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("d1", "Папка")});
  putLocal("#new:1", "?", "сирота.txt");
  auto r = finish();
  EXPECT_THAT(r.Deleted, IsEmpty());
  EXPECT_EQ(layout().size(), 2u);
}

TEST_F(WalkIndex, ClosedSharesAreSweptWithTheirSubtrees) {
  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("s1", "Общая").sharedBy("петя"), E("f1", "a.txt", "s1"), Folder("s2", "Вторая").sharedBy("петя"),
          Folder("own", "Своя")});
  // The first walk has nothing to compare with.
  EXPECT_THAT(x_->UnseenReceivedRoots().value(), IsEmpty());

  ASSERT_FALSE(x_->BeginWalk());
  accept({Folder("own", "Своя")});
  EXPECT_THAT(x_->UnseenReceivedRoots().value(), ElementsAre("s1", "s2"));
  // s2 came back before the sweep: it stays.
  accept({Folder("s2", "Вторая").sharedBy("петя")});
  auto r = x_->SweepReceivedRootsChanges(std::vector<std::string>{"s1", "s2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->Deleted, UnorderedElementsAre("s1", "f1"));
  EXPECT_THAT(layout(), ElementsAre("own: Своя [cloud]", "s2: Вторая (от петя) [cloud]"));
}

TEST_F(WalkIndex, FeedCursorIsAStateKey) {
  EXPECT_EQ(x_->FeedCursor().value(), "");
  ASSERT_FALSE(x_->SetFeedCursor("e1.5"));
  EXPECT_EQ(x_->FeedCursor().value(), "e1.5");
  EXPECT_EQ(state("cursor"), "e1.5");
  ASSERT_FALSE(x_->SetFeedCursor(""));
  EXPECT_EQ(x_->FeedCursor().value(), "");
}

}  // namespace
}  // namespace velkor::index::storetest

namespace velkor::index::storetest {
namespace {

// A walk commits page by page; the writer syncs at checkpoints, not at each
// commit, and the checkpoints are the checkpointer's (SQLite's own automatic
// one, inside the commit, is off).
TEST_F(StoreFixture, TheWriterSyncsAtCheckpoints) {
  int64_t sync = -1, checkpoint = -1;
  ASSERT_FALSE(x_->Update([&](Tx& tx) -> base::Error {
    auto s = tx.QueryRow("PRAGMA synchronous");
    if (!s) return s.error();
    sync = s->Int(0);
    auto c = tx.QueryRow("PRAGMA wal_autocheckpoint");
    if (!c) return c.error();
    checkpoint = c->Int(0);
    return {};
  }));
  EXPECT_EQ(sync, 1);  // NORMAL
  EXPECT_EQ(checkpoint, 0);
}

}  // namespace
}  // namespace velkor::index::storetest
