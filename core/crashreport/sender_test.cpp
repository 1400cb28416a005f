/*
 * Runs the report sender against a local collector and checks what becomes of queued reports after
 * each kind of answer, pause or limit. The fixture joins one Sender to a Queue over the fixture's
 * folder, to the collector's DSN and to a fake clock, so report ages and pauses change only when a
 * test moves that clock. A test queues reports, may script the answers, runs a pass, then compares
 * the collector's request count with what is still pending and, in some tests, with sent.json.
 */
#include "core/crashreport/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "core/crashreport/queue_fixture_test.h"
#include "core/crashreport/report.h"
#include "testnode/collector.h"
#include "testnode/raw.h"

namespace velkor::crashreport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SenderTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    auto c = testnode::Collector::Start();
    ASSERT_TRUE(c) << c.error();
    collector_ = std::move(*c);
    q_ = std::make_unique<Queue>(dir_);
    sender_.Q = q_.get();
    sender_.DSN = *ParseDSN(collector_->DSN());
    sender_.HTTP = NewHTTPClient();
    sender_.Client = "velkor-windows/1.2.3";
    sender_.Now = &clock_;
  }
  // A failed assertion returns from this helper only, so the test goes on and its later counts may
  // fail too.
  void add(const std::string& sig, int minutesAgo) {
    ASSERT_FALSE(q_->Add(sig, clock_.Now() - std::chrono::minutes(minutesAgo), event()));
  }
  std::vector<std::string> pendingSigs() {
    std::vector<std::string> out;
    for (auto& p : q_->Pending(clock_.Now())) out.push_back(p.Signature);
    return out;
  }
  void pass() { sender_.SendPending(base::Context::Background()); }

  std::unique_ptr<testnode::Collector> collector_;
  std::unique_ptr<Queue> q_;
  base::FakeClock clock_{base::Time(std::chrono::seconds(1'714'555'800))};
  // Declared last and so destroyed first: it holds raw pointers to the queue and the clock above.
  Sender sender_;
};

TEST_F(SenderTest, DeliversInEnvelopes) {
  add("a", 3);
  add("b", 2);
  pass();
  auto got = collector_->Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Auth,
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=velkor-windows/1.2.3");
  EXPECT_EQ(got[0].UserAgent, "velkor-windows/1.2.3");
  EXPECT_EQ(got[0].ContentType, "application/x-sentry-envelope");
  auto head = nlohmann::json::parse(got[0].Head);
  // The clock's 1714555800 s is 34200 s past midnight UTC, hence 09:30, and the milliseconds are
  // written even when zero.
  EXPECT_EQ(head["sent_at"], "2024-05-01T09:30:00.000Z");
  EXPECT_EQ(got[0].Item, R"({"type":"event","length":)" + std::to_string(got[0].Event.size()) + "}");
  EXPECT_EQ(head["event_id"], nlohmann::json::parse(got[0].Event)["event_id"]);
  EXPECT_TRUE(pendingSigs().empty());
  std::ifstream in(dir_ + "/sent.json");
  EXPECT_EQ(nlohmann::json::parse(in)["sent"].size(), 2u);
}

TEST_F(SenderTest, AnswersDecide) {
  struct Case {
    std::string what;
    testnode::Answer answer;
    size_t left;       // of the two reports
    size_t requests;   // made in the pass
    bool noted;        // recorded as sent
  };
  auto json = [](int status, std::string body) {
    testnode::Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  };
  // The target is a path on the same collector, so following it would come back there; one request
  // shows that the client stopped at the 302.
  auto redirect = json(302, "");
  redirect.headers = {{"Location", "/api/velkor/envelope/"}};
  const Case cases[] = {
      {"400 deletes and goes on", json(400, "{}"), 0, 2, false},
      {"413 deletes and goes on", json(413, "{}"), 0, 2, false},
      {"503 keeps and stops", json(503, "{}"), 2, 1, false},
      {"empty id keeps and stops", json(200, R"({"id":""})"), 2, 1, false},
      {"numeric id keeps and stops", json(200, R"({"id":5})"), 2, 1, false},
      {"not JSON keeps and stops", json(200, "ok"), 2, 1, false},
      {"redirect is not followed", redirect, 2, 1, false},
      {"202 with id", json(202, R"({"id":"x"})"), 0, 2, true},
  };
  for (const auto& c : cases) {
    // Clears both the pending reports and sent.json, so no case inherits the counts of the one
    // before.
    fs::remove_all(dir_);
    // The collector counts over the whole test, so each case looks at the difference.
    auto before = collector_->Count();
    add("a", 2);
    add("b", 1);
    collector_->Script({c.answer});
    pass();
    EXPECT_EQ(pendingSigs().size(), c.left) << c.what;
    EXPECT_EQ(collector_->Count() - before, c.requests) << c.what;
    std::ifstream in(dir_ + "/sent.json");
    size_t noted = in ? nlohmann::json::parse(in)["sent"].size() : 0;
    // The script holds one answer, for the first report. After a 400 that report is gone
    // unrecorded while the second is accepted, which gives 1; after the 202 both are recorded,
    // giving 2; a pass that stops at its first request records 0.
    EXPECT_EQ(noted, c.noted ? 2u : c.requests == 2 ? 1u : 0u) << c.what;
  }
}

TEST_F(SenderTest, RateLimitPausesPasses) {
  add("a", 2);
  testnode::Answer limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "5"}};
  collector_->Script({limited});
  pass();
  EXPECT_EQ(collector_->Count(), 1u);
  // The header asks for 5 s, but the pause comes out as 60 s.
  EXPECT_EQ(q_->NotBefore(), clock_.Now() + 60s);
  clock_.Advance(30s);
  pass();  // paused: nothing sent
  EXPECT_EQ(collector_->Count(), 1u);
  // Now 61 s after the limited answer, just past the pause, so the kept report goes out.
  clock_.Advance(31s);
  pass();
  EXPECT_EQ(collector_->Count(), 2u);
  EXPECT_TRUE(pendingSigs().empty());

  // A pause more than 24 h ahead is not believed.
  add("b", 0);
  q_->SetNotBefore(clock_.Now() + 25h);
  pass();
  EXPECT_EQ(collector_->Count(), 3u);
}

TEST_F(SenderTest, SendLimitsDropReports) {
  // Three sends of one signature within the last hours are enough for the next report of it to be
  // dropped without a request.
  for (int i = 0; i < 3; i++) q_->NoteSent("a", clock_.Now() - 1h);
  add("a", 3);
  add("b", 2);
  pass();
  EXPECT_EQ(collector_->Count(), 1u);  // only b
  EXPECT_TRUE(pendingSigs().empty());
  // Twenty different signatures at once: c and d were never sent themselves, so what drops them is
  // a limit across signatures.
  for (int i = 0; i < 20; i++) q_->NoteSent("s" + std::to_string(i), clock_.Now());
  add("c", 1);
  add("d", 0);
  pass();
  EXPECT_EQ(collector_->Count(), 1u);
  EXPECT_TRUE(pendingSigs().empty());
}

TEST_F(SenderTest, NoAnswerKeepsReports) {
  auto refused = testnode::Refused::Start();
  ASSERT_TRUE(refused);
  sender_.DSN.EnvelopeURL = (*refused)->Address() + "/api/velkor/envelope/";
  add("a", 1);
  pass();
  EXPECT_EQ(pendingSigs().size(), 1u);
  // A stopped task sends nothing.
  sender_.DSN = *ParseDSN(collector_->DSN());
  // The DSN points at the live collector again, so the zero count below is not owed to a refused
  // connection.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  sender_.SendPending(ctx);
  EXPECT_EQ(collector_->Count(), 0u);
  EXPECT_EQ(pendingSigs().size(), 1u);
}

}  // namespace
}  // namespace velkor::crashreport
