/*
 * Tests of how an engine keeps pinned files downloaded, run against a test node that logs its
 * requests and can stall a download partway. A typical test adds files to the node's tree, lets
 * Walk bring them into the index, pins a row, then starts a pin pass by hand or leaves that to
 * Run. Results are read from three places: the rows in the index with the cached bytes, the node's
 * request log, and the errors and notices the engine told. Passes work in the background, so
 * outcomes are awaited with Eventually before they are checked.
 */
#include <future>
#include <set>

#include "core/api/http.h"
#include "core/arkel/sha256.h"
#include "core/engine/access_test.h"
#include "core/engine/content_test.h"

namespace velkor::engine::enginetest {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;
constexpr int64_t GiB = int64_t{1} << 30;

class Pins : public Content {
 protected:
  // Run works on the engine, so it has to end before the base fixture takes its parts down.
  void TearDown() override {
    StopRun();
    Content::TearDown();
  }

  // A file of the tree with its content on the node.
  std::string AddFile(const std::string& name, std::optional<std::string> parent, const std::string& bytes) {
    // Size and hash come from the same bytes that are served, so a finished download matches its
    // row. The tree gives out the id, which is why the content is stored second.
    auto id = tree_->AddFile(name, std::move(parent), bytes.size(), arkel::Sha256Hex(bytes));
    content_->Put(id, bytes);
    return id;
  }
  // Whether the row is downloaded with the content of bytes in the cache.
  bool Local(const std::string& id, const std::string& bytes) {
    // A failed lookup and an absent row both count as not local; the hash must match too, so a row
    // still holding an older version does not pass.
    auto row = idx_->Placed(id);
    std::string sha = arkel::Sha256Hex(bytes);
    return row && *row && (*row)->Content == index::kContentLocal && (*row)->ContentSHA == sha &&
           ReadFile(cache_->Path(sha)) == bytes;
  }
  // The ids whose content the node was asked for, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const auto& r : node_->Log()) {
      bool trashed = false;
      auto id = testnode::DownloadID(r.path, &trashed);
      // Repeated ids stay in the list, so its size also counts the retries of one file.
      if (r.method == "GET" && !id.empty()) out.push_back(id);
    }
    return out;
  }
  // Asks for a pin pass and waits until the pin loop has ended.
  void Pass() {
    EngineAccess::kickPins(*engine_);
    // A failed ASSERT leaves only this helper; the calling test goes on to its own checks.
    ASSERT_TRUE(Eventually([&] { return EngineAccess::pinsIdle(*engine_); }));
  }

  void StartRun() {
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel_ = cancel;
    // The lambda holds its own copy of the context, since the local one ends with StartRun. The
    // future of std::async blocks in its destructor until Run returns, so cancel_ has to be called
    // before it goes.
    run_ = std::async(std::launch::async, [this, ctx = ctx] { engine_->Run(ctx); });
  }
  void StopRun() {
    // Not valid when no run was started or when get() has already taken the result, so TearDown
    // may call this again after a test has.
    if (!run_.valid()) return;
    cancel_();
    // The bounded wait turns a Run that ignores its cancel into a test failure at this point.
    ASSERT_EQ(run_.wait_for(10s), std::future_status::ready);
    run_.get();
  }

  std::vector<std::pair<std::string, std::string>> Notices() {
    std::lock_guard lk(mu_);
    return notices_;
  }
  Options Recording(Options o = {}) {
    // The callback may run on an engine thread, hence the lock, and it stores strings of its own
    // because the views need not outlive the call. It captures the fixture, which must outlive the
    // engine that gets these options.
    o.Notify = [this](std::string_view title, std::string_view text) {
      std::lock_guard lk(mu_);
      notices_.emplace_back(title, text);
    };
    return o;
  }

  base::CancelFunc cancel_;
  std::future<void> run_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

TEST_F(Pins, PinnedFilesAreDownloadedAndKeptInStepWithNewVersions) {
  auto photos = tree_->AddFolder("Фото");
  auto inner = tree_->AddFolder("Лето", photos);
  std::string a = Bytes(3000, 1), b = Bytes(70000, 2), other = Bytes(500, 3);
  auto fa = AddFile("море.jpg", photos, a);
  auto fb = AddFile("горы.jpg", inner, b);
  auto fo = AddFile("список.txt", std::nullopt, other);
  Options o;
  o.PacerInterval = 10ms;
  Engine& e = MakeWithCache(o);
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(photos);

  StartRun();
  ASSERT_TRUE(Eventually([&] { return Local(fa, a) && Local(fb, b); }));
  // This file lies outside the pinned folder, while the one in the nested folder is covered by the
  // pin above it.
  EXPECT_EQ((*idx_->Placed(fo))->Content, index::kContentCloud);
  EXPECT_THAT(Asked(), ::testing::UnorderedElementsAre(fa, fb));

  // Another device writes a new version: the event stream brings it, and the
  // pinned file follows.
  std::string a2 = Bytes(4000, 4);
  auto item = *tree_->Find(fa);
  item.size = static_cast<int64_t>(a2.size());
  item.sha256 = arkel::Sha256Hex(a2);
  // The content goes in before the tree entry: Run is active and may fetch as soon as it learns of
  // the new version.
  content_->Put(fa, a2);
  tree_->Put(item);
  EXPECT_TRUE(Eventually([&] { return Local(fa, a2); }));
  EXPECT_TRUE(Local(fb, b));
  EXPECT_THAT(Errors(), ::testing::IsEmpty());
}

TEST_F(Pins, TwoFetchesAtOnceSmallestFirst) {
  auto folder = tree_->AddFolder("Отмеченное");
  std::map<std::string, std::string> files;  // id → content
  std::vector<std::string> bySize;           // smallest first
  // Added out of size order, so starting them in the order of adding would fail the test.
  for (size_t size : {4000, 1000, 3000, 2000}) {
    std::string bytes = Bytes(size, size);
    auto id = AddFile(fmt::format("{}.bin", size), folder, bytes);
    files[id] = bytes;
    bySize.push_back(id);
  }
  std::sort(bySize.begin(), bySize.end(), [&](const auto& x, const auto& y) { return files[x].size() < files[y].size(); });
  // 500 bytes is less than the smallest file, so each fetch hangs partway and keeps its place.
  content_->SetFaults({.stallAfter = 500});
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(folder);
  EngineAccess::kickPins(e);

  ASSERT_TRUE(Eventually([&] { return Asked().size() == 2; }));
  std::this_thread::sleep_for(50ms);  // a third would have been asked for by now
  // The two requests run side by side and may reach the node in either order, so only the set is
  // compared.
  EXPECT_THAT(Asked(), ::testing::UnorderedElementsAre(bySize[0], bySize[1]));

  // Faults are cleared before the release, so the two files still waiting do not stall in their
  // turn.
  content_->SetFaults({});
  node_->Release();
  ASSERT_TRUE(Eventually([&] { return EngineAccess::pinsIdle(e); }));
  auto asked = Asked();
  // Four requests for four files: the released fetches finished without asking again.
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_THAT(std::vector(asked.begin() + 2, asked.end()), ::testing::UnorderedElementsAre(bySize[2], bySize[3]));
  for (const auto& [id, bytes] : files) EXPECT_TRUE(Local(id, bytes)) << id;
}

TEST_F(Pins, ClosingEndsThePassAndTheNextFetchResumes) {
  const size_t kStall = 30000;
  std::string bytes = Bytes(90000, 7);
  auto id = AddFile("фильм.mkv", std::nullopt, bytes);
  content_->SetFaults({.stallAfter = kStall}, 1);
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(id);
  EngineAccess::kickPins(e);
  // Waiting for exactly 30000 bytes on disk fixes the offset that the resumed request must name.
  ASSERT_TRUE(Eventually([&] { return PartialSize(id) == static_cast<int64_t>(kStall); }));

  e.Close();  // returns only once the pass and its fetch have ended
  EXPECT_TRUE(EngineAccess::pinsIdle(e));
  EXPECT_EQ((*idx_->Placed(id))->Content, index::kContentPartial);
  // The partial bytes are kept with the hash of the version they belong to; "?" makes a missing
  // record fail the comparison.
  EXPECT_EQ(idx_->PartialVersion(id).value_or("?"), arkel::Sha256Hex(bytes));
  EngineAccess::kickPins(e);  // a closed engine starts no pass
  EXPECT_TRUE(EngineAccess::pinsIdle(e));

  Engine& next = MakeWithCache();
  auto r = next.Fetch(ctx_, id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ReadFile(*r), bytes);
  // The resumed request is "bytes=30000-", which leaves 60000 of the 90000 bytes to send.
  EXPECT_EQ(node_->Log().back().Header("Range"), fmt::format("bytes={}-", kStall));
}

TEST_F(Pins, TheLoopsEndCancelsItsPinJobs) {
  std::string bytes = Bytes(60000, 8);
  auto id = AddFile("образ.iso", std::nullopt, bytes);
  content_->SetFaults({.stallAfter = 1000});
  MakeWithCache();
  ASSERT_FALSE(engine_->Walk(ctx_));
  Pin(id);
  StartRun();
  ASSERT_TRUE(Eventually([&] { return PartialSize(id) == 1000; }));
  StopRun();  // Run returns once the job has ended
  EXPECT_EQ((*idx_->Placed(id))->Content, index::kContentPartial);
  EXPECT_TRUE(Eventually([&] { return EngineAccess::pinsIdle(*engine_); }));
}

TEST_F(Pins, FailuresWaitAndAreToldOncePerKind) {
  base::FakeClock clock;
  // Added through the tree directly, because the fixture's AddFile would also store content.
  auto id = tree_->AddFile("потерянный.doc", std::nullopt, 10, std::string(64, 'd'));  // no content on the node
  Options o;
  o.Now = &clock;
  Engine& e = MakeWithCache(o);
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(id);

  Pass();
  ASSERT_EQ(Asked().size(), 1u);
  ASSERT_EQ(ErrorCount(), 1u);
  EXPECT_TRUE(api::IsKind(Errors()[0], api::KindNotFound)) << Errors()[0];

  // The asked field is the total of requests so far, not those of one step.
  struct Step {
    nanoseconds advance;
    size_t asked;
  };
  // 60 s after the first failure, then 120 s after the second.
  for (const auto& s : {Step{59s, 1}, Step{1s, 2}, Step{119s, 2}, Step{1s, 3}}) {
    clock.Advance(s.advance);
    Pass();
    EXPECT_EQ(Asked().size(), s.asked);
  }
  EXPECT_EQ(ErrorCount(), 1u);  // the same kind is not told again

  // A wake-up forgets the delays; success forgets the told kinds.
  content_->Put(id, "0123456789");
  // The size may stay at 10, as the new content is ten bytes long.
  auto item = *tree_->Find(id);
  item.sha256 = arkel::Sha256Hex("0123456789");
  tree_->Put(item);
  ASSERT_FALSE(e.ReadFeed(ctx_));
  ASSERT_TRUE(Eventually([&] { return EngineAccess::pinsIdle(e); }));
  // The clock has not moved since the third failure, so the old version would still be waiting.
  EXPECT_EQ(Asked().size(), 4u);  // a new version is tried at once
  EXPECT_TRUE(Local(id, "0123456789"));
  EXPECT_EQ(ErrorCount(), 1u);
}

// Results are fed in directly, without rows or downloads, so only the delay bookkeeping is under
// test.
TEST_F(Pins, RetryDelays) {
  base::FakeClock clock;
  Options o;
  o.Now = &clock;
  Engine& e = MakeWithCache(o);
  const std::string v1(64, '1'), v2(64, '2');
  base::Error other = api::Error{.Kind = api::KindServer, .Status = 500}.Err();
  base::Error timeout = api::NetFailure(api::NetError::Timeout);

  // Failures of one version in a row, and how long each makes the entry wait.
  struct Case {
    base::Error err;
    nanoseconds wait;
  };
  // Server failures double the wait from 60 s up to a cap of 3600 s, where 3840 s would be next. A
  // timeout, a passed deadline or an unreachable node waits 60 s and sets the count back to one,
  // so the server failure after it waits 120 s.
  for (const auto& c : std::vector<Case>{{other, 60s},
                                         {other, 120s},
                                         {other, 240s},
                                         {timeout, 60s},
                                         {other, 120s},
                                         {base::ErrDeadlineExceeded, 60s},
                                         {api::Error{.Kind = api::KindUnreachable}.Err(), 60s},
                                         {other, 120s},
                                         {other, 240s},
                                         {other, 480s},
                                         {other, 960s},
                                         {other, 1920s},
                                         {other, 3600s},
                                         {other, 3600s}}) {
    EngineAccess::pinResult(e, "f", v1, c.err);
    // Checks both sides of the limit: still delayed one second before the end, free exactly at it.
    clock.Advance(c.wait - 1s);
    EXPECT_TRUE(EngineAccess::delayed(e, "f", v1)) << c.err << " " << c.wait.count();
    clock.Advance(1s);
    EXPECT_FALSE(EngineAccess::delayed(e, "f", v1)) << c.err << " " << c.wait.count();
  }
  // A new version is tried at once and starts its own count.
  EngineAccess::pinResult(e, "f", v1, other);
  // The order of these two checks matters: asking about v2 is what drops the delay held for v1.
  EXPECT_FALSE(EngineAccess::delayed(e, "f", v2));
  EXPECT_FALSE(EngineAccess::delayed(e, "f", v1));  // the old delay went with the old version
  EngineAccess::pinResult(e, "f", v2, other);
  // 60 s is enough only because v2 starts afresh; v1 had reached the 3600 s cap.
  clock.Advance(60s);
  EXPECT_FALSE(EngineAccess::delayed(e, "f", v2));
  // Success forgets the delay.
  EngineAccess::pinResult(e, "f", v2, other);
  EngineAccess::pinResult(e, "f", v2, {});
  EXPECT_FALSE(EngineAccess::delayed(e, "f", v2));
  // Each kind was told once for the entry: the server failure, the timeout
  // (with the passed deadline: neither is the service's failure) and the
  // unreachable node.
  EXPECT_EQ(ErrorCount(), 3u);
}

TEST_F(Pins, ShortOfSpaceTellsOncePerShortage) {
  // 1536 MiB free, of which the engine holds back 1024, leaves 512 for pins, less than the 600
  // needed.
  std::atomic<uint64_t> free = 3 * GiB / 2;
  std::atomic<bool> pending = false;
  auto big = tree_->AddFile("большой.bin", std::nullopt, 600 * MiB, std::string(64, 'e'));
  Options o = Recording();
  o.FreeSpace = [&](std::string_view dir) -> base::Result<uint64_t> {
    EXPECT_EQ(dir, cache_->Dir());
    // Zero serves as the test's switch for a failing query, not as a full disk.
    if (free == 0) return base::Fail(base::Error::New("диск не отвечает"));
    return free.load();
  };
  o.IsPending = [&](std::string_view) { return pending.load(); };
  Engine& e = MakeWithCache(o);
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(big);

  Pass();
  using Notice = std::pair<std::string, std::string>;
  const Notice want{"Не хватает места на диске", "Отмеченное «большой.bin» не скачано: нужно 600 МБ, свободно 512 МБ"};
  EXPECT_THAT(Notices(), ::testing::ElementsAre(want));
  Pass();  // the same shortage again: no second notice
  EXPECT_THAT(Notices(), ::testing::ElementsAre(want));
  // The pending file is passed over, so this pass meets no shortage and the next one is told anew.
  pending = true;  // a pass without shortage
  Pass();
  pending = false;
  // 512 MiB is below the 1024 held back, and the notice shows 0 rather than a negative or wrapped
  // amount.
  free = GiB / 2;
  Pass();
  const Notice none{"Не хватает места на диске", "Отмеченное «большой.bin» не скачано: нужно 600 МБ, свободно 0 Б"};
  EXPECT_THAT(Notices(), ::testing::ElementsAre(want, none));
  // Space is checked before the node is asked for content.
  EXPECT_THAT(Asked(), ::testing::IsEmpty());

  free = 0;
  Pass();
  ASSERT_EQ(ErrorCount(), 1u);
  EXPECT_EQ(Errors()[0].Message(), "Не удалось узнать свободное место на диске: диск не отвечает");
}

TEST_F(Pins, SpacePromisedToRunningJobsCountsAsUsed) {
  auto folder = tree_->AddFolder("Отмеченное");
  // Entries larger than what the node sends; the stalled first never ends on its own.
  auto first = tree_->AddFile("первый", folder, 60 * MiB, std::string(64, 'a'));
  auto second = tree_->AddFile("второй", folder, 70 * MiB, std::string(64, 'b'));
  content_->Put(first, Bytes(2000, 1));
  content_->SetFaults({.stallAfter = 100});
  Options o = Recording();
  // The free space never changes here, so the drop must come from the promise: 100 MiB remain
  // above the 1 GiB held back, the first file claims 60, and the 40 left are too few for 70.
  o.FreeSpace = [](std::string_view) -> base::Result<uint64_t> { return GiB + 100 * MiB; };
  Engine& e = MakeWithCache(o);
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(folder);
  EngineAccess::kickPins(e);

  ASSERT_TRUE(Eventually([&] { return !Notices().empty() && !Asked().empty(); }));
  EXPECT_EQ(Notices()[0].second, "Отмеченное «второй» не скачано: нужно 70 МБ, свободно 40 МБ");
  EXPECT_THAT(Asked(), ::testing::ElementsAre(first));
  EXPECT_EQ((*idx_->Placed(second))->Content, index::kContentCloud);
  // The stalled fetch would otherwise keep the pass from ending.
  EngineAccess::cancelPinJobs(e, true);
  EXPECT_TRUE(Eventually([&] { return EngineAccess::pinsIdle(e); }));
}

TEST_F(Pins, OnlyLiveRowsUnderAPinnedRowArePinned) {
  auto live = tree_->AddFolder("Живая");
  auto inLive = tree_->AddFile("в живой", live, 1, std::string(64, 'a'));
  auto trashed = tree_->AddFolder("Удалённая");
  auto inTrashed = tree_->AddFile("в удалённой", trashed, 1, std::string(64, 'b'));
  auto loose = tree_->AddFile("сама по себе", std::nullopt, 1, std::string(64, 'c'));
  // The folder and its file are each marked deleted before the walk, so the index receives both as
  // trashed.
  for (const auto& id : {trashed, inTrashed}) {
    auto item = *tree_->Find(id);
    item.deletedAt = "2026-01-02T03:04:05Z";
    tree_->Put(item);
  }
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(live);
  // The pin on a trashed folder is set, yet neither the folder nor its file counts as pinned.
  Pin(trashed);

  struct Case {
    std::string id;
    bool pinned;
  };
  // An unknown id gives false, not an error.
  for (const auto& c : {Case{live, true}, Case{inLive, true}, Case{trashed, false}, Case{inTrashed, false},
                        Case{loose, false}, Case{"нет такой", false}}) {
    auto r = EngineAccess::pinnedBy(e, c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.pinned) << c.id;
  }
  Pass();
  // The node holds no content for this file, so only the request is checked, not a download.
  EXPECT_THAT(Asked(), ::testing::ElementsAre(inLive));
}

}  // namespace
}  // namespace velkor::engine::enginetest
