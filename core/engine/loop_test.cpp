#include <future>

#include "core/engine/fixture_test.h"

namespace velkor::engine::enginetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The engine's loop on a task of the test's, cancelled and joined at the end.
class Loop : public EngineFixture {
 protected:
  void TearDown() override {
    Stop();
    EngineFixture::TearDown();
  }

  // The engine on the fake clock unless o says otherwise; OnFeedRead records the
  // fake time of each read since the start.
  Engine& MakeOnClock(Options o = {}) {
    if (!o.Now) o.Now = &clock_;
    o.OnFeedRead = [this] {
      std::lock_guard lk(mu_);
      reads_.push_back(clock_.Now() - start_);
    };
    return Make(std::move(o));
  }
  void Start() {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, ctx = ctx] { engine_->Run(ctx); });
  }
  // Cancels the loop and waits (at most 10 s) for Run to return.
  bool Stop() {
    if (!run_.valid()) return true;
    cancel_();
    bool ended = run_.wait_for(10s) == std::future_status::ready;
    if (ended) run_.get();
    return ended;
  }

  // The fake times, since the start, at which the event stream was asked for;
  // with fail set, each is refused with a server failure.
  void RecordStreams(bool fail) {
    node_->Intercept([this, fail](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path != "/api/files/events") return std::nullopt;
      {
        std::lock_guard lk(mu_);
        streams_.push_back(clock_.Now() - start_);
      }
      if (fail) return testnode::ErrorAnswer(500, "Сбой сервера");
      return std::nullopt;
    });
  }
  size_t Streams() {
    std::lock_guard lk(mu_);
    return streams_.size();
  }
  std::vector<nanoseconds> StreamTimes() {
    std::lock_guard lk(mu_);
    return streams_;
  }
  size_t Reads() {
    std::lock_guard lk(mu_);
    return reads_.size();
  }
  std::vector<nanoseconds> ReadTimes() {
    std::lock_guard lk(mu_);
    return reads_;
  }

  // The fake times, since the start, at which the top of the tree was listed;
  // the first n listings fail with a server failure.
  void FailTopListings(int n) {
    topFailures_ = n;
    node_->Intercept([this](const testnode::Request& r) -> std::optional<testnode::Answer> {
      if (r.path != "/api/files" || r.Param("parentId")) return std::nullopt;
      {
        std::lock_guard lk(mu_);
        tops_.push_back(clock_.Now() - start_);
      }
      if (topFailures_-- > 0) return testnode::ErrorAnswer(500, "Сбой сервера");
      return std::nullopt;
    });
  }
  std::vector<nanoseconds> TopTimes() {
    std::lock_guard lk(mu_);
    return tops_;
  }

  base::FakeClock clock_;
  const base::Time start_ = clock_.Now();
  base::CancelFunc cancel_;
  std::future<void> run_;
  std::vector<nanoseconds> streams_, reads_, tops_;
  std::atomic<int> topFailures_ = 0;
};

TEST_F(Loop, TheIndexFollowsEditsThroughTheStreamAndTheFeed) {
  Populate(3, 2, 5);
  Options o;
  o.Now = &base::RealClock();
  o.PacerInterval = 5ms;
  MakeOnClock(o);
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() >= 1; }));  // the read when the stream connected
  ASSERT_TRUE(Follows());

  auto docs = tree_->Items()[0].id;
  std::string made, file;
  std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"новая папка", [&] { made = client_->CreateFolder(ctx_, "Новая", std::nullopt)->ID; }},
      {"новый файл", [&] { file = tree_->AddFile("отчёт.txt", made, 5, std::string(64, 'a')); }},
      {"переименование", [&] { ASSERT_TRUE(client_->Rename(ctx_, file, "итог.txt")); }},
      {"перемещение", [&] { ASSERT_TRUE(client_->Move(ctx_, made, docs)); }},
      {"в корзину", [&] { ASSERT_FALSE(client_->MoveToTrash(ctx_, made)); }},
      {"из корзины", [&] { ASSERT_TRUE(client_->Restore(ctx_, made)); }},
      {"новое содержимое",
       [&] {
         auto item = *tree_->Find(file);
         item.sha256 = std::string(64, 'e');
         tree_->Put(item);
       }},
  };
  for (const auto& [what, run] : edits) {
    run();
    ASSERT_TRUE(Follows()) << what;
  }
  EXPECT_EQ(engine_->Walks(), 1);
  EXPECT_THAT(Errors(), IsEmpty());
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, AFailingStreamIsReopenedAfterADoublingDelayWhileTheTickerReads) {
  Options o;
  o.FeedEvery = 25s;
  MakeOnClock(o);
  RecordStreams(true);
  Start();
  for (auto d : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    ASSERT_TRUE(clock_.WaitForPending(2));  // the ticker and the reconnect delay
    size_t n = Streams();
    clock_.Advance(d);
    ASSERT_TRUE(Eventually([&] { return Streams() == n + 1; })) << d.count();
  }
  EXPECT_THAT(StreamTimes(), ElementsAre(0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s));
  // The ticker read at 25, 50 and 75 s, during the waits.
  ASSERT_TRUE(Eventually([&] { return Reads() == 3; }));
  EXPECT_EQ(engine_->FeedReads(), 3);
  ASSERT_TRUE(Eventually([&] { return ErrorCount() == 8; }));
  for (const auto& err : Errors()) EXPECT_TRUE(api::IsKind(err, api::KindServer)) << err;
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, AStreamThatStayedConnectedIsReopenedAfterTheFirstDelay) {
  MakeOnClock();
  RecordStreams(false);
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));  // connected at 0 s
  clock_.Advance(45s);
  node_->Events().Raw(std::string(70 * 1024, 'x'));  // a broken stream: a line without an end
  ASSERT_TRUE(Eventually([&] { return ErrorCount() == 1; }));
  EXPECT_TRUE(api::IsKind(Errors()[0], api::KindBadResponse)) << Errors()[0];
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Reads() == 2; }));  // connected again at 46 s
  // This one breaks at once: its next delay is the doubled one.
  node_->Events().Raw(std::string(70 * 1024, 'x'));
  ASSERT_TRUE(Eventually([&] { return ErrorCount() == 2; }));
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Streams() == 3; }));
  EXPECT_THAT(StreamTimes(), ElementsAre(0s, 46s, 48s));
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, WakeEndsAReconnectWaitAndRestartsTheDelays) {
  MakeOnClock();
  RecordStreams(true);
  Start();
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Streams() == 2; }));
  ASSERT_TRUE(clock_.WaitForPending(2));  // waiting 2 s now
  engine_->Wake();
  ASSERT_TRUE(Eventually([&] { return Streams() == 3; }));
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Streams() == 4; }));
  EXPECT_THAT(StreamTimes(), ElementsAre(0s, 1s, 1s, 2s));
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, WakeReopensALiveStreamWithoutReportingItsEnd) {
  MakeOnClock();
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));
  engine_->Wake();
  engine_->Wake();  // wake-ups that wait collapse into one
  ASSERT_TRUE(Eventually([&] { return Reads() == 2; }));  // connected again, at once
  EXPECT_TRUE(node_->Events().WaitOpened(2));
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_LE(node_->Events().Opened(), 3u);
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, AStreamThatEndsCleanlyIsReopenedAfterTheDelayWithoutAReport) {
  MakeOnClock();
  RecordStreams(false);
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));  // connected at 0 s
  node_->Events().CloseAll();
  ASSERT_TRUE(clock_.WaitForPending(2));  // the ticker and the reconnect delay
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return Reads() == 2; }));  // connected again at 1 s
  node_->Events().CloseAll();
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Reads() == 3; }));
  EXPECT_THAT(StreamTimes(), ElementsAre(0s, 1s, 3s));
  EXPECT_THAT(Errors(), IsEmpty());
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, WakeDuringTheWalksRetryWaitRetriesAtOnceAndRestartsTheDelays) {
  Populate(1, 1, 1);
  FailTopListings(3);
  MakeOnClock();
  Start();
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return ErrorCount() == 2; }));
  ASSERT_TRUE(clock_.WaitForPending(1));  // waiting 2 s now
  engine_->Wake();
  ASSERT_TRUE(Eventually([&] { return TopTimes().size() == 3; }));  // at once
  ASSERT_TRUE(Eventually([&] { return ErrorCount() == 3; }));
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(1s);  // the first delay again, not 4 s
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_THAT(TopTimes(), ElementsAre(0s, 1s, 1s, 2s));
}

TEST_F(Loop, AWalkDoneCallbackMayReadTheFeed) {
  Populate(1, 1, 1);
  std::vector<base::Error> reads;
  size_t pagesBefore = 0, pagesAfter = 0;
  Options o;
  o.OnWalkDone = [&](bool, int) {
    pagesBefore = Requests("/api/files/changes", true);
    reads.push_back(engine_->ReadFeed(ctx_));
    pagesAfter = Requests("/api/files/changes", true);
  };
  MakeOnClock(o);
  auto walked = std::async(std::launch::async, [&] { return engine_->Walk(ctx_); });
  ASSERT_EQ(walked.wait_for(10s), std::future_status::ready);  // no deadlock on the engine lock
  ASSERT_FALSE(walked.get());
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(reads[0]) << reads[0];
  EXPECT_GT(pagesAfter, pagesBefore);  // the read asked the node for the feed
}

TEST_F(Loop, ChangeNoticesArePaced) {
  MakeOnClock();
  Start();
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));  // connected
  auto& hub = node_->Events();
  hub.Push("{}");
  ASSERT_TRUE(Eventually([&] { return Reads() == 2; }));  // the first notice: at once
  clock_.Advance(200ms);
  hub.Push("{}");
  ASSERT_TRUE(clock_.WaitForPending(2));  // the ticker and the planned read
  clock_.Advance(1300ms);
  ASSERT_TRUE(Eventually([&] { return Reads() == 3; }));
  clock_.Advance(100ms);
  hub.Push("{}");
  ASSERT_TRUE(clock_.WaitForPending(2));
  clock_.Advance(1400ms);
  ASSERT_TRUE(Eventually([&] { return Reads() == 4; }));
  clock_.Advance(2s);
  hub.Push("{}");
  ASSERT_TRUE(Eventually([&] { return Reads() == 5; }));
  EXPECT_THAT(ReadTimes(), ElementsAre(0ms, 0ms, 1500ms, 3000ms, 5000ms));
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, AFailingWalkIsRetriedAfterADoublingDelay) {
  Populate(1, 1, 1);
  FailTopListings(3);
  MakeOnClock();
  Start();
  for (auto d : {1s, 2s, 4s}) {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(d);
  }
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));  // the stream connected after the walk
  EXPECT_EQ(IndexView(), TreeView());
  EXPECT_EQ(ErrorCount(), 3u);
  EXPECT_THAT(TopTimes(), ElementsAre(0s, 1s, 3s, 7s));
}

// A feed read that fails while the stream stays connected and quiet is read
// again after the doubling delay, not at the ticker's next read minutes on.
TEST_F(Loop, AFailedFeedReadIsRetriedAfterADoublingDelay) {
  MakeOnClock();
  ASSERT_FALSE(engine_->Walk(ctx_));
  std::vector<nanoseconds> asked;
  std::atomic<int> failures = 3;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files/changes") return std::nullopt;
    {
      std::lock_guard lk(mu_);
      asked.push_back(clock_.Now() - start_);
    }
    if (failures-- > 0) return testnode::ErrorAnswer(500, "Сбой сервера");
    return std::nullopt;
  });
  Start();
  size_t failed = 0;
  for (auto d : {1s, 2s, 4s}) {
    ++failed;
    ASSERT_TRUE(Eventually([&] { return ErrorCount() == failed; }));
    ASSERT_TRUE(clock_.WaitForPending(2));  // the ticker and the read's retry
    clock_.Advance(d);
  }
  ASSERT_TRUE(Eventually([&] { return Reads() == 1; }));
  EXPECT_THAT(ReadTimes(), ElementsAre(7s));
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(asked, ElementsAre(0s, 1s, 3s, 7s));
  }
  EXPECT_EQ(ErrorCount(), 3u);
  ASSERT_TRUE(Stop());
}

TEST_F(Loop, CancellingDuringAReadReturnsPromptlyWithoutAReport) {
  MakeOnClock();
  ASSERT_FALSE(engine_->Walk(ctx_));
  std::atomic<bool> asked = false;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files/changes") return std::nullopt;
    asked = true;
    testnode::Answer a = testnode::ErrorAnswer(500, "не дойдёт");
    a.stallHead = true;
    return a;
  });
  Start();
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_TRUE(Stop());
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_EQ(Reads(), 0u);
  engine_->Close();
  node_->Release();
}

TEST_F(Loop, CancellingDuringAWalkReturnsPromptly) {
  Populate(4, 1, 1);
  std::atomic<bool> asked = false;
  node_->Intercept([&](const testnode::Request& r) -> std::optional<testnode::Answer> {
    if (r.path != "/api/files" || !r.Param("parentId")) return std::nullopt;
    asked = true;
    testnode::Answer a = testnode::ErrorAnswer(500, "не дойдёт");
    a.stallHead = true;
    return a;
  });
  MakeOnClock();
  Start();
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_TRUE(Stop());
  EXPECT_THAT(Errors(), IsEmpty());
  EXPECT_EQ(State("walkOpen"), "1");
  node_->Release();
}

}  // namespace
}  // namespace velkor::engine::enginetest
