// The release query and the resumable download against substitute nodes.
#include <gtest/gtest.h>

#include "windows/update/fetch.h"
#include "windows/update/fixture_test.h"
#include "windows/update/folder.h"
#include "windows/update/state.h"

namespace velkor::update {
namespace {

using namespace std::chrono_literals;

// Short limits: a stalled node is given up after a fraction of a second.
const FetchLimits kFast{5s, 1s};

// Holds a 700000-byte program and its signed manifest with code 6. The size exceeds two download
// pieces of 262144 bytes, so a whole download takes at least three reads. Tests may replace m_, as
// the one for an overlong body does.
class Fetch : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    bytes_ = ProgramBytes(700'000);
    m_ = Signed(key_, 6, "0.6.0", bytes_);
  }
  // Built from the current m_, so it follows a test that replaces the manifest.
  std::string Part() { return InFolder(kDir, partName(m_)); }
  std::string Done() { return InFolder(kDir, FileName(6)); }
  // The Range header of every download request the node received.
  std::vector<std::string> Ranges(size_t node) {
    // A request without the header shows up as an empty string, so the list's length is also the
    // number of download requests.
    std::vector<std::string> out;
    for (auto& r : nodes_.at(node)->Log()) {
      if (r.path == "/api/app/windows/download") out.push_back(r.Header("Range"));
    }
    return out;
  }
  base::Result<std::string> Download(const FetchLimits& limits = kFast) {
    return download(base::Context::Background(), http_, addresses_, kDir, m_, limits);
  }

  std::string bytes_;
  Manifest m_;
};

TEST_F(Fetch, LatestFromTheFirstNodeThatAnswers) {
  AddRefused();
  auto& empty = AddNode();
  AddNode();
  // A 404 with no "error" text does not mean "not published", so the search has to pass this node
  // and reach the third address.
  empty.Script("GET", "/api/app/windows/latest", {testnode::Answer{.status = 404, .body = ""}});
  Publisher(1).Publish(ManifestJSON(m_).dump(), bytes_);
  // Trailing "/" characters of an address are dropped.
  addresses_[2] += "//";
  auto got = latest(base::Context::Background(), http_, addresses_, kFast);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, m_);
  // The refused address has a place in addresses_ but none in nodes_, so nodes_[0] is the second
  // address and nodes_[1] the third.
  EXPECT_EQ(nodes_[0]->Count("GET", "/api/app/windows/latest"), 1u);
  EXPECT_EQ(nodes_[1]->Count("GET", "/api/app/windows/latest"), 1u);
  EXPECT_EQ(nodes_[1]->Log().back().path, "/api/app/windows/latest");
}

TEST_F(Fetch, NotPublishedStopsAtTheFirstNodeThatSaysSo) {
  AddNode();
  AddNode();
  Publisher(1).Publish(ManifestJSON(m_).dump(), bytes_);
  auto got = latest(base::Context::Background(), http_, addresses_, kFast);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), errNotPublished);
  // The second node does have the release, but the first node's word is final and the second is
  // not asked.
  EXPECT_EQ(Publisher(1).Queries(), 0u);
}

TEST_F(Fetch, LatestFailuresNameTheNode) {
  auto& a = AddNode();
  auto& b = AddNode();
  a.Script("GET", "/api/app/windows/latest", {testnode::Answer{.status = 404, .body = ""}});
  b.Script("GET", "/api/app/windows/latest", {testnode::ErrorAnswer(503, "занято")});
  auto got = latest(base::Context::Background(), http_, addresses_, kFast);
  ASSERT_FALSE(got.has_value());
  // Both nodes fail and only the last failure is returned. The 503 is told by its status alone, as
  // the body's words matter only for a 404.
  EXPECT_EQ(got.error().Message(), addresses_[1] + ": ответ 503");

  // A manifest that does not read is returned as it is (after every node failed).
  a.Script("GET", "/api/app/windows/latest", {testnode::JSONAnswer(200, {{"versionCode", 0}})});
  got = latest(base::Context::Background(), http_, {addresses_[0]}, kFast);
  // No node address stands before this text: the parser's error is passed on unchanged, unlike a
  // transport or status failure.
  EXPECT_EQ(got.error().Message(), "ответ о выпуске: неверный versionCode");

  // A body past 64 KiB is cut there, and what is left does not read.
  auto long_ = ManifestJSON(m_);
  // The padding alone is longer than the 65536-byte cap, so the JSON is cut before its closing
  // brace wherever the key lands.
  long_["padding"] = std::string(70'000, 'x');
  a.Script("GET", "/api/app/windows/latest", {testnode::Answer{.body = long_.dump()}});
  got = latest(base::Context::Background(), http_, {addresses_[0]}, kFast);
  EXPECT_TRUE(got.error().Message().starts_with("ответ о выпуске не разобран: ")) << got.error();

  got = latest(base::Context::Background(), http_, {}, kFast);
  EXPECT_EQ(got.error().Message(), "нет адресов узлов");
}

TEST_F(Fetch, ServerWords) {
  EXPECT_TRUE(serverWords(R"({"error":"нет"})"));
  // These cover each way to false: text that does not parse, a missing key, an empty string, a
  // number, and a value that is not an object.
  for (std::string b : {"", "{}", R"({"error":""})", R"({"error":5})", R"(["error"])", "<html>"}) {
    EXPECT_FALSE(serverWords(b)) << b;
  }
}

TEST_F(Fetch, WholeDownloadBecomesTheProgramRunnableByItsUser) {
  AddNode();
  PublishAll(m_, bytes_);
  auto path = Download();
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, Done());
  EXPECT_EQ(ReadHost(Done()), bytes_);
  EXPECT_EQ(ModeOf(Done()), 0700u);
  EXPECT_FALSE(HostExists(Part()));
  EXPECT_EQ(Ranges(0), std::vector<std::string>{""});
  // Verify returns an error, so false here means the finished file passed.
  EXPECT_FALSE(Verify(m_, *path, Key()));
}

TEST_F(Fetch, ResumesFromThePartialFile) {
  AddNode();
  PublishAll(m_, bytes_);
  WriteHost(Part(), bytes_.substr(0, 1000));
  // The partial file is never runnable.
  EXPECT_EQ(ModeOf(Part()) & 0111, 0u);
  ASSERT_TRUE(Download().has_value());
  // With 1000 bytes on disk, offsets 0 to 999 are held, so the request starts at 1000.
  EXPECT_EQ(Ranges(0), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(ReadHost(Done()), bytes_);
}

TEST_F(Fetch, AnAnswerFromAnotherPlaceIsRefusedAndA200StartsOver) {
  AddNode();
  PublishAll(m_, bytes_);
  WriteHost(Part(), bytes_.substr(0, 1000));
  Publisher(0).SetFaults({.contentRange = "bytes 0-699999/700000"}, 1);
  auto got = Download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), addresses_[0] + ": ответ не с того места файла");
  // The range is compared before anything is written, so a refused answer leaves the kept bytes as
  // they were.
  EXPECT_EQ(ReadHost(Part()), bytes_.substr(0, 1000));

  // A node that ignores the range answers 200: the file starts over from byte 0.
  WriteHost(Part(), std::string(1000, 'z'));
  Publisher(0).SetFaults({.ignoreRange = true}, 1);
  ASSERT_TRUE(Download().has_value());
  EXPECT_EQ(ReadHost(Done()), bytes_);
}

TEST_F(Fetch, APartialFileOfOtherLengths) {
  AddNode();
  PublishAll(m_, bytes_);
  // Longer than the release: fetched again whole.
  WriteHost(Part(), bytes_ + "more");
  ASSERT_TRUE(Download().has_value());
  EXPECT_EQ(ReadHost(Done()), bytes_);
  // The overlong file was emptied first, so the single request carries no Range.
  EXPECT_EQ(Ranges(0), std::vector<std::string>{""});

  // Exactly its size: taken without a request (the check of its content comes after).
  WriteHost(Part(), bytes_);
  ASSERT_TRUE(Download().has_value());
  // Still one, the request of the first download: a partial file of full size returns before any
  // request is made. The finished file from that download is replaced.
  EXPECT_EQ(Publisher(0).Downloads(), 1u);
  EXPECT_EQ(ReadHost(Done()), bytes_);
}

TEST_F(Fetch, ABodyLongerThanAnnouncedIsRefused) {
  AddNode();
  // The node serves 1000000 bytes while the manifest set below announces only 1000.
  PublishAll(m_, bytes_ + std::string(300'000, 'x'));
  Manifest shortM = Signed(key_, 6, "0.6.0", bytes_.substr(0, 1000));
  m_ = shortM;
  auto got = Download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), addresses_[0] + ": файл длиннее объявленного");
  // How much is kept depends on how the body splits into reads: a first read over 1000 bytes
  // writes nothing, while smaller ones may be stored before the limit is hit.
  EXPECT_LE(ReadHost(Part()).size(), 1000u);
  EXPECT_FALSE(HostExists(Done()));
}

TEST_F(Fetch, AShortBodyIsResumedByTheNextAttempt) {
  AddNode();
  // The node's answer is complete in itself but 400000 bytes short of the manifest, so the read
  // loop ends normally and the size check after it reports the failure.
  PublishAll(m_, bytes_.substr(0, 300'000));
  auto got = Download();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), addresses_[0] + ": получено 300000 байт из 700000");
  EXPECT_EQ(ReadHost(Part()), bytes_.substr(0, 300'000));
  EXPECT_FALSE(HostExists(Done()));

  PublishAll(m_, bytes_);
  ASSERT_TRUE(Download().has_value());
  // The log still holds the first attempt's request, so the last entry is the one to look at.
  EXPECT_EQ(Ranges(0).back(), "bytes=300000-");
  EXPECT_EQ(ReadHost(Done()), bytes_);
}

TEST_F(Fetch, ACutConnectionIsResumed) {
  AddNode();
  PublishAll(m_, bytes_);
  Publisher(0).SetFaults({.cutAfter = 200'000}, 1);
  auto got = Download();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with(addresses_[0] + ": ")) << got.error();
  // The exact count is not fixed, as bytes sent before the cut may not all be read; the resumed
  // range is therefore compared with what is really on disk.
  auto kept = ReadHost(Part()).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 200'000u);

  ASSERT_TRUE(Download().has_value());
  EXPECT_EQ(Ranges(0).back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(ReadHost(Done()), bytes_);
}

TEST_F(Fetch, AStalledNodeIsLeftForTheNextResumingWhatArrived) {
  AddNode();
  AddNode();
  PublishAll(m_, bytes_);
  Publisher(0).SetFaults({.stallAfter = 250'000}, 1);
  // One call is enough here: the first node falls silent, the one-second stall limit of kFast ends
  // it, and the second node is tried within the same download.
  auto got = Download();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(ReadHost(Done()), bytes_);
  ASSERT_EQ(Ranges(1).size(), 1u);
  // Every piece is appended as soon as it is read, so all 250000 bytes sent before the silence are
  // already on disk for the second node.
  EXPECT_EQ(Ranges(1)[0], "bytes=250000-");
}

TEST_F(Fetch, NodesInOrderAndTheLastFailure) {
  AddRefused();
  AddNode();
  AddNode();
  PublishAll(m_, bytes_);
  Publisher(0).Unpublish();  // the first real node has no file: 404
  ASSERT_TRUE(Download().has_value());
  // The count includes the request answered with 404, which shows the node was asked before the
  // next one.
  EXPECT_EQ(Publisher(0).Downloads(), 1u);
  EXPECT_EQ(Publisher(1).Downloads(), 1u);

  RemoveFile(Done());
  Publisher(1).Unpublish();
  auto got = Download();
  ASSERT_FALSE(got.has_value());
  // Publisher(1) sits behind addresses_[2], because the refused address comes first in the list.
  EXPECT_EQ(got.error().Message(), addresses_[2] + ": ответ 404");

  got = download(base::Context::Background(), http_, {}, kDir, m_, kFast);
  EXPECT_EQ(got.error().Message(), "нет адресов узлов");
}

TEST_F(Fetch, AnEndedContextEndsTheDownload) {
  AddNode();
  AddNode();
  PublishAll(m_, bytes_);
  Publisher(0).SetFaults({.stallAfter = 1000}, 1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread holds its own copy of the cancel function, and jthread joins when the test's scope
  // ends.
  std::jthread stopper([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // The ten-second stall limit is far beyond the 50 ms cancel, so it is the cancel that ends the
  // read and not the silence.
  auto got = download(ctx, http_, addresses_, kDir, m_, FetchLimits{5s, 10s});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error();
  // A cancelled context returns its own error at once instead of moving on to the second node.
  EXPECT_EQ(Publisher(1).Downloads(), 0u);
}

}  // namespace
}  // namespace velkor::update
