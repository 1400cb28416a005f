/*
 * Runs content fetches against the substitute node and compares the returned path, the cache
 * files, the index rows and the node's request log. Tests walk the tree first, because Fetch takes
 * the entry's version from the index. The tree names the hash and content_ serves the bytes, so a
 * test can make them disagree. Downloads are counted twice, by the engine and by the node, which
 * shows when content came from the cache without a request.
 */
#include <future>

#include "core/arkel/sha256.h"
#include "core/engine/access_test.h"
#include "core/engine/content_test.h"

namespace velkor::engine::enginetest {
namespace {

// Fetch tests for the cache before it looks the entry up, so a valid, indexed file still gets
// ErrNoCache.
TEST_F(Content, WithoutACacheFetchFailsAndNothingIsPinned) {
  auto id = tree_->AddFile("a.txt", std::nullopt, 3, arkel::Sha256Hex("abc"));
  Engine& e = Make();
  ASSERT_FALSE(e.Walk(ctx_));
  Pin(id);

  auto r = e.Fetch(ctx_, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrNoCache);
  EngineAccess::kickPins(e);
  EXPECT_TRUE(EngineAccess::pinsIdle(e));
  EXPECT_EQ(e.Downloads(), 0);
}

// Every case here is refused before fetch raises its download count, so both counters stay at 0 at
// the end.
TEST_F(Content, FixedFailures) {
  auto folder = tree_->AddFolder("Папка");
  auto noSha = tree_->Put({.name = "без хеша", .size = 1});
  // 63 characters, one short of the 64 hex digits of a SHA-256.
  auto shortSha = tree_->AddFile("короткий", std::nullopt, 1, std::string(63, 'a'));
  // The hash has the full length, so this entry passes the version check and fails on the partial
  // path made from its id.
  auto colon = tree_->Put({.id = "a:b", .name = "двоеточие", .size = 1, .sha256 = std::string(64, 'a')});
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));

  auto missing = e.Fetch(ctx_, "нет такого");
  ASSERT_FALSE(missing);
  auto* ae = base::As<api::Error>(missing.error());
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Kind, api::KindNotFound);
  EXPECT_EQ(ae->Status, 404);
  EXPECT_EQ(ae->Message, "Элемент не найден");

  struct Case {
    std::string id;
    base::Error want;
  };
  for (const auto& c : {Case{folder, ErrFolder}, Case{noSha, ErrNoVersion}, Case{shortSha, ErrNoVersion},
                        Case{colon, ErrBadEntryID}}) {
    auto r = e.Fetch(ctx_, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.want) << c.id << ": " << r.error();
  }
  EXPECT_EQ(e.Downloads(), 0);
  EXPECT_EQ(content_->Downloads(), 0u);
}

// The first fetch takes the whole download path, the second goes through adopt.
TEST_F(Content, DownloadsIntoTheCacheOnceAndAdoptsAfterwards) {
  std::vector<std::string> downloaded;
  std::mutex mu;
  Options o;
  o.OnDownloaded = [&](std::string_view id) {
    std::lock_guard lk(mu);
    downloaded.emplace_back(id);
  };
  std::string bytes = Bytes(300000, 1);
  std::string sha = arkel::Sha256Hex(bytes);
  // The server may name the version in capitals; the cache keeps it in lower case.
  auto id = tree_->AddFile("отчёт.pdf", std::nullopt, bytes.size(), Upper(sha));
  content_->Put(id, bytes);
  Engine& e = MakeWithCache(std::move(o));
  ASSERT_FALSE(e.Walk(ctx_));

  std::vector<int64_t> progress;
  auto r = e.Fetch(ctx_, id, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, cache_->Path(sha));
  EXPECT_EQ(ReadFile(*r), bytes);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<int64_t>(bytes.size()));
  EXPECT_FALSE(fs::exists(cache_->PartialPath(id)));
  // The fallback "?" keeps a failed read from passing for an empty record.
  EXPECT_EQ(idx_->PartialVersion(id).value_or("?"), "");
  auto row = idx_->Placed(id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Content, index::kContentLocal);
  EXPECT_EQ((*row)->ContentSHA, sha);

  // Content already in the cache is taken as it is, without a request.
  auto again = e.Fetch(ctx_, id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(content_->Downloads(), 1u);
  EXPECT_EQ(e.Downloads(), 1);
  // The callback runs on the fetch's task, hence the lock. It is told of adopted content too: two
  // calls for one download.
  std::lock_guard lk(mu);
  EXPECT_THAT(downloaded, ::testing::ElementsAre(id, id));
}

// The same 70000 bytes are planted in both cases, so the recorded version alone decides. Recorded
// for sha, the download asks for the rest from byte 70000; recorded for another version, it sends
// no range.
TEST_F(Content, ResumesFromThePartialFileOfTheSameVersionOnly) {
  std::string bytes = Bytes(200000, 2);
  std::string sha = arkel::Sha256Hex(bytes);
  auto id = tree_->AddFile("видео.mp4", std::nullopt, bytes.size(), sha);
  content_->Put(id, bytes);
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));
  // The partial file is written by hand before a fetch has had a chance to make its folder.
  fs::create_directories(fs::path(cache_->PartialPath(id)).parent_path());

  struct Case {
    std::string recorded;  // the version the partial file is recorded for
    std::string range;     // the range the download asks for
  };
  for (const auto& c : {Case{sha, "bytes=70000-"}, Case{std::string(64, 'b'), ""}}) {
    WriteFile(cache_->PartialPath(id), bytes.substr(0, 70000));
    ASSERT_FALSE(idx_->SetPartialVersion(id, c.recorded));
    // Without this the second case would adopt the file fetched by the first and send no request.
    fs::remove(cache_->Path(sha));
    size_t before = node_->Log().size();

    auto r = e.Fetch(ctx_, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(ReadFile(*r), bytes);
    std::vector<std::string> ranges;
    auto log = node_->Log();
    for (size_t i = before; i < log.size(); ++i) {
      if (log[i].method == "GET" && log[i].path == "/api/files/" + id + "/download") {
        ranges.push_back(log[i].Header("Range"));
      }
    }
    EXPECT_THAT(ranges, ::testing::ElementsAre(c.range)) << c.recorded;
    EXPECT_EQ(idx_->PartialVersion(id).value_or("?"), "");
  }
}

// The index knows the 5000-byte version while the node serves 6000 other bytes.
TEST_F(Content, AnotherVersionOnTheServerIsContentChanged) {
  std::string old = Bytes(5000, 3), now = Bytes(6000, 4);
  auto id = tree_->AddFile("таблица.xlsx", std::nullopt, old.size(), arkel::Sha256Hex(old));
  content_->Put(id, now);  // the node already holds a newer version
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));

  auto r = e.Fetch(ctx_, id);
  ASSERT_FALSE(r);
  auto* ae = base::As<api::Error>(r.error());
  ASSERT_NE(ae, nullptr) << r.error();
  EXPECT_EQ(ae->Kind, api::KindContentChanged);
  EXPECT_EQ(ae->CurrentSHA256, arkel::Sha256Hex(now));
  EXPECT_FALSE(fs::exists(cache_->PartialPath(id)));
  EXPECT_EQ(idx_->PartialVersion(id).value_or("?"), "");
  // The newer content is not cached under its own hash either: the index has to learn of it first.
  EXPECT_FALSE(fs::exists(cache_->Path(arkel::Sha256Hex(now))));
  EXPECT_EQ((*idx_->Placed(id))->Content, index::kContentCloud);
}

TEST_F(Content, CallersShareOneDownloadThatEndsWithTheLastOfThem) {
  const size_t kStall = 40000;
  std::string bytes = Bytes(120000, 5);
  std::string sha = arkel::Sha256Hex(bytes);
  auto id = tree_->AddFile("архив.zip", std::nullopt, bytes.size(), sha);
  content_->Put(id, bytes);
  // The node stops after 40000 of 120000 bytes, which holds the download open while callers join
  // and leave.
  content_->SetFaults({.stallAfter = kStall});
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));

  // Two callers, one download; the first gives up, the second gets the file.
  auto [first, leave] = base::WithCancel(ctx_);
  auto a = std::async(std::launch::async, [&, c = first] { return e.Fetch(c, id); });
  auto b = std::async(std::launch::async, [&] { return e.Fetch(ctx_, id); });
  // Both have joined before the first leaves: a caller late to start would find no download to share.
  ASSERT_TRUE(Eventually([&] {
    return PartialSize(id) == static_cast<int64_t>(kStall) && EngineAccess::fetchWaiters(e, id) == 2;
  }));
  // The count falls from 2 to 1, so the download goes on for the second caller.
  leave();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_TRUE(base::Is(ra.error(), base::ErrCanceled)) << ra.error();
  content_->SetFaults({});
  node_->Release();
  auto rb = b.get();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ReadFile(*rb), bytes);
  EXPECT_EQ(content_->Downloads(), 1u);

  // Both give up: the download is cancelled, its bytes kept; a third caller
  // continues from them once the abandoned download has ended.
  fs::remove(*rb);
  content_->SetFaults({.stallAfter = kStall}, 1);
  auto [both, giveUp] = base::WithCancel(ctx_);
  auto c1 = std::async(std::launch::async, [&, c = both] { return e.Fetch(c, id); });
  auto c2 = std::async(std::launch::async, [&, c = both] { return e.Fetch(c, id); });
  ASSERT_TRUE(Eventually([&] {
    return PartialSize(id) == static_cast<int64_t>(kStall) && EngineAccess::fetchWaiters(e, id) == 2;
  }));
  // Both callers hold this context, so the count falls to 0 and the download is cancelled.
  giveUp();
  EXPECT_FALSE(c1.get());
  EXPECT_FALSE(c2.get());
  auto third = e.Fetch(ctx_, id);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(ReadFile(*third), bytes);
  // One shared, one abandoned, one continued from byte 40000.
  EXPECT_EQ(content_->Downloads(), 3u);
  EXPECT_EQ(node_->Log().back().Header("Range"), fmt::format("bytes={}-", kStall));
}

// The watcher throws on the fetch's task. The exception passes through fetch, which keeps the
// partial file, to runFetch, which turns it into the caller's error.
TEST_F(Content, ACaughtFailureOfTheTaskIsReportedAndKeepsThePartialFile) {
  std::vector<std::string> recovered;
  Options o;
  o.Recovered = [&](std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const std::exception& ex) {
      recovered.emplace_back(ex.what());
    }
  };
  std::string bytes = Bytes(150000, 6);
  auto id = tree_->AddFile("письмо.eml", std::nullopt, bytes.size(), arkel::Sha256Hex(bytes));
  content_->Put(id, bytes);
  Engine& e = MakeWithCache(std::move(o));
  ASSERT_FALSE(e.Walk(ctx_));

  auto r = e.Fetch(ctx_, id, [](int64_t) { throw std::runtime_error("сбой наблюдателя"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Внутренняя ошибка при скачивании файла: сбой наблюдателя");
  // Read without a lock: Recovered is called before the fetch closes done, so it has returned by
  // the time Fetch does.
  EXPECT_THAT(recovered, ::testing::ElementsAre("сбой наблюдателя"));
  // How many bytes were written before the first progress call is not fixed, so neither this size
  // nor the later range is checked exactly.
  EXPECT_GT(PartialSize(id), 0);
  EXPECT_EQ((*idx_->Placed(id))->Content, index::kContentPartial);

  // The next fetch continues the kept bytes.
  auto next = e.Fetch(ctx_, id);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(ReadFile(*next), bytes);
  EXPECT_THAT(node_->Log().back().Header("Range"), ::testing::StartsWith("bytes="));
}

// The hash and the five bytes are made up, as nothing is downloaded: the partial file is planted
// and the deletion arrives through the feed.
TEST_F(Content, DeletedEntriesLoseTheirPartialFiles) {
  auto id = tree_->AddFile("черновик.txt", std::nullopt, 10, std::string(64, 'c'));
  Engine& e = MakeWithCache();
  ASSERT_FALSE(e.Walk(ctx_));
  fs::create_directories(fs::path(cache_->PartialPath(id)).parent_path());
  WriteFile(cache_->PartialPath(id), "12345");
  ASSERT_FALSE(idx_->SetPartialVersion(id, std::string(64, 'c')));

  tree_->Purge(id);
  ASSERT_FALSE(e.ReadFeed(ctx_));
  EXPECT_FALSE(fs::exists(cache_->PartialPath(id)));
  // Checked apart from the file, because dropPartials removes files and leaves the records alone.
  EXPECT_EQ(idx_->PartialVersion(id).value_or("?"), "");
}

}  // namespace
}  // namespace velkor::engine::enginetest
