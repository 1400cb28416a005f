#include "core/engine/fixture_test.h"

namespace velkor::engine::enginetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Feed : public EngineFixture {
 protected:
  // The feed requests that carried a cursor, with that cursor.
  std::vector<std::string> FeedCursors() {
    std::vector<std::string> out;
    for (const auto& r : node_->Log()) {
      if (r.path == "/api/files/changes" && r.Param("cursor")) out.push_back(*r.Param("cursor"));
    }
    return out;
  }
  // The node answers listings of the folder with a server error while failing.
  void FailListingsOf(const std::string& folder, const std::atomic<bool>& failing) {
    node_->Intercept([folder, &failing](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (failing && r.path == "/api/files" && r.Param("parentId") == folder) {
        return testnode::ErrorAnswer(500, "Сбой сервера");
      }
      return std::nullopt;
    });
  }
};

TEST_F(Feed, AFreshIndexWalksFirstThenReadsFromTheNewCursor) {
  Populate(2, 2, 3);
  Make();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(engine_->Walks(), 1);
  EXPECT_EQ(engine_->FeedReads(), 1);
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_EQ(Requests("/api/files/changes", false) - Requests("/api/files/changes", true), 1u);  // the feed start
  // The walk's catch-up and the read itself, each one page that changes nothing.
  EXPECT_EQ(FeedCursors().size(), 2u);
  EXPECT_THAT(WalksDone(), ElementsAre(std::pair(true, 0)));

  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(engine_->Walks(), 1);
}

TEST_F(Feed, TheIndexFollowsEditsOnTheNode) {
  auto docs = tree_->AddFolder("Документы");
  auto file = tree_->AddFile("отчёт.txt", docs, 10, std::string(64, 'a'));
  auto other = tree_->AddFolder("Архив");
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));

  struct Edit {
    const char* what;
    std::function<void()> run;
  };
  std::string made;
  std::vector<Edit> edits = {
      {"новая папка с файлом",
       [&] {
         auto f = client_->CreateFolder(ctx_, "Новая", docs);
         ASSERT_TRUE(f) << f.error();
         made = f->ID;
         tree_->AddFile("внутри.txt", made, 3, std::string(64, 'c'));
       }},
      {"переименование", [&] { ASSERT_TRUE(client_->Rename(ctx_, file, "итог.txt")); }},
      {"перемещение", [&] { ASSERT_TRUE(client_->Move(ctx_, made, other)); }},
      {"в корзину", [&] { ASSERT_FALSE(client_->MoveToTrash(ctx_, docs)); }},
      {"из корзины", [&] { ASSERT_TRUE(client_->Restore(ctx_, docs)); }},
      {"новое содержимое",
       [&] {
         auto item = *tree_->Find(file);
         item.sha256 = std::string(64, 'f');
         item.size = 20;
         tree_->Put(item);
       }},
      {"удаление с сервера", [&] { tree_->Purge(other); }},
  };
  for (const auto& e : edits) {
    e.run();
    ASSERT_FALSE(engine_->ReadFeed(ctx_)) << e.what;
    ASSERT_EQ(IndexView(), TreeView()) << e.what;
  }
  EXPECT_EQ(engine_->Walks(), 1);
  EXPECT_EQ(IndexView().at(file).sha, std::string(64, 'f'));
}

TEST_F(Feed, PagesAreStoredInOrderAndReportedWhenTheyChangeSomething) {
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  for (int i = 0; i < 1200; ++i) tree_->AddFile(fmt::format("f{}.txt", i), std::nullopt, 1, std::string(64, 'a'));
  size_t before = Reports().size();
  auto cursors = FeedCursors().size();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(Reports().size() - before, 3u);
  auto asked = FeedCursors();
  ASSERT_EQ(asked.size() - cursors, 3u);
  // Each page is asked for with the cursor the one before it stored.
  std::string start = asked[cursors];
  EXPECT_THAT(std::vector(asked.begin() + cursors + 1, asked.end()),
              ElementsAre(fmt::format("e1.{}", 500), fmt::format("e1.{}", 1000)));
  EXPECT_EQ(State("cursor"), "e1.1200");
  EXPECT_EQ(start, "e1.0");

  // A page that changes nothing is not reported, but its cursor is stored.
  auto fleeting = tree_->AddFile("миг.txt", std::nullopt, 1, std::string(64, 'a'));
  tree_->Purge(fleeting);
  before = Reports().size();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(Reports().size(), before);
  EXPECT_EQ(State("cursor"), "e1.1202");
}

// A page's report goes on while the next page is applied to the index, but
// its cursor is stored only after it, and the index is never more than one
// page ahead of the reports. A read that stops still reports every page it
// applied.
TEST_F(Feed, TheNextPageIsAppliedWhileAPageIsReportedAndItsCursorWaitsForIt) {
  struct Case {
    const char* what;
    bool cancelInFirstReport;
  };
  for (const Case& c : {Case{"до конца", false}, Case{"остановлено в первом отчёте", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ids;
    std::mutex mu;
    std::vector<std::string> cursorsSeen;
    bool secondAhead = false, thirdAhead = false;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    bool reading = false;
    auto has = [&](const std::string& id) {
      auto p = idx_->Placed(id);
      return p && p->has_value();
    };
    Options o;
    o.OnChange = [&](const index::ChangesResult&) {
      std::lock_guard lk(mu);
      if (!reading) return;
      cursorsSeen.push_back(State("cursor"));
      if (cursorsSeen.size() != 1) return;
      // The second page reaches the index while this one is still being reported.
      for (int i = 0; i < 500 && !(secondAhead = has(ids[500])); ++i) std::this_thread::sleep_for(10ms);
      thirdAhead = has(ids[1100]);
      if (c.cancelInFirstReport) cancel();
    };
    Make(o);
    ASSERT_FALSE(engine_->Walk(ctx_));
    for (int i = 0; i < 1200; ++i) {
      ids.push_back(tree_->AddFile(fmt::format("{} {}.txt", c.what, i), std::nullopt, 1, std::string(64, 'a')));
    }
    const std::string start = State("cursor");
    const int64_t base = std::stoll(start.substr(3));
    auto at = [&](int n) { return fmt::format("e1.{}", base + n); };
    {
      std::lock_guard lk(mu);
      reading = true;
    }
    base::Error err = engine_->ReadFeed(ctx);
    std::lock_guard lk(mu);
    EXPECT_TRUE(secondAhead);
    EXPECT_FALSE(thirdAhead);
    if (!c.cancelInFirstReport) {
      ASSERT_FALSE(err) << err;
      EXPECT_THAT(cursorsSeen, ElementsAre(start, at(500), at(1000)));
      EXPECT_EQ(State("cursor"), at(1200));
    } else {
      EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
      // Both applied pages were reported, each after the cursor before it was
      // stored; the third was never applied.
      EXPECT_THAT(cursorsSeen, ElementsAre(start, at(500)));
      EXPECT_THAT(State("cursor"), ::testing::AnyOf(at(500), at(1000)));
      EXPECT_FALSE(has(ids[1100]));
    }
    engine_->Close();
    engine_.reset();
  }
}

TEST_F(Feed, AFailedListingOfAQueuedFolderKeepsThePageForTheNextRead) {
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto folder = tree_->AddFolder("Новая");
  // Files whose changes the feed carries, and one that only the listing finds.
  tree_->AddFile("a.txt", folder, 1, std::string(64, 'a'));
  auto cursor = State("cursor");
  std::atomic<bool> failing = true;
  FailListingsOf(folder, failing);
  base::Error err = engine_->ReadFeed(ctx_);
  EXPECT_TRUE(api::IsKind(err, api::KindServer)) << err;
  EXPECT_TRUE(IndexView().contains(folder));  // the page's changes stay
  EXPECT_EQ(State("cursor"), cursor);

  failing = false;
  auto listings = Listings().size();
  auto pages = FeedCursors().size();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(IndexView(), TreeView());
  auto after = Listings();
  EXPECT_THAT(std::vector(after.begin() + listings, after.end()), ElementsAre(folder));
  EXPECT_EQ(FeedCursors().at(pages), cursor);  // the same page again
}

// The listing of a folder a page brought stores the page's rows again; only
// what it changes is reported a second time.
TEST_F(Feed, TheListingOfAFolderAPageBroughtReportsOnlyWhatItChanged) {
  struct Case {
    const char* what;
    bool renameBeforeListing;
    size_t reportsOfFile;
  };
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  for (const Case& c : {Case{"ничего не изменилось", false, 1}, Case{"переименован до листинга", true, 2}}) {
    SCOPED_TRACE(c.what);
    auto folder = tree_->AddFolder(c.what);
    auto file = tree_->AddFile("a.txt", folder, 1, std::string(64, 'a'));
    auto kept = tree_->AddFile("b.txt", folder, 1, std::string(64, 'b'));
    std::atomic<bool> renamed = !c.renameBeforeListing;
    node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path == "/api/files" && r.Param("parentId") == folder && !renamed.exchange(true)) {
        auto item = *tree_->Find(file);
        item.name = item.originalName = "c.txt";
        tree_->Put(item);
      }
      return std::nullopt;
    });
    size_t before = Reports().size();
    ASSERT_FALSE(engine_->ReadFeed(ctx_));
    const auto reports = Reports();
    auto reportsOf = [&](const std::string& id) {
      size_t n = 0;
      for (size_t i = before; i < reports.size(); ++i) {
        for (const auto& p : reports[i].Updated) n += p.Entry.ID == id;
      }
      return n;
    };
    EXPECT_EQ(reportsOf(file), c.reportsOfFile);
    EXPECT_EQ(reportsOf(kept), 1u);
    EXPECT_EQ(reportsOf(folder), 1u);
    if (c.renameBeforeListing) EXPECT_EQ(reports.back().Updated.back().Entry.Name, "c.txt");
    // The rename after the page is in the feed as well: read next, it is stored as it stands.
    ASSERT_FALSE(engine_->ReadFeed(ctx_));
    EXPECT_EQ(IndexView(), TreeView());
    node_->Intercept({});
  }
}

// The next page is asked for while one is applied; when that one fails, the
// page asked ahead is not stored, and the next read starts again from the
// stored cursor.
TEST_F(Feed, APageAskedAheadIsLeftWhenThePageBeforeItFails) {
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto folder = tree_->AddFolder("Новая");
  tree_->AddFile("a.txt", folder, 1, std::string(64, 'a'));
  std::string last;
  for (int i = 0; i < 1200; ++i) last = tree_->AddFile(fmt::format("f{}.txt", i), std::nullopt, 1, std::string(64, 'b'));
  auto cursor = State("cursor");
  std::atomic<bool> failing = true;
  FailListingsOf(folder, failing);
  auto pages = FeedCursors().size();
  base::Error err = engine_->ReadFeed(ctx_);
  EXPECT_TRUE(api::IsKind(err, api::KindServer)) << err;
  EXPECT_EQ(State("cursor"), cursor);
  EXPECT_TRUE(IndexView().contains(folder));
  EXPECT_FALSE(IndexView().contains(last));  // on the third page: never asked for
  EXPECT_LE(FeedCursors().size() - pages, 2u);

  failing = false;
  pages = FeedCursors().size();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(IndexView(), TreeView());
  auto asked = FeedCursors();
  EXPECT_THAT(std::vector(asked.begin() + pages, asked.end()),
              ElementsAre(cursor, fmt::format("e1.{}", 500), fmt::format("e1.{}", 1000)));
}

TEST_F(Feed, AnExpiredCursorLeadsToExactlyOneNewWalk) {
  Populate(2, 1, 2);
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  tree_->AddFile("после.txt", std::nullopt, 1, std::string(64, 'a'));
  tree_->ExpireCursors();
  ASSERT_FALSE(engine_->ReadFeed(ctx_));
  EXPECT_EQ(engine_->Walks(), 2);
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_EQ(State("walk"), "2");
  EXPECT_EQ(State("cursor").substr(0, 3), "e2.");

  // A server that expires every cursor: one walk, then the second expiry is returned.
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/changes" && r.Param("cursor")) {
      return testnode::ErrorAnswer(410, "Курсор устарел", "cursor_expired");
    }
    return std::nullopt;
  });
  base::Error err = engine_->ReadFeed(ctx_);
  EXPECT_TRUE(api::IsKind(err, api::KindCursorExpired)) << err;
  EXPECT_EQ(engine_->Walks(), 3);
  EXPECT_EQ(State("walkCompleted"), "1");
}

TEST_F(Feed, TheCatchUpEndsWhenAPassChangesNothingAndAfterFivePasses) {
  Populate(1, 1, 1);
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_EQ(FeedCursors().size(), 1u);

  // The server changes under every feed request of the next walk.
  std::atomic<int> n = 0;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files/changes" && r.Param("cursor")) {
      tree_->AddFile(fmt::format("пока шёл обход {}.txt", n++), std::nullopt, 1, std::string(64, 'a'));
    }
    return std::nullopt;
  });
  ASSERT_FALSE(idx_->SetState("walkCompleted", ""));
  ASSERT_FALSE(engine_->ReadFeed(ctx_));  // walk: five passes; then the read itself
  EXPECT_EQ(FeedCursors().size(), 1u + 5 + 1);
  EXPECT_EQ(engine_->Walks(), 2);
}

TEST_F(Feed, CancellationEndsTheReadBetweenPages) {
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  base::Error err = engine_->ReadFeed(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
  EXPECT_THAT(Errors(), IsEmpty());
}

}  // namespace
}  // namespace velkor::engine::enginetest
