/*
 * Drives the provider with a scripted source, a cache on a substitute disk and a clock the tests
 * move by hand. Tests script the source's answers, call Image, then compare the number of calls,
 * the cache files and the reports. Where callers must overlap, a held answer keeps the download
 * open until the test has seen them all waiting. When a script runs out of answers its last one
 * repeats, so a single entry can serve a whole test.
 */
#include "windows/thumbs/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "windows/thumbs/fixture_test.h"

namespace velkor::thumbs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a file's bytes unchanged; a file that cannot be opened gives an empty string, which
// matches no picture.
std::string readHost(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ThumbsTest, FetchesFitsAndThenServesFromTheCache) {
  auto p = MakeProvider();
  std::string bytes = WebP(1000, 500);
  src_->Script({{.bytes = bytes}});
  auto img = p->Image(ctx_, 256, Photo());
  ASSERT_TRUE(img.has_value()) << img.error();
  EXPECT_EQ(img->W, 256);
  EXPECT_EQ(img->H, 128);
  // The disk holds the node's bytes as they came, not the fitted 256×128 picture, so one file can
  // serve other boxes.
  EXPECT_EQ(readHost(world_.Host(std::string(kData) + "\\thumbs\\3f\\3f09aa11bb22cc33-tile.webp")), bytes);

  // The same version under another id and name shares the file; nothing is asked again.
  auto again = p->Image(ctx_, 200, Photo(kSHA, "other.png"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->W, 200);
  EXPECT_EQ(src_->Calls(), 1);
  // Boxes 256 and 200 both map to "tile" and so share one key.
  EXPECT_THAT(src_->Sizes(), ElementsAre("tile"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ThumbsTest, BoxesUpTo320AskForTilesAndLargerForPreviews) {
  auto p = MakeProvider();
  src_->Script({{.bytes = WebP(40, 30)}});
  ASSERT_TRUE(p->Image(ctx_, 320, Photo()).has_value());
  ASSERT_TRUE(p->Image(ctx_, 321, Photo()).has_value());
  // The size word is part of the key, so the same version is fetched and stored once for each
  // word.
  EXPECT_THAT(src_->Sizes(), ElementsAre("tile", "preview"));
  EXPECT_TRUE(Cached(kSHA, "tile"));
  EXPECT_TRUE(Cached(kSHA, "preview"));
}

TEST_F(ThumbsTest, NoThumbnailWithoutTouchingDiskOrNode) {
  auto p = MakeProvider();
  src_->Script({{.bytes = WebP(8, 8)}});
  Item held = Photo();
  held.Held = true;
  Item noId = Photo();
  noId.ID.clear();
  // The first two lack permission or an id, the next four have a version that cannot be a key, and
  // the last three have no listed extension. The last three do get as far as a cache lookup, which
  // must not create the folder.
  const Item cases[] = {held, noId, Photo(""), Photo("3f0"), Photo("3f0g1234"), Photo("3f0ж1234"),
                        Photo(kSHA, "notes.txt"), Photo(kSHA, "noext"), Photo(kSHA, "dot.")};
  for (const auto& it : cases) {
    SCOPED_TRACE(it.SHA + " " + it.Name);
    auto r = p->Image(ctx_, 96, it);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrNoThumbnail)) << r.error();
  }
  EXPECT_EQ(src_->Calls(), 0);
  EXPECT_FALSE(std::filesystem::exists(world_.Host(std::string(kData) + "\\thumbs")));
}

TEST_F(ThumbsTest, UnlistedExtensionIsServedFromTheCacheButNeverFetched) {
  auto p = MakeProvider();
  src_->Script({{.bytes = WebP(16, 16)}});
  ASSERT_TRUE(p->Image(ctx_, 96, Photo()).has_value());
  // The provider asks for the list on every miss, so the change works without building a new one.
  SetExtensions({});
  EXPECT_TRUE(p->Image(ctx_, 96, Photo()).has_value());
  auto other = p->Image(ctx_, 96, Photo("abcdef01"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrNoThumbnail));
  EXPECT_EQ(src_->Calls(), 1);
  SetExtensions({".JPG"});
  // The refusal above was not stored as a miss: once the extension is listed, the same version is
  // fetched.
  EXPECT_TRUE(p->Image(ctx_, 96, Photo("abcdef01", "Снимок.Jpg")).has_value());
}

TEST_F(ThumbsTest, TenRequestsShareOneDownloadAndAllGivingUpCancelsIt) {
  auto p = MakeProvider();
  // Held open so that all ten callers can join before the answer arrives.
  src_->Script({{.bytes = WebP(20, 20), .hold = true}});
  std::vector<std::jthread> callers;
  std::vector<base::Result<Image>> got(10, base::Fail(base::Error::New("не было")));
  // Each thread writes only its own element, so the vector needs no lock.
  for (int i = 0; i < 10; ++i) callers.emplace_back([&, i] { got[i] = p->Image(ctx_, 96, Photo()); });
  while (src_->Calls() < 1 || p->Waiting() < 10) std::this_thread::sleep_for(1ms);
  src_->Release();
  // Clearing the vector joins the threads, which must happen before their results are read.
  callers.clear();
  for (auto& g : got) ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(src_->Calls(), 1);

  // Ten callers that all give up: the node's call is cancelled at once.
  auto src2 = std::make_shared<ScriptedSource>();
  // Set before MakeProvider, which builds the next provider on the current source.
  src_ = src2;
  auto p3 = MakeProvider();
  src2->Script({{.bytes = WebP(20, 20), .hold = true}});
  std::vector<std::pair<base::Context, base::CancelFunc>> ctxs;
  for (int i = 0; i < 10; ++i) ctxs.push_back(base::WithCancel(base::Context::Background()));
  std::vector<base::Error> errs(10);
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&, i] {
      auto r = p3->Image(ctxs[i].first, 96, Photo("beef0001"));
      errs[i] = r ? base::Error() : r.error();
    });
  }
  while (src2->Calls() < 1 || p3->Waiting() < 10) std::this_thread::sleep_for(1ms);
  // Nine callers leave, and the download goes on because its context does not depend on any one
  // caller's.
  for (int i = 0; i < 9; ++i) ctxs[i].second();
  while (p3->Waiting() > 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(src2->Canceled(), 0);  // one waiter left keeps it
  ctxs[9].second();
  callers.clear();
  for (auto& e : errs) EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e;
  // Close waits for the download task, so the counts below are final.
  p3->Close();
  EXPECT_EQ(src2->Canceled(), 1);
  EXPECT_EQ(src2->Calls(), 1);
  EXPECT_TRUE(Reports().empty());  // a fetch nobody wants is not reported
}

TEST_F(ThumbsTest, AtMostFourDownloadsAtOnce) {
  auto p = MakeProvider();
  src_->Script({{.bytes = WebP(4, 4), .hold = true}});
  std::vector<std::jthread> callers;
  for (int i = 0; i < 6; ++i) {
    // Six different versions make six separate downloads; equal ones would share a single flight
    // and never fill the slots.
    callers.emplace_back([&, i] { EXPECT_TRUE(p->Image(ctx_, 96, Photo(fmt::format("abc{:04}", i))).has_value()); });
  }
  while (src_->Calls() < 4) std::this_thread::sleep_for(1ms);
  // Gives a wrong fifth call time to show itself before the count is checked.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(src_->Calls(), 4);
  src_->Release();
  callers.clear();
  // As the held calls finish, their slots pass to the two requests still waiting.
  EXPECT_EQ(src_->Calls(), 6);
}

TEST_F(ThumbsTest, A503IsAskedThreeTimesTwoSecondsApartThenReportedOnce) {
  auto p = MakeProvider();
  src_->Script({{.status = 503}});
  std::jthread caller([&] {
    auto r = p->Image(ctx_, 96, Photo());
    ASSERT_FALSE(r.has_value());
    auto* e = base::As<api::Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 503);
  });
  for (int call = 1; call <= 2; ++call) {
    // The pause must have begun before the clock moves, or the advance would not count towards it.
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(src_->Calls(), call);
    // One millisecond short of the 2 s pause nothing may be asked; the next millisecond completes
    // it.
    clock_.Advance(1999ms);
    EXPECT_EQ(src_->Calls(), call);
    clock_.Advance(1ms);
  }
  caller.join();
  EXPECT_EQ(src_->Calls(), 3);
  // The two earlier 503s lead to pauses, not reports; only the final one gives a line.
  EXPECT_THAT(Reports(), ElementsAre("fetch: Миниатюра: сервер не дал картинку: Сервер не ответил (503)"));
}

TEST_F(ThumbsTest, OtherFailuresAreNotRetriedAndNotRemembered) {
  auto p = MakeProvider();
  // The second answer is a good picture, so the next request succeeds only if the 500 was neither
  // repeated at once nor remembered.
  src_->Script({{.status = 500}, {.bytes = WebP(8, 8)}});
  EXPECT_FALSE(p->Image(ctx_, 96, Photo()).has_value());
  EXPECT_EQ(src_->Calls(), 1);
  EXPECT_TRUE(p->Image(ctx_, 96, Photo()).has_value());
  EXPECT_EQ(src_->Calls(), 2);
}

TEST_F(ThumbsTest, MissesAreRememberedInTwoGenerations) {
  auto p = MakeProvider();
  // An empty answer without a failure is the node's word that it makes no thumbnail, the one
  // result that is remembered.
  src_->Script({{.bytes = std::nullopt}});
  // Eight hexadecimal digits make a valid version for each number: 5000 becomes 00001388.
  auto sha = [](int i) { return fmt::format("{:08x}", i); };
  auto ask = [&](int i) { return p->Image(ctx_, 96, Photo(sha(i))); };
  auto r = ask(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNoThumbnail));
  EXPECT_FALSE(ask(0).has_value());
  EXPECT_EQ(src_->Calls(), 1);
  // 4999 more fill the first generation; the 5001st starts a new one, key 0 in the old.
  for (int i = 1; i <= 5000; ++i) ask(i);
  // Key 0 was asked once and keys 1 to 5000 once each: 5001 calls.
  EXPECT_EQ(src_->Calls(), 5001);
  EXPECT_FALSE(ask(0).has_value());  // found in the old generation: moved into the current one
  EXPECT_EQ(src_->Calls(), 5001);
  // Key 1 stays in the old generation; 4998 new keys fill the current one and
  // the next rotation drops the old one with key 1, but key 0 moved along.
  for (int i = 5001; i <= 9999; ++i) ask(i);
  // The current generation held keys 5000 and 0, so 5001 to 9998 bring it to 5000 keys and 9999
  // causes the rotation. Key 0 is now in the old generation and key 1 in neither.
  int before = src_->Calls();
  ask(0);
  EXPECT_EQ(src_->Calls(), before);
  ask(1);
  EXPECT_EQ(src_->Calls(), before + 1);
}

TEST_F(ThumbsTest, BadImagesFromTheNodeAreNeverKept) {
  struct Case {
    Damage d;
    bool headerRefused;  // refused before decoding
  };
  // The first three fail the header check and are never written. The last two pass it, are stored,
  // and are dropped again when decoding fails, so both routes must end with no file.
  const Case cases[] = {{Damage::CutHeader, true},
                        {Damage::NotWebP, true},
                        {Damage::Oversized, true},
                        {Damage::Truncated, false},
                        {Damage::Corrupt, false}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(NameOf(c.d));
    auto p = MakeProvider();
    // A version for each case, since the good picture stored at the end of one would otherwise
    // answer the next.
    std::string sha = fmt::format("dead{:04}", i++);
    src_->Script({{.bytes = Damaged(c.d)}});
    int calls = src_->Calls();
    auto r = p->Image(ctx_, 96, Photo(sha));
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Cached(sha, "tile"));
    if (c.headerRefused) {
      EXPECT_TRUE(base::Is(r.error(), ErrNotWebP)) << r.error();
      EXPECT_THAT(Reports().back(), HasSubstr("ответ сервера не читается как WebP"));
    } else {
      EXPECT_THAT(Reports().back(), HasSubstr("сервер прислал картинку, которую не удалось прочитать"));
    }
    // Not remembered as a miss: the next request asks again.
    src_->Script({{.bytes = WebP(8, 8)}});
    EXPECT_TRUE(p->Image(ctx_, 96, Photo(sha)).has_value());
    // One call for the damaged answer and one for the good one; the source is shared by the cases,
    // hence the difference.
    EXPECT_EQ(src_->Calls(), calls + 2);
  }
}

TEST_F(ThumbsTest, DamagedCacheFilesAreDroppedAndFetchedAgain) {
  for (Damage d : {Damage::Truncated, Damage::CutHeader, Damage::Corrupt, Damage::Oversized, Damage::NotWebP}) {
    SCOPED_TRACE(NameOf(d));
    auto p = MakeProvider();
    // The cache stores bytes without judging them, which lets the test plant a damaged file; false
    // means the write succeeded.
    ASSERT_FALSE(cache_->Put(kSHA, "tile", Damaged(d)));
    std::string good = WebP(30, 20);
    src_->Script({{.bytes = good}});
    int calls = src_->Calls();
    auto r = p->Image(ctx_, 96, Photo());
    ASSERT_TRUE(r.has_value()) << r.error();
    // The caller sees no failure: the unreadable file is dropped and a single download replaces it
    // within the same request.
    EXPECT_EQ(src_->Calls(), calls + 1);
    EXPECT_EQ(readHost(world_.Host(cache_->Path(kSHA, "tile"))), good);
    cache_->Drop(kSHA, "tile");
  }
}

TEST_F(ThumbsTest, FailuresInsideTheDecoderOrTheSourceAreCaught) {
  // The bytes have a whole header and are stored before the decoder throws. safeDecode turns the
  // exception into a failure, and Image then removes the file.
  auto p = MakeProvider({.decode = [](std::string_view) -> base::Result<Image> {
    throw std::runtime_error("декодер упал");
  }});
  src_->Script({{.bytes = WebP(8, 8)}});
  auto r = p->Image(ctx_, 96, Photo());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "сбой чтения WebP: декодер упал");
  EXPECT_FALSE(Cached(kSHA, "tile"));

  auto q = MakeProvider();
  // This exception arises in the download task, where run catches it; without that the waiting
  // caller would never receive an answer.
  src_->Script({{.thrown = true}});
  auto s = q->Image(ctx_, 96, Photo("abcd1234"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "сбой чтения миниатюры: источник сломался");
  EXPECT_THAT(Reports().back(), "decode: Миниатюра: сбой при чтении ответа сервера: источник сломался");
}

TEST_F(ThumbsTest, PreviewsAreKeptMostRecentlyUsedFirst) {
  std::atomic<int> decodes{0};
  auto p = MakeProvider({.decode = [&](std::string_view b) -> base::Result<Image> {
    ++decodes;
    return DecodeWebP(b);
  }});
  src_->Script({{.bytes = WebP(10, 10)}});
  auto sha = [](int i) { return fmt::format("cafe{:04}", i); };
  // A box of 400 asks for previews. At 100 pixels each they come nowhere near the pixel limit, so
  // the limit of 32 images is what evicts.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(p->Image(ctx_, 400, Photo(sha(i))).has_value());
  EXPECT_EQ(decodes, 33);
  // The 33rd evicted key 0; key 1 is still in memory.
  ASSERT_TRUE(p->Image(ctx_, 400, Photo(sha(1))).has_value());
  EXPECT_EQ(decodes, 33);
  // Key 1 was moved to the front by its last use, so bringing key 0 back evicts key 2.
  ASSERT_TRUE(p->Image(ctx_, 400, Photo(sha(0))).has_value());
  EXPECT_EQ(decodes, 34);  // read from the disk cache again
  // Tiles are never kept.
  ASSERT_TRUE(p->Image(ctx_, 100, Photo(sha(40))).has_value());
  ASSERT_TRUE(p->Image(ctx_, 100, Photo(sha(40))).has_value());
  // Each of the two tile requests decodes once, taking the count from 34 to 36.
  EXPECT_EQ(decodes, 36);
}

TEST_F(ThumbsTest, APreviewOfMoreThan4096By4096IsNeverKept) {
  std::atomic<int> decodes{0};
  // The decoder is replaced to return 4097 × 4096 = 16,781,312 pixels, 4096 over the limit, which
  // DecodeWebP would refuse.
  auto p = MakeProvider({.decode = [&](std::string_view) -> base::Result<Image> {
    ++decodes;
    Image img;
    img.W = 4097;
    img.H = 4096;
    img.Pix.assign(size_t(img.W) * img.H * 4, 255);
    return img;
  }});
  src_->Script({{.bytes = WebP(4, 4)}});
  ASSERT_TRUE(p->Image(ctx_, 400, Photo()).has_value());
  ASSERT_TRUE(p->Image(ctx_, 400, Photo()).has_value());
  // The picture is still served, but as it is not kept in memory the second request decodes again.
  EXPECT_EQ(decodes, 2);
}

}  // namespace
}  // namespace velkor::thumbs
