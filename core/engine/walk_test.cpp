/*
 * Checks a full walk of the server's tree into the index by running the engine against a test
 * node. A test builds a tree in tree_, may install an interceptor on node_ to answer chosen
 * requests itself, then calls Make and Walk and compares IndexView with TreeView. The rest is read
 * from the State keys, where walkOpen stays "1" when a walk breaks off during its listings, and
 * from Listings, the record of places asked for, which keeps growing from one walk to the next.
 * Walk returns an error that is false on success.
 */
#include <future>
#include <thread>

#include "core/engine/fixture_test.h"

namespace velkor::engine::enginetest {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class Walking : public EngineFixture {};

// The engine reports this answer as api::KindServer, which lets a test tell the failure it planted
// from a cancellation.
testnode::Answer serverFailure() { return testnode::ErrorAnswer(500, "Сбой сервера"); }

TEST_F(Walking, AnEmptyIndexFillsFromTheWholeTree) {
  Populate(20, 5, 24);  // 20 + 100 folders, 2,400 files
  auto big = tree_->AddFolder("Большая");
  // The node hands out 200 entries a page, so 450 files take three requests: one without a cursor,
  // then o200 and o400.
  for (int i = 0; i < 450; ++i) tree_->AddFile(fmt::format("кадр {}.jpg", i), big, 10, std::string(64, 'b'));
  auto gone = tree_->AddFolder("Удалённая");
  tree_->AddFile("внутри.txt", gone, 1, std::string(64, 'c'));
  auto loose = tree_->AddFile("одна.txt", std::nullopt, 1, std::string(64, 'd'));
  // Neither trashed entry adds a listing to the total counted below; the trash is asked for once,
  // by a request of its own.
  ASSERT_FALSE(client_->MoveToTrash(ctx_, gone));
  ASSERT_FALSE(client_->MoveToTrash(ctx_, loose));

  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_EQ(IndexView(), TreeView());
  // The 1 and 450 are the large folder and its files; the 3 are the trashed folder, the file in it
  // and the loose trashed file, since trashed rows belong to the index too.
  EXPECT_EQ(IndexView().size(), 20u + 100 + 2400 + 1 + 450 + 3);
  // The pair tells whether this was the first walk and how many rows it removed at its end.
  EXPECT_THAT(WalksDone(), ElementsAre(std::pair(true, 0)));
  auto reports = Reports();
  ASSERT_THAT(reports, Not(IsEmpty()));
  for (const auto& r : reports) EXPECT_TRUE(r.FirstWalk);
  EXPECT_EQ(State("walkCompleted"), "1");
  EXPECT_EQ(State("walkOpen"), "");
  EXPECT_EQ(State("walk_first"), "");
  // This numbers the walks begun, so a resumed walk keeps its number and only a fresh one raises
  // it.
  EXPECT_EQ(State("walk"), "1");
  EXPECT_NE(State("cursor"), "");
  EXPECT_NE(State("tagKey"), "");
  EXPECT_EQ(engine_->Walks(), 1);
  // Each place once, the large folder page by page.
  auto listings = Listings();
  // One listing for the top, one for each of the 20 + 100 folders and three for the large folder
  // make 124.
  EXPECT_EQ(listings.size(), 1u + 120 + 3);
  // A page after the first is recorded as the folder id, an at sign and the cursor it was asked
  // with.
  EXPECT_THAT(listings, Contains(big + "@o400"));
  EXPECT_EQ(Requests("/api/files/trash"), 1u);
}

// A listing whose page holds a name that is not text is taken with that name
// mended, a record whose id is not text is left out, the rest is walked, and the
// log hears of it at most once a minute.
TEST_F(Walking, ANameThatIsNotTextCostsOnlyItsOwnRecord) {
  auto docs = tree_->AddFolder("Документы");
  tree_->AddFile("внутри.txt", docs, 1, std::string(64, 'c'));
  // The bytes FF and C0 cannot occur in UTF-8. A hex escape in a C++ literal runs on until a
  // character that is not a hex digit, so the dot and the letter i that follow them matter: a
  // letter from a to f there would be read as part of the escape.
  const std::string page = "{\"entries\":[{\"id\":\"" + docs + "\",\"type\":\"folder\",\"name\":\"Документы\"},"
                           "{\"id\":\"bad-name\",\"type\":\"file\",\"name\":\"x\xff.txt\",\"size\":1,"
                           "\"sha256\":\"" + std::string(64, 'a') + "\"},"
                           "{\"id\":\"bad\xc0id\",\"type\":\"file\",\"name\":\"y.txt\",\"size\":1}],"
                           "\"hasMore\":false}";
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // Only the top listing is replaced. The folder it names is then listed from the node's own
    // tree, which shows that the walk went on past the bad records.
    if (r.path == "/api/files" && !r.Param("parentId")) return testnode::Answer{.body = page};
    return std::nullopt;
  });
  base::FakeClock clock;
  std::vector<std::string> lines;
  std::mutex mu;
  Options o;
  o.Now = &clock;
  o.Log = [&](std::string_view l) {
    // The lock lets the log be called from whichever thread of the walk finds the bad text.
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  Make(o);
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto mended = idx_->Placed("bad-name");
  ASSERT_TRUE(mended && *mended);
  // The one bad byte becomes one replacement character and the rest of the name is kept.
  EXPECT_EQ((*mended)->Entry.Name, "x\uFFFD.txt");
  auto inside = idx_->Children(docs);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 1u);
  // Two strings were mended, the name and the id, but only the record with the bad id was left
  // out: a changed id would name a different entry, while a changed name still belongs to the same
  // one.
  EXPECT_THAT(lines, ElementsAre("В ответах сервера имена не в UTF-8: исправлено строк 2, пропущено записей 1"));

  // Within the minute the next walks add nothing to the log; after it, one line
  // counts what came meanwhile.
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_EQ(lines.size(), 1u);
  // The fake clock passes the minute without waiting. The second walk's 2 and 1, held back until
  // now, add up with the third walk's 2 and 1 to the 4 and 2 of the new line.
  clock.Advance(std::chrono::seconds(61));
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_THAT(lines, ElementsAre(::testing::_, "В ответах сервера имена не в UTF-8: исправлено строк 4, пропущено записей 2"));
}

TEST_F(Walking, AFailedWalkResumesWithoutListingAgainWhatItFinished) {
  Populate(6, 2, 3);
  auto big = tree_->AddFolder("Большая");
  for (int i = 0; i < 450; ++i) tree_->AddFile(fmt::format("кадр {}.jpg", i), big, 10, std::string(64, 'b'));
  std::atomic<int> failures = 1;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // The counter is tested last, so requests for other places do not use it up. The first request
    // for page o200 fails and the later one gets the real page.
    if (r.path == "/api/files" && r.Param("parentId") == big && r.Param("cursor") == "o200" && failures-- > 0) {
      return serverFailure();
    }
    return std::nullopt;
  });
  Options o;
  // With one worker the listings come in a fixed order, which the check of the first resumed
  // request depends on.
  o.WalkParallel = 1;
  Make(o);
  base::Error err = engine_->Walk(ctx_);
  ASSERT_TRUE(api::IsKind(err, api::KindServer)) << err;
  // Both marks outlive the failure: the next Walk resumes instead of beginning anew, and still
  // reports itself as the first walk.
  EXPECT_EQ(State("walkOpen"), "1");
  EXPECT_EQ(State("walk_first"), "1");
  EXPECT_THAT(WalksDone(), IsEmpty());
  auto first = Listings();
  EXPECT_THAT(first, Contains(big));

  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_EQ(State("walk"), "1");  // resumed, not begun anew
  EXPECT_THAT(WalksDone(), ElementsAre(std::pair(true, 0)));
  // The failed page is asked for again first; nothing the first walk finished is.
  auto all = Listings();
  // Listings keeps the first walk's requests at its front, so what follows them belongs to the
  // resumed walk.
  std::vector<std::string> second(all.begin() + first.size(), all.end());
  ASSERT_THAT(second, Not(IsEmpty()));
  EXPECT_EQ(second[0], big + "@o200");
  for (size_t i = 1; i < second.size(); ++i) EXPECT_THAT(first, Not(Contains(second[i])));
  EXPECT_EQ(std::count(all.begin(), all.end(), big + "@o200"), 2);
  EXPECT_EQ(all.size(), first.size() + second.size());
  // The failed page was asked for twice, hence the 1 taken off. What remains is each place once:
  // the top, 6 folders, 12 subfolders and the three pages of the large folder, 22 in all.
  EXPECT_EQ(second.size() + first.size() - 1, 1u + 6 + 12 + 3);
}

TEST_F(Walking, ASecondWalkRemovesWhatTheServerNoLongerShows) {
  Populate(3, 2, 2);
  // An accessRoot equal to the entry's own id makes it a received root, which is placed at the top
  // level.
  auto share = tree_->Put({.id = "share1", .type = "folder", .userId = "u2", .name = "Общая",
                           .createdAt = "2024-03-05T10:00:00Z", .accessRoot = "share1", .sharedById = "u2",
                           .sharedByLogin = "петя"});
  tree_->AddFile("в общей.txt", share, 5, std::string(64, 'e'));
  auto doomed = tree_->AddFolder("Исчезнет");
  auto inside = tree_->AddFile("внутри.txt", doomed, 1, std::string(64, 'c'));
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  ASSERT_EQ(IndexView(), TreeView());

  // The owner closes the share; a folder vanishes between its parent's listing
  // and its own.
  tree_->Purge(share);
  // The parent's listing still shows the folder while its own listing answers 404, as if it had
  // vanished between the two requests.
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path == "/api/files" && r.Param("parentId") == doomed) return testnode::ErrorAnswer(404, "Папка не найдена");
    return std::nullopt;
  });
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto view = IndexView();
  EXPECT_FALSE(view.contains(share));
  EXPECT_FALSE(view.contains(inside));
  EXPECT_TRUE(view.contains(doomed));  // stays until the feed reports it
  // A received root missing from the top listing is not dropped on that alone: the walk asks for
  // its properties once.
  EXPECT_EQ(Requests("/api/files/" + share + "/properties"), 1u);
  auto done = WalksDone();
  ASSERT_EQ(done.size(), 2u);
  // The share and the file in it left the index as well, yet the count is 1: rows that go with a
  // closed root are not part of it.
  EXPECT_EQ(done[1], std::pair(false, 1));  // the file inside the vanished folder
  // The first walk finished, so this one began anew and took the next number.
  EXPECT_EQ(State("walk"), "2");
}

// The node answers each page with the cursor "again". The first page is new and gets stored; the
// second names the cursor it was itself asked with, and following it would list the folder for
// ever.
TEST_F(Walking, ARepeatedCursorFailsBeforeThePageIsStored) {
  auto folder = tree_->AddFolder("Кольцо");
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files" || r.Param("parentId") != folder) return std::nullopt;
    // A missing cursor and an empty one both mean the first page, which carries x1; the page after
    // it carries x2, so the index shows which of them was stored.
    std::string id = r.Param("cursor").value_or("").empty() ? "x1" : "x2";
    nlohmann::json entry = {{"id", id},         {"userId", "u1"},       {"name", id + ".txt"},
                            {"type", "file"},   {"parentId", folder},   {"size", 1},
                            {"createdAt", "2024-03-05T10:00:00Z"}, {"sha256", std::string(64, 'a')}};
    return testnode::JSONAnswer(200, {{"entries", {entry}}, {"nextCursor", "again"}, {"hasMore", true}});
  });
  Make();
  base::Error err = engine_->Walk(ctx_);
  auto e = base::As<api::Error>(err);
  ASSERT_NE(e, nullptr) << err;
  EXPECT_EQ(e->Kind, api::KindBadResponse);
  // The HTTP exchange itself succeeded, so the error keeps status 200 and only its kind tells that
  // the content was wrong.
  EXPECT_EQ(e->Status, 200);
  auto view = IndexView();
  EXPECT_TRUE(view.contains("x1"));
  EXPECT_FALSE(view.contains("x2"));
}

// The pages are stored by one writer behind the listing: a page the index
// refuses fails the walk as a listing failure would, and the next walk resumes
// from what was committed, listing again only the refused place and the few
// pages that were queued behind it.
TEST_F(Walking, APageTheIndexRefusesFailsTheWalkAndItResumes) {
  Populate(8, 1, 2);
  auto bad = tree_->AddFolder("Плохая");
  tree_->AddFile("внутри.txt", bad, 1, std::string(64, 'c'));
  std::atomic<bool> refuse = true;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // Once refuse is cleared the request falls through to the node's tree, and the second walk
    // gets the folder's real content.
    if (r.path != "/api/files" || r.Param("parentId") != bad || !refuse) return std::nullopt;
    // An id the index keeps for its own rows.
    return testnode::JSONAnswer(200, {{"entries", nlohmann::json::array({{{"id", "#trash"},
                                                                          {"type", "file"},
                                                                          {"name", "x.txt"},
                                                                          {"parentId", bad}}})},
                                      {"hasMore", false}});
  });
  Options o;
  o.WalkParallel = 1;
  Make(o);
  base::Error err = engine_->Walk(ctx_);
  ASSERT_TRUE(err);
  // The index's own error reaches the caller of Walk, naming the refused id.
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("#trash"));
  EXPECT_EQ(State("walkOpen"), "1");
  EXPECT_THAT(WalksDone(), IsEmpty());
  auto first = Listings();
  EXPECT_THAT(first, Contains(bad));

  refuse = false;
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_EQ(State("walk"), "1");
  auto all = Listings();
  std::vector<std::string> second(all.begin() + first.size(), all.end());
  EXPECT_THAT(second, Contains(bad));
  // The writer's queue holds two pages for one worker: at most those two are
  // listed again beside the refused one.
  size_t again = 0;
  // Counts the places of the second walk that the first had asked for already.
  for (const auto& place : second) again += std::count(first.begin(), first.end(), place) > 0;
  EXPECT_GE(again, 1u);
  EXPECT_LE(again, 3u);
  // Without the repeats each place counts once: the top, 8 folders, 8 subfolders and the refused
  // folder, 18 in all.
  EXPECT_EQ(all.size() - again, 1u + 8 + 8 + 1);
}

TEST_F(Walking, CancellingAWalkReturnsPromptlyWithNoTaskLeft) {
  Populate(6, 1, 1);
  std::atomic<int> stalled = 0;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    // The top listing is let through, because its six folders are what gives the workers something
    // to wait on.
    if (r.path != "/api/files" || !r.Param("parentId")) return std::nullopt;
    stalled++;
    testnode::Answer a = testnode::JSONAnswer(200, {{"entries", nlohmann::json::array()}, {"hasMore", false}});
    a.stallHead = true;
    return a;
  });
  Make();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // The task keeps its own copy of the context under the same name, while the engine is reached by
  // reference.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return engine_->Walk(ctx); });
  ASSERT_TRUE(Eventually([&] { return stalled.load() == 3; }));  // three workers wait on the node
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(base::Is(done.get(), base::ErrCanceled));
  // Three of the six folders were still waiting to be listed; the count stays at 3 because no
  // worker took another after the cancellation.
  EXPECT_EQ(stalled.load(), 3);
  EXPECT_EQ(State("walkOpen"), "1");
  // Lets the node finish the answers it is still holding back.
  node_->Release();
}

TEST_F(Walking, AFolderClosedOrGoneDropsItsStepAndStoresNothingOfIt) {
  std::map<std::string, int> statusOf;  // folder id → its listing's answer
  std::vector<std::string> inside;
  // Both answers must have the same effect: the folder's own row stays, since its parent lists it,
  // and nothing below it is stored.
  for (int status : {403, 404}) {
    auto folder = tree_->AddFolder(fmt::format("Закрытая {}", status));
    inside.push_back(tree_->AddFile("внутри.txt", folder, 1, std::string(64, 'c')));
    statusOf[folder] = status;
  }
  std::mutex askedMu;
  std::map<std::string, int> asked;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    auto place = r.Param("parentId");
    if (r.path != "/api/files" || !place || !statusOf.contains(*place)) return std::nullopt;
    // Listings run in parallel, so the interceptor can be entered by several requests at once.
    std::lock_guard lk(askedMu);
    asked[*place]++;
    return testnode::ErrorAnswer(statusOf[*place], "Нет доступа");
  });
  Make();
  ASSERT_FALSE(engine_->Walk(ctx_));
  auto view = IndexView();
  for (auto& [folder, status] : statusOf) {
    SCOPED_TRACE(status);
    EXPECT_TRUE(view.contains(folder));
    EXPECT_EQ(asked[folder], 1);  // the step is dropped, never asked again
  }
  for (auto& id : inside) EXPECT_FALSE(view.contains(id));
  EXPECT_EQ(State("walkOpen"), "");
  // A closed folder does not fail the walk, which finishes as a first walk with nothing removed.
  EXPECT_THAT(WalksDone(), ElementsAre(std::pair(true, 0)));
}

TEST_F(Walking, AClosedReceivedRootGoesBeforeTheFoldersAndAnUnreachableOneAtTheFinish) {
  struct Case {
    std::string name;
    testnode::Answer properties;
    bool presentWhileListing;
  };
  testnode::Answer cut = testnode::JSONAnswer(200, {{"id", "x"}});
  cut.cutAt = 0;  // the connection breaks before the body
  Case cases[] = {
      {"403", testnode::ErrorAnswer(403, "Доступ закрыт"), false},
      {"net", cut, true},  // a network failure
  };
  // This folder is the probe: its listing is the moment when the test looks whether the share is
  // still in the index.
  auto folder = tree_->AddFolder("Папка");
  Make();
  for (auto& c : cases) {
    // Both cases run on one engine and one index, so each share gets an id of its own.
    SCOPED_TRACE(c.name);
    auto share = tree_->Put({.id = "share-" + c.name, .type = "folder", .userId = "u2", .name = "Общая " + c.name,
                             .createdAt = "2024-03-05T10:00:00Z", .accessRoot = "share-" + c.name,
                             .sharedById = "u2", .sharedByLogin = "петя"});
    auto inner = tree_->AddFile("в общей.txt", share, 5, std::string(64, 'e'));
    ASSERT_FALSE(engine_->Walk(ctx_));
    ASSERT_TRUE(IndexView().contains(inner));

    // The share leaves the top listing; its properties answer as the case says.
    tree_->Purge(share);
    std::atomic<int> asked = 0;
    std::optional<bool> whileListing;
    node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path == "/api/files/" + share + "/properties") {
        asked++;
        return c.properties;
      }
      // Runs while the walk waits for this answer. A 403 has settled the share's fate by then; a
      // broken connection proves nothing, so the row stays until the walk finishes without having
      // seen it.
      if (r.path == "/api/files" && r.Param("parentId") == folder) whileListing = IndexView().contains(share);
      return std::nullopt;
    });
    ASSERT_FALSE(engine_->Walk(ctx_));
    // The interceptor refers to variables of this loop pass and must be gone before they are.
    node_->Intercept({});
    // At least once rather than exactly once, which leaves room for a request repeated after the
    // broken connection.
    EXPECT_GE(asked.load(), 1);
    // Without a value the probe folder was never listed and the comparison below would mean
    // nothing.
    ASSERT_TRUE(whileListing.has_value());
    EXPECT_EQ(*whileListing, c.presentWhileListing);
    auto view = IndexView();
    EXPECT_FALSE(view.contains(share));
    EXPECT_FALSE(view.contains(inner));
  }
}

TEST_F(Walking, TheFirstFailingListingCancelsTheOthersInFlight) {
  auto a = tree_->AddFolder("A");
  auto b = tree_->AddFolder("B");
  auto c = tree_->AddFolder("C");
  std::atomic<int> stalled = 0;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files") return std::nullopt;
    // The top listing has no parentId, so place is empty, equals none of the three ids and falls
    // through to the tree.
    auto place = r.Param("parentId");
    if (place == a) {
      // Fails once the two others are waiting on the node.
      for (int i = 0; i < 5000 && stalled.load() < 2; i++) std::this_thread::sleep_for(1ms);
      return serverFailure();
    }
    if (place == b || place == c) {
      stalled++;
      testnode::Answer wait = testnode::JSONAnswer(200, {{"entries", nlohmann::json::array()}, {"hasMore", false}});
      wait.stallHead = true;
      return wait;
    }
    return std::nullopt;
  });
  Options o;
  // One worker for each folder, so that all three listings can be in flight together.
  o.WalkParallel = 3;
  Make(o);
  auto done = std::async(std::launch::async, [&] { return engine_->Walk(ctx_); });
  // Without the cancellation the walk would wait for the stalled listings until
  // the node lets them go, 20 s on.
  std::atomic<bool> letGo = false;
  std::jthread watchdog([&](std::stop_token st) {
    // 2000 steps of 10 ms give the 20 s; the short steps let the thread notice a stop request
    // quickly.
    for (int i = 0; i < 2000 && !st.stop_requested(); i++) std::this_thread::sleep_for(10ms);
    if (!st.stop_requested()) {
      letGo = true;
      node_->Release();
    }
  });
  // The 30 s outlast the watchdog's 20 s, so a walk that hangs is freed by the watchdog and caught
  // by letGo.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  base::Error err = done.get();
  watchdog.request_stop();
  watchdog.join();
  EXPECT_FALSE(letGo.load());
  // The walk returns the failure that came first, not the cancellation errors it caused in the
  // other two listings.
  EXPECT_TRUE(api::IsKind(err, api::KindServer)) << err;
  EXPECT_EQ(stalled.load(), 2);
  EXPECT_EQ(Requests("/api/files/trash"), 0u);  // nothing new started after the failure
  EXPECT_EQ(State("walkOpen"), "1");
  node_->Release();
}

// The walk asks for the feed's start before it lists anything. If that answer is an error, lacks
// the cursor or does not parse, no listing goes out and no walk is opened, so there is nothing to
// resume.
TEST_F(Walking, AFailedFeedStartLeavesTheCursorUnset) {
  testnode::Answer noCursor = testnode::JSONAnswer(200, {{"tagKey", "a2V5"}});
  testnode::Answer notJSON{.status = 200, .body = "{"};
  for (const auto& answer : {serverFailure(), noCursor, notJSON}) {
    SCOPED_TRACE(answer.body);
    node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path == "/api/files/changes" && !r.Param("cursor")) return answer;
      return std::nullopt;
    });
    // The engine is made once, after the first interceptor is in place, and carries over to the
    // other cases.
    if (!engine_) Make();
    EXPECT_TRUE(engine_->Walk(ctx_));
    EXPECT_EQ(State("cursor"), "");
    EXPECT_EQ(State("walkOpen"), "");
    EXPECT_EQ(Listings().size(), 0u);
  }
  node_->Intercept({});
  // The same engine recovers as soon as the feed answers properly.
  ASSERT_FALSE(engine_->Walk(ctx_));
  EXPECT_NE(State("cursor"), "");
  EXPECT_EQ(State("walkCompleted"), "1");
}

}  // namespace
}  // namespace velkor::engine::enginetest
