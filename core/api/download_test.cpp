#include "core/api/download.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/slack.h"
#include "base/text.h"

#include "core/api/transfer_fixture_test.h"

namespace velkor::api {
namespace {

using namespace std::chrono_literals;
using testnode::Answer;
using testnode::Content;
using testnode::ErrorAnswer;

DownloadTarget TargetOf(const std::string& id, const std::string& data, bool withVersion = true) {
  DownloadTarget e;
  e.ID = id;
  e.Size = static_cast<int64_t>(data.size());
  if (withVersion) e.SHA256 = arkel::Sha256Hex(data);
  return e;
}

class DownloadTest : public Transfer {
 protected:
  // The file holds a prefix of data (or nothing): never other bytes.
  void ExpectPrefix(const std::string& name, const std::string& data) {
    auto got = Read(name);
    EXPECT_LE(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size())) << "the file holds bytes that are not the content's";
  }
};

TEST_F(DownloadTest, SizesFromOneNode) {
  auto& s = AddServed();
  auto& c = MakeClient();
  for (size_t n : {size_t{0}, size_t{1}, size_t{128 * 1024}, size_t{40 << 20}}) {
    const std::string data = Pattern(n, static_cast<uint32_t>(n));
    s.content->Put("f", data);
    auto f = Open("out", "old bytes that must go");
    int64_t last = -1;
    auto r = DownloadPart(c, ctx_, *f, false, "", [&](int64_t k) { last = k; }, TargetOf("f", data));
    ASSERT_TRUE(r) << n << ": " << r.error();
    EXPECT_EQ(*r, arkel::Sha256Hex(data));
    EXPECT_TRUE(Read("out") == data) << n;
    if (n > 0) {
      EXPECT_EQ(last, static_cast<int64_t>(n));
    }
  }
  // One node: no health probe, no local-copy probe, one unpinned request.
  EXPECT_EQ(s.node->Probes(), 0u);
  for (auto& q : s.node->Log()) EXPECT_EQ(q.query, "");
}

TEST_F(DownloadTest, ResumeAppendsToAMatchingPrefix) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(5000);
  s.content->Put("f", data);
  const auto e = TargetOf("f", data);
  auto f = Open("out", data.substr(0, 1000));
  std::vector<int64_t> progress;
  auto r = DownloadPart(c, ctx_, *f, true, base::AsciiLower(*e.SHA256), [&](int64_t k) { progress.push_back(k); }, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, *e.SHA256);
  EXPECT_EQ(Read("out"), data);
  EXPECT_EQ(s.node->Log().back().Header("Range"), "bytes=1000-");
  ASSERT_FALSE(progress.empty());
  EXPECT_GT(progress.front(), 1000);
  // Not resumed: another expected version, a prefix as long as the content, or no resume flag.
  struct Case {
    const char* what;
    std::string prefix, want;
    bool resume;
  };
  for (auto& k : {Case{"other version", data.substr(0, 1000), std::string(64, 'a'), true},
                  Case{"complete", data, "", true}, Case{"longer", data + "x", "", true},
                  Case{"no resume", data.substr(0, 1000), "", false}}) {
    auto g = Open("out", k.prefix);
    r = DownloadPart(c, ctx_, *g, k.resume, k.want, nullptr, e);
    ASSERT_TRUE(r) << k.what << ": " << r.error();
    EXPECT_EQ(Read("out"), data) << k.what;
    EXPECT_EQ(s.node->Log().back().Header("Range"), "") << k.what;
  }
}

TEST_F(DownloadTest, ResumesAfterABrokenConnection) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(300'000);
  s.content->Put("f", data);
  const auto e = TargetOf("f", data);
  s.content->SetFaults({.cutAfter = 100'000}, 1);
  auto f = Open("out");
  auto r = DownloadPart(c, ctx_, *f, false, "", nullptr, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindUnreachable);
  ExpectPrefix("out", data);
  const size_t kept = Read("out").size();
  EXPECT_GT(kept, 0u);
  r = DownloadPart(c, ctx_, *f, true, *e.SHA256, nullptr, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Read("out"), data);
  EXPECT_EQ(s.node->Log().back().Header("Range"), fmt::format("bytes={}-", kept));
}

TEST_F(DownloadTest, BadAnswersNeverLeaveWrongContentReportedAsGood) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(5000, 3);
  const std::string other = Pattern(5000, 4);
  s.content->Put("f", data);
  const auto e = TargetOf("f", data);
  struct Case {
    const char* what;
    Content::Faults faults;
    bool resume;
    bool ok;  // the download still ends with the right content
    std::optional<ErrorKind> kind;
  };
  const Case cases[] = {
      {"more bytes than announced", {.extra = "tail"}, false, false, KindDownloadMismatch},
      {"more bytes on a range", {.extra = "tail"}, true, false, KindDownloadMismatch},
      {"fewer bytes than announced", {.cutAfter = 1200}, false, false, KindUnreachable},
      {"another hash announced", {.hashHeader = arkel::Sha256Hex(other)}, false, false, KindDownloadMismatch},
      {"no hash announced, the record checks", {.extra = "x", .hashHeader = ""}, false, false, KindDownloadMismatch},
      {"wrong Content-Range start", {.contentRange = "bytes 0-4999/5000"}, true, true, {}},
      {"206 for another range", {.rangeShift = 100}, true, true, {}},
      {"right label, wrong bytes", {.contentRange = "bytes 2000-4999/5000", .rangeShift = 100}, true, false,
       KindDownloadMismatch},
      {"200 to a range request", {.ignoreRange = true}, true, true, {}},
  };
  for (auto& k : cases) {
    s.content->SetFaults(k.faults, 1);
    auto f = Open("out", k.resume ? data.substr(0, 2000) : "");
    auto r = DownloadPart(c, ctx_, *f, k.resume, "", nullptr, e);
    if (k.ok) {
      ASSERT_TRUE(r) << k.what << ": " << r.error();
      EXPECT_EQ(*r, *e.SHA256) << k.what;
      EXPECT_EQ(Read("out"), data) << k.what;
    } else {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(ApiError(r.error()).Kind, *k.kind) << k.what << ": " << r.error();
      ExpectPrefix("out", data);
    }
  }
  // A 416 to a range request starts again from an empty file.
  s.node->Script("GET", "/api/files/f/download", {ErrorAnswer(416, "Диапазон вне файла")});
  auto f = Open("out", data.substr(0, 10));
  auto r = DownloadPart(c, ctx_, *f, true, "", nullptr, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Read("out"), data);
}

// A node that streams on past the entry's size never has more than the size
// written: the disk is not filled with what cannot be this version.
TEST_F(DownloadTest, NothingIsWrittenPastTheEntrysSize) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(5000, 3);
  s.content->Put("f", data);
  for (bool withVersion : {true, false}) {
    SCOPED_TRACE(withVersion);
    s.content->SetFaults({.extra = std::string(8 << 20, 'x'), .hashHeader = ""}, 1);
    auto f = Open("out");
    int64_t most = 0;
    auto r = DownloadPart(c, ctx_, *f, false, "", [&](int64_t n) { most = std::max(most, n); },
                          TargetOf("f", data, withVersion));
    ASSERT_FALSE(r);
    EXPECT_EQ(ApiError(r.error()).Kind, KindDownloadMismatch) << r.error();
    EXPECT_LE(most, 5000);
    EXPECT_EQ(Read("out"), "");
  }
}

TEST_F(DownloadTest, WithoutAnyVersionTheBytesStayUnchecked) {
  auto& s = AddServed();
  auto& c = MakeClient();
  s.content->Put("f", "plain");
  s.content->SetFaults({.hashHeader = ""});
  auto f = Open("out");
  auto r = DownloadPart(c, ctx_, *f, false, "", nullptr, TargetOf("f", "plain", false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
  EXPECT_EQ(Read("out"), "plain");
}

TEST_F(DownloadTest, TrashedFilesComeFromTheTrashPath) {
  auto& s = AddServed();
  auto& c = MakeClient();
  s.content->Put("t 1", "в корзине", true);
  auto e = TargetOf("t 1", "в корзине");
  e.Trashed = true;
  EXPECT_EQ(downloadPath(e), "api/files/trash/t%201/download");
  auto f = Open("out");
  auto r = DownloadPart(c, ctx_, *f, false, "", nullptr, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Read("out"), "в корзине");
}

TEST_F(DownloadTest, SpreadMovesBetweenNodesByOutcome) {
  auto& a = AddServed();
  auto& b = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(70'000);
  const auto e = TargetOf("f", data);
  b.content->Put("f", data);
  auto fetch = [&]() {
    auto f = Open("out");
    return DownloadPart(c, ctx_, *f, false, "", nullptr, e);
  };
  // A lacks the copy: 409 "not_on_node", on to B at once.
  auto r = fetch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(a.content->Downloads(), 1u);
  EXPECT_EQ(b.content->Downloads(), 1u);
  EXPECT_EQ(b.node->Log().back().query, "local=1");

  a.content->Put("f", data);
  // A answers 503 twice: B after the second.
  a.node->Script("GET", "/api/files/f/download", {ErrorAnswer(503, "занято"), ErrorAnswer(503, "занято")});
  r = fetch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(a.node->Count("GET", "/api/files/f/download"), 3u);
  EXPECT_EQ(b.content->Downloads(), 2u);

  // A serves another version: on to B.
  a.content->Put("f", Pattern(70'000, 9));
  r = fetch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(b.content->Downloads(), 3u);
  a.content->Put("f", data);

  // A answers 404 with an error body: the download ends.
  a.node->Script("GET", "/api/files/f/download", {ErrorAnswer(404, "Файл не найден")});
  r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindNotFound);

  // A refuses the token: B, and A is left out of later downloads for the skip term.
  a.node->Script("GET", "/api/files/f/download", {ErrorAnswer(401, "Нужно войти")});
  r = fetch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(c.DownloadLanes().usable({a.node->Address(), b.node->Address()}, Pool().Now()),
            std::vector<std::string>{b.node->Address()});
  const size_t before = a.node->Count("GET", "/api/files/f/download");
  r = fetch();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(a.node->Count("GET", "/api/files/f/download"), before);
  EXPECT_EQ(c.DownloadLanes().Busy(a.node->Address()), 0);
  EXPECT_EQ(c.DownloadLanes().Busy(b.node->Address()), 0);
}

TEST_F(DownloadTest, MismatchOnANamedNodeGoesOnceThroughThePool) {
  auto& a = AddServed();
  AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(9000);
  a.content->Put("f", data);
  a.content->SetFaults({.extra = "junk"}, 1);
  auto f = Open("out");
  auto r = DownloadPart(c, ctx_, *f, false, "", nullptr, TargetOf("f", data));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Read("out"), data);
  auto log = a.node->Log();
  EXPECT_EQ(log.back().query, "");  // the repeat is unpinned
}

TEST_F(DownloadTest, HalfDeliveredThenBrokenResumesOnTheNextAttempt) {
  auto& a = AddServed();
  auto& b = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(500'000);
  a.content->Put("f", data);
  b.content->Put("f", data);
  a.content->SetFaults({.cutAfter = 200'000});
  auto f = Open("out");
  auto r = DownloadPart(c, ctx_, *f, false, "", nullptr, TargetOf("f", data));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Read("out"), data);
  // A twice (the second from the bytes kept), then B from there too.
  auto la = a.node->Log();
  std::vector<std::string> ranges;
  for (auto& q : la) {
    if (q.method == "GET" && q.path == "/api/files/f/download") ranges.push_back(q.Header("Range"));
  }
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  EXPECT_TRUE(b.node->Log().back().Header("Range").starts_with("bytes="));
}

TEST_F(DownloadTest, HasLocalCopy) {
  auto& s = AddServed();
  auto& c = MakeClient();
  s.content->Put("f", "12345");
  auto e = TargetOf("f", "12345");
  EXPECT_TRUE(HasLocalCopy(c, ctx_, s.node->Address(), e));
  auto upper = e;
  for (auto& ch : *upper.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(HasLocalCopy(c, ctx_, s.node->Address(), upper));
  auto sized = e;
  sized.Size = 6;
  EXPECT_FALSE(HasLocalCopy(c, ctx_, s.node->Address(), sized));
  auto other = e;
  other.SHA256 = arkel::Sha256Hex("54321");
  EXPECT_FALSE(HasLocalCopy(c, ctx_, s.node->Address(), other));
  EXPECT_FALSE(HasLocalCopy(c, ctx_, s.node->Address(), TargetOf("missing", "12345")));
  EXPECT_EQ(s.node->Log().back().method, "HEAD");
  EXPECT_EQ(s.node->Log().back().query, "local=1");
}

class PiecedTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    for (int i = 0; i < 3; i++) AddServed();
    MakeClient();
    // No node here stalls unless a test says so: a long term, so that a busy machine's
    // pause between two reads never passes for a stall.
    client_->tuning.pieceFirstByte = base::Roomy(5s);
    data_ = Pattern(40 << 20, 11);
    bytes_ = std::make_shared<const std::string>(data_);
    e_ = TargetOf("big", data_);
  }
  void Hold(Served& s) { s.content->PutShared("big", bytes_, *e_.SHA256); }
  void ExpectLanesFree() {
    for (auto& s : served_) EXPECT_EQ(client_->DownloadLanes().Busy(s.node->Address()), 0);
    EXPECT_TRUE(client_->DownloadLanes().takeLarge());
    client_->DownloadLanes().releaseLarge();
  }
  size_t RangeGets(Served& s) {
    size_t n = 0;
    for (auto& q : s.node->Log()) n += q.method == "GET" && q.Header("Range").size() > 0;
    return n;
  }

  std::string data_;
  std::shared_ptr<const std::string> bytes_;
  DownloadTarget e_;
};

TEST_F(PiecedTest, ThreeNodesOneSlowOneStalling) {
  for (auto& s : served_) Hold(s);
  // Slow enough to stay the slow one even when a busy machine serves the others at a few MiB/s.
  served_[1].content->SetFaults({.rate = 1 << 20});
  served_[2].content->SetFaults({.stallAfter = 64 * 1024});
  // Short enough that the stalling node drops out soon, with room for a busy machine.
  client_->tuning.pieceFirstByte = base::Roomy(1s);
  auto f = Open("out");
  int64_t last = 0;
  bool ordered = true;
  auto r = DownloadPart(*client_, ctx_, *f, false, "", [&](int64_t n) {
    ordered = ordered && n > last;
    last = n;
  }, e_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, *e_.SHA256);
  EXPECT_TRUE(Read("out") == data_);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, static_cast<int64_t>(data_.size()));
  // Every node was asked for pieces; the stalling one dropped out (a try of it
  // that a faster node overtook is stopped without blame, so it may get another).
  EXPECT_GE(RangeGets(served_[0]), 5u);
  EXPECT_GE(RangeGets(served_[1]), 1u);
  EXPECT_GE(RangeGets(served_[2]), 1u);
  EXPECT_LE(RangeGets(served_[2]), 3u);
  ExpectLanesFree();
  for (auto& s : served_) s.node->Release();
}

TEST_F(PiecedTest, ResumeOffsetAndTheNodesWithoutCopies) {
  Hold(served_[0]);
  Hold(served_[2]);
  auto f = Open("out", data_.substr(0, 1 << 20));
  auto r = DownloadPart(*client_, ctx_, *f, true, *e_.SHA256, nullptr, e_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Read("out") == data_);
  // 10 pieces after the first MiB, the last of 3 MiB.
  size_t gets = RangeGets(served_[0]) + RangeGets(served_[2]);
  EXPECT_GE(gets, 10u);
  EXPECT_EQ(served_[1].content->Downloads(), 0u);
  bool sawLast = false;
  for (auto& s : {served_[0], served_[2]}) {
    for (auto& q : s.node->Log()) sawLast = sawLast || q.Header("Range") == fmt::format("bytes={}-{}", 37 << 20, (41 << 20) - 1);
  }
  EXPECT_FALSE(sawLast);
  ExpectLanesFree();
}

TEST_F(PiecedTest, OneHolderIsASpreadDownload) {
  Hold(served_[1]);
  auto f = Open("out");
  auto r = DownloadPart(*client_, ctx_, *f, false, "", nullptr, e_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Read("out") == data_);
  EXPECT_EQ(served_[0].content->Downloads(), 0u);
  EXPECT_EQ(served_[1].content->Downloads(), 1u);
  EXPECT_EQ(served_[2].content->Downloads(), 0u);
}

TEST_F(PiecedTest, WhenEveryNodeDropsOutThePoolFinishes) {
  for (auto& s : served_) Hold(s);
  // Whole answers to piece requests: every node is refused at once.
  for (auto& s : served_) s.content->SetFaults({.ignoreRange = true}, 1);
  auto f = Open("out");
  auto r = DownloadPart(*client_, ctx_, *f, false, "", nullptr, e_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Read("out") == data_);
  ExpectLanesFree();
}

TEST_F(PiecedTest, CancelledCallerEndsTheRunWithEveryWorker) {
  for (auto& s : served_) {
    Hold(s);
    s.content->SetFaults({.stallAfter = 0});
  }
  client_->tuning.pieceFirstByte = 30s;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread stopper([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto f = Open("out");
  auto r = DownloadPart(*client_, ctx, *f, false, "", nullptr, e_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);
  ExpectLanesFree();
  ExpectPrefix("out", data_);
  for (auto& s : served_) s.node->Release();
}

// The first byte of a piece request's range, or -1 for any other request.
int64_t rangeStart(const testnode::Request& q) {
  auto range = q.Header("Range");
  if (!range.starts_with("bytes=")) return -1;
  return std::stoll(range.substr(6));
}

// A file whose writes fail once it holds `limit` bytes.
class FailingFile : public File {
 public:
  FailingFile(File& inner, int64_t limit) : inner_(inner), limit_(limit) {}
  base::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override { return inner_.ReadAt(buf, offset); }
  base::Result<int64_t> Size() override { return inner_.Size(); }
  base::Error Truncate(int64_t size) override { return inner_.Truncate(size); }
  base::Error Seek(int64_t offset) override {
    pos_ = offset;
    return inner_.Seek(offset);
  }
  base::Error Write(std::string_view bytes) override {
    if (pos_ + static_cast<int64_t>(bytes.size()) > limit_) return kDiskFull;
    pos_ += static_cast<int64_t>(bytes.size());
    return inner_.Write(bytes);
  }
  inline static const base::Error kDiskFull = base::Error::New("диск заполнен");

 private:
  File& inner_;
  int64_t limit_;
  int64_t pos_ = 0;
};

// Two holders, A (the first) answering as each case says and B delivering at a
// measured pace, so that A is asked again whenever it is still in the run. Where
// A must get several tries, B is slow enough that pieces are left for A even on a
// busy machine, and fast again once A has had its last try.
TEST_F(PiecedTest, WhatKeepsANodeInTheRunAndWhatDropsIt) {
  static constexpr uint64_t kFast = 80 << 20;
  struct Case {
    std::string name;
    std::function<std::optional<Answer>(int tryNo)> a;  // A's answer to its try (from 1); none: the content
    std::optional<testnode::Content::Faults> faults;    // A's content faults
    size_t minTries, maxTries;                          // A's piece requests
    bool skippedAfter = false;                          // A is left out of later downloads
    uint64_t bRate = kFast;                             // B's pace while A is in the run
    int fastAfter = 0;                                  // A's try after which B is fast again
  };
  const int64_t size = static_cast<int64_t>(data_.size());
  Case cases[] = {
      {"503 once", [](int k) { return k == 1 ? std::optional(ErrorAnswer(503, "занято")) : std::nullopt; },
       {}, 3, 100, false, 2 << 20},
      {"503 twice", [](int) { return std::optional(ErrorAnswer(503, "занято")); }, {}, 2, 2},
      {"503, a piece, 503", [](int k) { return k != 2 ? std::optional(ErrorAnswer(503, "занято")) : std::nullopt; },
       {}, 4, 100, false, 2 << 20, 4},
      {"401", [](int) { return std::optional(ErrorAnswer(401, "токен")); }, {}, 1, 1, true},
      {"bounds", nullptr, testnode::Content::Faults{.contentRange = "bytes 0-9/" + std::to_string(size)}, 1, 1},
      {"total", nullptr, testnode::Content::Faults{.contentRange = "bytes 0-4194303/1"}, 1, 1},
      {"hash", nullptr, testnode::Content::Faults{.hashHeader = std::string(64, 'a')}, 1, 1},
      {"whole file", nullptr, testnode::Content::Faults{.ignoreRange = true}, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served& a = served_[0];
    Served& b = served_[1];
    Hold(a);
    Hold(b);
    a.content->SetFaults(c.faults.value_or(testnode::Content::Faults{}));
    b.content->SetFaults({.rate = c.bRate});
    const size_t before = RangeGets(a);
    std::atomic<int> tries = 0;
    a.node->Intercept([&](const testnode::Request& q) -> std::optional<Answer> {
      if (rangeStart(q) < 0 || !c.a) return std::nullopt;
      const int k = ++tries;
      if (k == c.fastAfter) b.content->SetFaults({.rate = kFast});
      return c.a(k);
    });
    auto f = Open("out");
    arkel::Sha256 hash;
    auto err = downloadPieces(*client_, ctx_, {a.node->Address(), b.node->Address()}, *f, 0, nullptr, e_, hash);
    a.node->Intercept(nullptr);
    ASSERT_FALSE(err) << err;
    EXPECT_TRUE(Read("out") == data_);
    EXPECT_EQ(hash.Hex(), *e_.SHA256);
    EXPECT_GE(RangeGets(a) - before, c.minTries);
    EXPECT_LE(RangeGets(a) - before, c.maxTries);
    auto usable = client_->DownloadLanes().usable({a.node->Address()}, Pool().Now());
    EXPECT_EQ(usable.empty(), c.skippedAfter);
    ExpectLanesFree();
    clock_.Advance(2min);  // past any skip
  }
}

TEST_F(PiecedTest, WhenEveryNodeDropsOutTheFileHoldsExactlyTheWrittenPieces) {
  // Both nodes deliver the first three pieces after the offset and refuse every later one.
  const int64_t from = 1 << 20;
  for (int i = 0; i < 2; i++) {
    Hold(served_[i]);
    served_[i].node->Intercept([from](const testnode::Request& q) -> std::optional<Answer> {
      if (rangeStart(q) < from + 3 * kPieceSize) return std::nullopt;
      return ErrorAnswer(404, "нет такой части");
    });
  }
  auto f = Open("out", data_.substr(0, from));
  ASSERT_FALSE(f->Truncate(from));
  ASSERT_FALSE(f->Seek(from));
  arkel::Sha256 hash;
  hash.Update(std::string_view(data_).substr(0, from));
  int64_t last = 0;
  auto err = downloadPieces(*client_, ctx_, {served_[0].node->Address(), served_[1].node->Address()}, *f, from,
                            [&](int64_t n) { last = n; }, e_, hash);
  EXPECT_EQ(err, ErrNoNodeLeft);
  const int64_t held = from + 3 * kPieceSize;
  EXPECT_EQ(last, held);
  EXPECT_TRUE(Read("out") == data_.substr(0, held));
  EXPECT_EQ(hash.Hex(), arkel::Sha256Hex(std::string_view(data_).substr(0, held)));
  ExpectLanesFree();
  for (int i = 0; i < 2; i++) served_[i].node->Intercept(nullptr);
}

TEST_F(PiecedTest, AWriteFailureEndsTheRun) {
  for (auto& s : served_) Hold(s);
  auto f = Open("out");
  FailingFile failing(*f, 2 * kPieceSize);  // the third piece does not fit
  arkel::Sha256 hash;
  std::vector<std::string> nodes;
  for (auto& s : served_) nodes.push_back(s.node->Address());
  auto err = downloadPieces(*client_, ctx_, nodes, failing, 0, nullptr, e_, hash);
  EXPECT_EQ(err, FailingFile::kDiskFull);
  EXPECT_TRUE(Read("out") == data_.substr(0, 2 * kPieceSize));
  ExpectLanesFree();
}

}  // namespace
}  // namespace velkor::api
