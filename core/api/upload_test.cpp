/*
 * Drives Upload and ReplaceContent against test nodes and compares three views of each run: the
 * returned record or error, the parts, commits and requests the node noted, and the bytes it
 * stored. A test adds its nodes before it makes the client, then adjusts the tuning where part
 * sizes or timeouts matter, and only then uploads. Failures come from scripted HTTP answers, from
 * final answers the node loses, from nodes that cannot be reached, and from callbacks that act in
 * the middle of an upload. The node's notes grow through a whole test, so counts taken after a
 * second upload include the first.
 */
#include "core/api/upload.h"

#include <gtest/gtest.h>

#include "base/slack.h"
#include "core/api/transfer_fixture_test.h"
#include "core/arkel/chunks.h"

namespace velkor::api {
namespace {

using namespace std::chrono_literals;
using testnode::Answer;
using testnode::ErrorAnswer;

class UploadTest : public Transfer {
 protected:
  // Fills the arguments that the tests share. The file is held by pointer, so it must outlive the
  // upload, and each call draws a fresh upload id, so two uploads collide only where a test reuses
  // one UploadArgs on purpose.
  UploadArgs Args(File& f, int64_t size, const std::string& name = "файл.bin") {
    UploadArgs a;
    a.OpenFile = &f;
    a.Size = size;
    a.Name = name;
    a.MimeType = "application/octet-stream";
    a.UploadID = *arkel::NewUploadID();
    return a;
  }
};

TEST_F(UploadTest, SizesAroundThePartSize) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 1024;
  struct Case {
    size_t size;
    int64_t parts;
  };
  // Sizes on both sides of a part boundary. An empty file still takes one part, because some part
  // has to be the final one that brings back the new record; 1024 bytes fill one part exactly, and
  // 1025 spill a single byte into a second.
  for (auto k : {Case{0, 1}, Case{1, 1}, Case{1024, 1}, Case{1025, 2}, Case{3 * 1024, 3}}) {
    const std::string data = Pattern(k.size, static_cast<uint32_t>(k.size));
    auto f = Open("up", data);
    auto a = Args(*f, static_cast<int64_t>(k.size));
    a.ParentID = "dir1";
    std::vector<std::string> nodes;
    std::vector<int64_t> progress;
    a.Callbacks.OnNode = [&](const std::string& n) { nodes.push_back(n); };
    a.Callbacks.OnProgress = [&](int64_t n) { progress.push_back(n); };
    // The node keeps the parts of the earlier cases too, so this case's first part is found at
    // this offset.
    size_t before = s.uploads->Parts().size();
    auto r = Upload(c, ctx_, a);
    ASSERT_TRUE(r) << k.size << ": " << r.error();
    EXPECT_EQ(r->Size, static_cast<int64_t>(k.size));
    EXPECT_EQ(r->SHA256, arkel::Sha256Hex(data));
    EXPECT_EQ(r->Name, "файл.bin");
    EXPECT_EQ(r->ParentID, "dir1");
    auto copy = s.content->Get(r->ID);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy->bytes, data);
    // The chosen node is reported once per upload, not once per part.
    EXPECT_EQ(nodes, std::vector<std::string>{s.node->Address()});
    ASSERT_EQ(static_cast<int64_t>(progress.size()), k.parts);
    // Progress counts finished parts, not bytes, and is reported once for each of them.
    EXPECT_EQ(progress.back(), k.parts);
    auto parts = s.uploads->Parts();
    ASSERT_EQ(static_cast<int64_t>(parts.size() - before), k.parts);
    EXPECT_EQ(parts[before].fileSize, static_cast<int64_t>(k.size));
    EXPECT_EQ(parts[before].total, k.parts);
    // The last part holds what the full ones leave over: for 1025 bytes in two parts, 1025 - 1 *
    // 1024 = 1; for an empty file, 0.
    EXPECT_EQ(parts.back().bytes, k.size - (k.parts - 1) * 1024);
  }
  // Requests carry the bearer and the multipart form.
  auto log = s.node->Log();
  EXPECT_EQ(log.back().Bearer(), "tok");
  EXPECT_TRUE(log.back().Header("Content-Type").starts_with("multipart/form-data; boundary="));
}

TEST_F(UploadTest, FortyMiBInDefaultParts) {
  auto& s = AddServed();
  auto& c = MakeClient();
  const std::string data = Pattern(40 << 20, 7);
  auto f = Open("big", data);
  auto r = Upload(c, ctx_, Args(*f, static_cast<int64_t>(data.size())));
  ASSERT_TRUE(r) << r.error();
  // The tuning is left alone here, so this pins the default part size: 40 MiB in parts of 8 MiB
  // makes 5.
  EXPECT_EQ(s.uploads->Parts().size(), 5u);
  EXPECT_EQ(s.uploads->Parts()[0].bytes, size_t{8} << 20);
  EXPECT_EQ(*r->SHA256, arkel::Sha256Hex(data));
  EXPECT_EQ(*s.content->Get(r->ID)->bytes, data);
}

TEST_F(UploadTest, LostFinalAnswerIsResentWithinTheFinalWait) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 100;
  // Only the lost answer may run out of time: a part answered on a slow
  // machine is not resent, or the count of parts below is off.
  c.tuning.chunkTimeout = base::Roomy(150ms);
  c.tuning.finalWaitBase = base::Roomy(5s);
  // The node commits the file but its first final answer never arrives, so the client cannot tell
  // a lost answer from a lost part and has to send the final part again.
  s.uploads->LoseFinalAnswers(1);
  auto f = Open("f", Pattern(250));
  auto r = Upload(c, ctx_, Args(*f, 250));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.uploads->Committed().size(), 1u);  // the resent final part made no second file
  // 250 bytes in parts of 100 make three parts (100, 100 and 50); the fourth entry is the final
  // part sent a second time.
  EXPECT_EQ(s.uploads->Parts().size(), 4u);
}

TEST_F(UploadTest, LostFinalAnswersEndInTheCommitError) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 100;
  c.tuning.chunkTimeout = 100ms;
  // Room for at least three sends of the final part even on a loaded machine:
  // sends take 100 ms each with pauses of 100, 200 and 300 ms between them.
  c.tuning.finalWaitBase = 1s;
  // Far more lost answers than the final wait has room for, so the upload can end only by running
  // out of time.
  s.uploads->LoseFinalAnswers(100);
  auto f = Open("f", Pattern(150));
  auto r = Upload(c, ctx_, Args(*f, 150));
  ASSERT_FALSE(r);
  auto ce = base::As<arkel::UploadCommitError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error();
  // The commit error wraps the last failure, so the cause stays readable: the answer timed out,
  // the connection was not refused.
  EXPECT_TRUE(AnswerTimedOut(ce->Err)) << ce->Err;
  EXPECT_TRUE(r.error().Message().starts_with("не удалось подтвердить завершение загрузки: ")) << r.error();
  // The file did get stored, once. That is why the caller gets a commit error rather than a plain
  // failure: the outcome is unknown to the client, and a blind new upload could make a duplicate.
  EXPECT_EQ(s.uploads->Committed().size(), 1u);
  // Re-sent for the final wait without counting: more than the three counted tries.
  auto parts = s.uploads->Parts();
  EXPECT_GE(std::count_if(parts.begin(), parts.end(), [](auto& p) { return p.index == 1; }), 3);
  s.node->Release();
}

TEST_F(UploadTest, FinalPartThatNeverConnectsIsNotACommitError) {
  AddRefused();
  auto& c = MakeClient();
  // Three bytes fit in one part, so part 0 is also the final part and the rules for final parts
  // apply to it.
  auto f = Open("f", "abc");
  auto r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_FALSE(r);
  // When each try failed to connect, the server cannot have seen the part, so nothing may have
  // been committed and the plain error is right.
  EXPECT_EQ(base::As<arkel::UploadCommitError>(r.error()), nullptr);
  EXPECT_EQ(ApiError(r.error()).Kind, KindUnreachable);
}

TEST_F(UploadTest, FinalPartToANodeThatTakesNoConnectionIsNotACommitError) {
  AddUnaccepted();
  auto& c = MakeClient();
  // The short timeout runs out while the connection is still being made. It has to be classed as a
  // failed dial, because classing it as a lost answer would re-send the part for the whole final
  // wait.
  c.tuning.chunkTimeout = 50ms;
  c.tuning.finalWaitBase = 3s;  // a lost answer would be re-sent this long, then a commit error
  auto f = Open("f", "abc");
  auto r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<arkel::UploadCommitError>(r.error()), nullptr) << r.error();
  EXPECT_EQ(ApiError(r.error()).Kind, KindUnreachable);
  EXPECT_FALSE(AnswerTimedOut(r.error()));
}

TEST_F(UploadTest, GatewayAnswerIsRetriedOnTheSameNode) {
  auto& s = AddServed();
  auto& c = MakeClient();
  // Only one answer is scripted; the second try reaches the node's normal handling and succeeds,
  // which gives the count of 2 below.
  s.node->Script("POST", "/api/files/upload-chunk", {ErrorAnswer(503, "занято")});
  auto f = Open("f", "abc");
  auto r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.node->Count("POST", "/api/files/upload-chunk"), 2u);
}

TEST_F(UploadTest, RefusalsEndTheUploadWithTheirKind) {
  auto& s = AddServed();
  auto& c = MakeClient();
  // A refusal is a definite answer, unlike a 503: it must not be tried again, and its code has to
  // reach the caller as an error kind.
  auto quota = ErrorAnswer(413, "Место закончилось", "quota_exceeded");
  s.node->Script("POST", "/api/files/upload-chunk", {quota});
  auto f = Open("f", "abc");
  auto r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindQuotaExceeded);
  EXPECT_EQ(s.node->Count("POST", "/api/files/upload-chunk"), 1u);
  Answer limited = ErrorAnswer(429, "Слишком часто");
  // The header's text has to come out as the number 7 in RetryAfter, so that the caller knows how
  // long to hold off.
  limited.headers.emplace_back("Retry-After", "7");
  s.node->Script("POST", "/api/files/upload-chunk", {limited});
  r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindRateLimited);
  EXPECT_EQ(ApiError(r.error()).RetryAfter, 7);
  EXPECT_EQ(ApiError(r.error()).Generation, 1u);
}

TEST_F(UploadTest, FinalAnswerWithoutAnIdIsNeverTakenForAnEntry) {
  auto& s = AddServed();
  auto& c = MakeClient();
  // An empty id, no id at all, and an id that is a number: each is valid JSON in a good answer,
  // yet none names a file that the caller could use.
  for (auto body : {R"({"id":"","type":"file","name":"f","size":3})", R"({"type":"file","name":"f"})",
                    R"({"id":5})"}) {
    // Enough bad answers for every try; leftovers only answer the next case badly too.
    std::vector<Answer> bad(10, testnode::JSONAnswer(200, nlohmann::json::parse(body)));
    s.node->Script("POST", "/api/files/upload-chunk", bad);
    auto f = Open("f", "abc");
    auto r = Upload(c, ctx_, Args(*f, 3));
    ASSERT_FALSE(r) << body << " id=" << r->ID;
  }
}

// A final record that decodes but cannot be the file just sent is refused as
// a bad answer (and tried again like one), never handed on as the new item.
TEST_F(UploadTest, FinalRecordOfAnotherItemIsRefused) {
  auto& s = AddServed();
  auto& c = MakeClient();
  using Json = nlohmann::json;
  const Json file = {{"id", "n1"}, {"type", "file"}, {"name", "f"}, {"size", 3}};
  // Overlays the patch on a record that would be accepted, so each case differs from a good answer
  // in just the patched keys.
  auto with = [&](Json patch) {
    Json j = file;
    j.merge_patch(patch);
    return j;
  };
  // The upload sends 3 bytes and names no parent. The cases are an impossible size, a size other
  // than 3, a folder in place of a file, a parent nobody asked for, and an item that is its own
  // parent.
  for (const Json& body : {with({{"size", -1}}), with({{"size", 4}}), with({{"type", "folder"}}),
                           with({{"parentId", "elsewhere"}}), with({{"parentId", "n1"}})}) {
    SCOPED_TRACE(body.dump());
    s.node->Script("POST", "/api/files/upload-chunk", std::vector<Answer>(10, testnode::JSONAnswer(200, body)));
    auto f = Open("f", "abc");
    auto r = Upload(c, ctx_, Args(*f, 3));
    ASSERT_FALSE(r) << r->ID;
    auto ce = base::As<arkel::UploadCommitError>(r.error());
    // The server answered, so it may have stored the file; a bad final record therefore ends in a
    // commit error, with the bad answer as its cause.
    ASSERT_NE(ce, nullptr) << r.error();
    EXPECT_EQ(ApiError(ce->Err).Kind, KindBadResponse) << ce->Err;
  }
  // New content answered with the record of another item.
  s.node->Script("POST", "/api/files/x1/content-chunk",
                 std::vector<Answer>(10, testnode::JSONAnswer(200, with({{"id", "x2"}}))));
  auto f = Open("f", "abc");
  // The content of x1 is being replaced, so a record with the id x2 cannot describe the result,
  // even though its size and type fit.
  auto r = ReplaceContent(c, ctx_, "x1", *f, 3, std::string(64, '0'), "", "u1", 0, "");
  ASSERT_FALSE(r) << r->ID;
}

TEST_F(UploadTest, FinalRecordThatDoesNotDecodeIsACountedTry) {
  auto& s = AddServed();
  auto& c = MakeClient();
  // An id, but a name that is not a text: the record itself is malformed.
  auto bad = testnode::JSONAnswer(200, nlohmann::json::parse(R"({"id":"f1","type":"file","name":5})"));
  // Two bad answers leave one of the three counted tries, and that one gets the node's real
  // answer.
  s.node->Script("POST", "/api/files/upload-chunk", {bad, bad});
  auto f = Open("f", "abc");
  auto r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Name, "файл.bin");
  EXPECT_EQ(s.node->Count("POST", "/api/files/upload-chunk"), 3u);

  // Three bad answers use up all the tries. The request count goes on from the first upload, so 3
  // + 3 = 6.
  s.node->Script("POST", "/api/files/upload-chunk", std::vector<testnode::Answer>(3, bad));
  r = Upload(c, ctx_, Args(*f, 3));
  ASSERT_FALSE(r);
  auto ce = base::As<arkel::UploadCommitError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error();
  EXPECT_EQ(ApiError(ce->Err).Kind, KindBadResponse) << ce->Err;
  EXPECT_EQ(s.node->Count("POST", "/api/files/upload-chunk"), 6u);
}

TEST_F(UploadTest, ServerThatLostTheUploadRestartsItOnce) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 10;
  const std::string data = Pattern(45);
  auto f = Open("f", data);
  auto a = Args(*f, 45);
  // Both counters are captured by reference, so resetting them further down also changes what the
  // callbacks do in the second upload.
  int restarts = 0, forgets = 2;
  a.Callbacks.OnProgress = [&](int64_t done) {
    // The node drops its state after two of the five parts, so part 2 arrives for an upload it
    // does not know. The countdown is touched only when done is 2: with forgets at 2, the first
    // pass and the restarted pass both lose their state.
    if (done == 2 && forgets-- > 0) s.uploads->Forget();
  };
  a.Callbacks.OnRestart = [&] { restarts++; };
  auto r = Upload(c, ctx_, a);
  ASSERT_FALSE(r);
  // The second loss is not answered by another restart, which keeps a node that forgets every time
  // from holding the client in a loop.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(ApiError(r.error()).Kind, KindUploadNotStarted);
  // One loss only: the upload starts again from part 0 once and then completes.
  forgets = 1;
  restarts = 0;
  r = Upload(c, ctx_, a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(*s.content->Get(r->ID)->bytes, data);
}

TEST_F(UploadTest, ResumesOnTheEarlierNodeOrStartsAgainOnTheCurrentOne) {
  auto& s = AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 10;
  const std::string data = Pattern(35);
  auto f = Open("f", data);
  auto a = Args(*f, 35);
  // The first attempt stops after two parts (the context ends).
  auto [stop, cancel] = base::WithCancel(ctx_);
  a.Callbacks.OnProgress = [&, cancel](int64_t done) {
    if (done == 2) cancel();
  };
  auto r = Upload(c, stop, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);
  a.Callbacks.OnProgress = nullptr;
  // Parts 0 and 1 reached the node before the cancel, so the upload goes on at part 2. The upload
  // id stays the same, since it ties the new parts to the stored ones.
  a.ResumePart = 2;
  a.Node = s.node->Address();
  r = Upload(c, ctx_, a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*s.content->Get(r->ID)->bytes, data);
  auto parts = s.uploads->Parts();
  // 35 bytes make four parts, two from each attempt; a fifth would mean that a stored part was
  // sent again.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].index, 2);
  // A node the pool no longer lists: from part 0 on the current node.
  a.UploadID = *arkel::NewUploadID();
  // ResumePart is still 2 here, but it counts only on the node that holds the earlier parts, so it
  // must be ignored when another node takes over.
  a.Node = "https://gone.example";
  std::vector<std::string> nodes;
  a.Callbacks.OnNode = [&](const std::string& n) { nodes.push_back(n); };
  r = Upload(c, ctx_, a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(nodes, std::vector<std::string>{s.node->Address()});
  // The first four entries belong to the resumed upload, so entry 4 is the first part of this one.
  EXPECT_EQ(s.uploads->Parts()[4].index, 0);
}

TEST_F(UploadTest, RefusedTokenMovesPartZeroToANodeThatKnowsIt) {
  auto& a = AddServed();
  auto& b = AddServed();
  auto& c = MakeClient("tok");
  a.node->RefuseToken("tok");
  auto f = Open("f", "hello");
  auto args = Args(*f, 5);
  std::vector<std::string> nodes;
  args.Callbacks.OnNode = [&](const std::string& n) { nodes.push_back(n); };
  auto r = Upload(c, ctx_, args);
  ASSERT_TRUE(r) << r.error();
  // Both nodes are reported in the order tried, so a caller that saves the node for a later resume
  // ends up with the one that took the file.
  EXPECT_EQ(nodes, (std::vector<std::string>{a.node->Address(), b.node->Address()}));
  EXPECT_TRUE(b.content->Get(r->ID));
  // The switch outlasts the upload: the pool now prefers the node that accepted the token.
  EXPECT_EQ(Pool().Current(), b.node->Address());
}

TEST_F(UploadTest, FileThatChangesIsRefused) {
  AddServed();
  auto& c = MakeClient();
  c.tuning.partSize = 10;
  auto f = Open("f", Pattern(25));
  // Announced larger than it is: a short read.
  auto r = Upload(c, ctx_, Args(*f, 30));
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindChangedDuringUpload);
  // Grows before the last part.
  auto a = Args(*f, 25);
  a.Callbacks.OnProgress = [&](int64_t done) {
    // The temporary stream closes at the end of the statement, so the four bytes are on disk
    // before the next part is read. The last part can still read its 5 bytes in full, so a short
    // read alone would not reveal this change.
    if (done == 1) std::ofstream(Path("f"), std::ios::app) << "more";
  };
  r = Upload(c, ctx_, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindChangedDuringUpload);
}

TEST_F(UploadTest, ReplaceContentIsGuardedByTheBaseVersion) {
  auto& s = AddServed();
  auto& c = MakeClient();
  s.content->Put("a/b", "old");
  auto f = Open("f", "new content");
  // The hash is that of the content the edit started from; the node accepts the replacement
  // because it still holds "old".
  auto r = ReplaceContent(c, ctx_, "a/b", *f, 11, arkel::Sha256Hex("old"), "text/plain", "u1", 0, "");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ID, "a/b");
  EXPECT_EQ(*s.content->Get("a/b")->bytes, "new content");
  auto part = s.uploads->Parts().back();
  EXPECT_EQ(part.fileName, "part");
  EXPECT_EQ(part.target, "a/b");
  // The slash inside the id is percent-encoded, so the id remains one segment of the path.
  EXPECT_EQ(s.node->Log().back().path, "/api/files/a%2Fb/content-chunk");
  // Based on a version the server no longer has: the server's current one comes back.
  r = ReplaceContent(c, ctx_, "a/b", *f, 11, arkel::Sha256Hex("old"), "text/plain", "u2", 0, "");
  ASSERT_FALSE(r);
  auto e = ApiError(r.error());
  EXPECT_EQ(e.Kind, KindContentChanged);
  EXPECT_EQ(e.CurrentSHA256, arkel::Sha256Hex("new content"));
}

}  // namespace
}  // namespace velkor::api
