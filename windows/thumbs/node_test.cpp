// The provider over the service client and a substitute node: what the node
// can do wrong reaches Explorer's caller as a failure, never as a crash, and
// nothing damaged is kept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/api/client.h"
#include "testnode/node.h"
#include "testnode/tree.h"
#include "windows/thumbs/fixture_test.h"

namespace velkor::thumbs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the provider over the real service client against a node on this machine's test harness,
// with one user and one file, photo.jpg. Tests script the node's answers for the thumbnail path
// and count the requests that reach it.
class FromNode : public ThumbsTest {
 protected:
  void SetUp() override {
    auto n = testnode::Node::Start();
    ASSERT_TRUE(n.has_value());
    node_ = std::move(*n);
    tree_->AddUser({.id = "u1", .login = "ivan", .password = "п"});
    node_->Serve(tree_);
    id_ = tree_->AddFile("photo.jpg", std::nullopt, 1000, std::string(64, 'a'));
    hc_ = api::NewHTTPClient();
    auto pool = api::NewNodes({node_->Address()}, true, hc_, &clock_);
    ASSERT_TRUE(pool.has_value());
    client_ = api::NewClient(*pool, tree_->MintToken("ivan"), hc_);
    // Make builds its own ClientSource, so the base fixture's source is not used here.
    src_ = nullptr;
  }
  // Close comes first because it waits for the download tasks, which still use the client and its
  // HTTP client.
  void TearDown() override {
    if (p_) p_->Close();
    p_.reset();
    client_.reset();
    hc_.reset();
  }
  // Each call replaces cache_ and p_. Unless a test sets a clock, the pause after a 503 runs on
  // clock_ and passes only when the test advances it.
  std::shared_ptr<Provider> Make(Provider::Options opts = {}) {
    if (!opts.clock) opts.clock = &clock_;
    cache_ = MakeCache();
    p_ = NewProvider(std::make_shared<ClientSource>(client_), cache_, [] { return BuiltInExtensions(); },
                     [this](std::string_view kind, std::string_view line) {
                       // Reports can come from a download task while the test thread is running,
                       // so the list needs the lock.
                       std::lock_guard lk(mu_);
                       reports_.push_back(std::string(kind) + ": " + std::string(line));
                     },
                     opts);
    return p_;
  }
  std::string Path() const { return "/api/files/" + id_ + "/thumbnail"; }
  // The count runs over the whole test, so a test with several cases compares differences.
  size_t Asked() const { return node_->Count("GET", Path()); }
  Item It() const { return Item{.ID = id_, .Name = "photo.jpg", .SHA = kSHA}; }

  std::shared_ptr<testnode::Tree> tree_ = std::make_shared<testnode::Tree>();
  std::unique_ptr<testnode::Node> node_;
  std::shared_ptr<api::HTTPClient> hc_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<Provider> p_;
  std::string id_;
};

TEST_F(FromNode, AnswersThatGiveNoImage) {
  struct Case {
    const char* name;
    std::vector<testnode::Answer> answers;
    size_t asked;
    std::string report;  // a part of the last report; empty: none
    bool noThumbnail = false;
  };
  auto webp = [](std::string body) {
    testnode::Answer a;
    a.body = std::move(body);
    a.contentType = "image/webp";
    return a;
  };
  // This body breaks off in transfer and fails as a fetch. The "truncated" case below arrives
  // complete as an answer and fails only in the decoder.
  testnode::Answer cut = webp(WebP(64, 64));
  cut.cutAt = 20;
  std::vector<Case> cases = {
      {"415", {testnode::ErrorAnswer(415, "Миниатюры нет")}, 1, "", true},
      {"500", {testnode::ErrorAnswer(500, "сбой")}, 1, "сервер не дал картинку"},
      {"404", {testnode::ErrorAnswer(404, "Не найдено")}, 1, "сервер не дал картинку"},
      {"cut body", {cut}, 1, "сервер не дал картинку"},
      {"not webp", {webp("<html></html>")}, 1, "ответ сервера не читается как WebP"},
      {"oversized", {webp(Damaged(Damage::Oversized))}, 1, "ответ сервера не читается как WebP"},
      {"truncated", {webp(Damaged(Damage::Truncated))}, 1, "не удалось прочитать"},
      {"corrupt", {webp(Damaged(Damage::Corrupt))}, 1, "не удалось прочитать"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use the same file and version. A provider kept from the 415 case would remember
    // the miss and answer the later cases without asking the node.
    auto p = Make();
    size_t before = Asked();
    node_->Script("GET", Path(), c.answers);
    auto r = p->Image(ctx_, 96, It());
    ASSERT_FALSE(r.has_value());
    // Only the 415 becomes ErrNoThumbnail; a 404 stays an ordinary failure.
    EXPECT_EQ(base::Is(r.error(), ErrNoThumbnail), c.noThumbnail) << r.error();
    EXPECT_EQ(Asked() - before, c.asked);
    EXPECT_FALSE(Cached(kSHA, "tile"));
    if (!c.report.empty()) {
      ASSERT_FALSE(Reports().empty());
      EXPECT_THAT(Reports().back(), HasSubstr(c.report));
    }
    // A miss the node confirmed is not asked again; anything else is.
    (void)p->Image(ctx_, 96, It());
    EXPECT_EQ(Asked() - before, c.noThumbnail ? 1u : 2u);
  }
}

TEST_F(FromNode, Three503sTwoSecondsApart) {
  auto p = Make();
  // Four busy answers for three permitted requests: a wrong fourth attempt would meet another 503
  // and show in the final count.
  std::vector<testnode::Answer> busy(4, testnode::ErrorAnswer(503, "занят"));
  node_->Script("GET", Path(), busy);
  // Image blocks during the pauses, so it runs on its own thread while this one moves the clock.
  std::jthread caller([&] {
    auto r = p->Image(ctx_, 96, It());
    ASSERT_FALSE(r.has_value());
    auto* e = base::As<api::Error>(r.error());
    ASSERT_NE(e, nullptr) << r.error();
    EXPECT_EQ(e->Status, 503);
  });
  for (size_t asked = 1; asked <= 2; ++asked) {
    // The pause is the provider's only timer on this clock.
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(Asked(), asked);
    clock_.Advance(2s);
  }
  caller.join();
  EXPECT_EQ(Asked(), 3u);
}

TEST_F(FromNode, AStallEndsAtTheDeadlineAndAStoppedNodeFailsTheRequest) {
  // The deadline of a call does not use the test clock, so it expires without an Advance.
  auto p = Make({.deadline = 200ms});
  testnode::Answer stall;
  stall.stallHead = true;
  node_->Script("GET", Path(), {stall});
  auto r = p->Image(ctx_, 96, It());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Cached(kSHA, "tile"));
  node_->Release();

  // The node stops while the request waits for its answer (what the client
  // makes of that may be asked again after the provider's pauses).
  auto q = Make();
  node_->Script("GET", Path(), {stall});
  std::atomic<bool> finished{false};
  // Waits for the second request, the first being the stalled one above, then closes the node.
  // After that it keeps advancing the clock, or a pause after a 503 would block Image for good.
  std::jthread stopper([&] {
    while (Asked() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    node_->Close();
    while (!finished) {
      // The wait is limited to 20 ms so that the loop looks at finished again even when no pause
      // is pending.
      if (clock_.WaitForPending(1, 20ms)) clock_.Advance(2s);
    }
  });
  auto s = q->Image(ctx_, 96, It());
  // Set before the assertions: a failing ASSERT returns at once, and the thread's destructor would
  // then join a loop that never ends.
  finished = true;
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("Сервер не ответил"));
  EXPECT_FALSE(base::Is(s.error(), ErrNoThumbnail));
  EXPECT_FALSE(Cached(kSHA, "tile"));
}

}  // namespace
}  // namespace velkor::thumbs
