#include "core/api/events.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/slack.h"
#include "core/api/client.h"
#include "core/api/fixture_test.h"
#include "core/arkel/sse.h"

namespace velkor::api {
namespace {

using namespace std::chrono_literals;
using testnode::Answer;
using testnode::ErrorAnswer;

class Events : public Service {
 protected:
  // The next event, or nothing once the queue is closed (or after 10 s).
  std::optional<Event> next(EventStream& s) {
    auto [ctx, cancel] = base::WithTimeout(ctx_, 10s);
    auto e = s.Events().Recv(ctx);
    EXPECT_TRUE(e || base::Is(e.error(), base::ErrClosed)) << e.error();
    if (!e) return std::nullopt;
    return *e;
  }
  // Waits for the end of the stream: every event left, then the reason.
  base::Error end(EventStream& s, std::vector<Event>* left = nullptr) {
    while (auto e = next(s)) {
      if (left) left->push_back(*e);
    }
    EXPECT_TRUE(s.Events().Closed());
    auto err = s.Errors().TryRecv();
    EXPECT_TRUE(s.Errors().Closed());
    return err ? *err : base::Error{};
  }
};

TEST_F(Events, ConnectNoticesKeepAlivesCloseAndReconnect) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto s = c.Events(ctx_, 10s);
  EXPECT_EQ(next(*s), EventConnected);
  auto log = n.Log().back();
  EXPECT_EQ(log.path, "/api/files/events");
  EXPECT_EQ(log.Header("Accept"), "text/event-stream");
  EXPECT_EQ(log.Bearer(), c.Token());

  n.Events().KeepAlive();
  n.Events().Raw("event: change\r\nid: 7\r\n\r\n");
  n.Events().Push("{}");
  EXPECT_EQ(next(*s), EventChanged);
  // A change of the tree, through the service, is announced too.
  ASSERT_TRUE(c.CreateFolder(ctx_, "Новая", std::nullopt));
  EXPECT_EQ(next(*s), EventChanged);
  EXPECT_EQ(s->Events().Size(), 0u);  // the keep-alive and the other fields gave nothing

  n.Events().CloseAll();
  EXPECT_FALSE(end(*s));

  // The caller's loop: a new call is a new connection.
  auto again = c.Events(ctx_, 10s);
  EXPECT_EQ(next(*again), EventConnected);
  EXPECT_EQ(n.Events().Opened(), 2u);
  n.Events().Push("x");
  EXPECT_EQ(next(*again), EventChanged);
  again->Close();
  EXPECT_FALSE(end(*again));
}

TEST_F(Events, AFullQueueDropsChangesButNotTheStream) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto s = c.Events(ctx_, 10s);
  ASSERT_TRUE(n.Events().WaitOpened(1));
  for (int i = 0; i < 20; i++) n.Events().Push(std::to_string(i));
  n.Events().CloseAll();
  // Nothing is read until the stream has ended (its error queue closes first).
  for (int i = 0; i < 2000 && !s->Errors().Closed(); i++) std::this_thread::sleep_for(5ms);
  std::vector<Event> got;
  EXPECT_FALSE(end(*s, &got));
  ASSERT_EQ(got.size(), kEventQueue);
  EXPECT_EQ(got[0], EventConnected);
  EXPECT_EQ(std::count(got.begin(), got.end(), EventChanged), 15);
}

TEST_F(Events, KeepAlivesHoldASilentStreamOpen) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto s = c.Events(ctx_, 400ms);
  EXPECT_EQ(next(*s), EventConnected);
  // 1 s of comments every 50 ms: far longer than the silence limit in all.
  for (int i = 0; i < 20; i++) {
    n.Events().KeepAlive();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(s->Events().Closed());
  EXPECT_EQ(s->Events().Size(), 0u);
  n.Events().CloseAll();
  EXPECT_FALSE(end(*s));
}

// A node that sends its own keep-alives, as the service does, holds an idle
// client's stream open past its silence limit.
TEST_F(Events, TheNodesOwnKeepAlivesHoldAnIdleStream) {
  auto& n = AddTreeNode();
  n.Events().SetKeepAlive(50ms);
  auto& c = MakeSignedInClient();
  auto s = c.Events(ctx_, base::Roomy(400ms));
  EXPECT_EQ(next(*s), EventConnected);
  std::this_thread::sleep_for(base::Roomy(1s));
  EXPECT_FALSE(s->Events().Closed());
  EXPECT_EQ(s->Events().Size(), 0u);  // comments are no announcements
  n.Events().CloseAll();
  EXPECT_FALSE(end(*s));
}

TEST_F(Events, SilenceEndsTheStreamAndReportsTheNode) {
  auto& n = AddTreeNode();
  auto& spare = AddTreeNode();
  auto& c = MakeSignedInClient();
  // The silence limit also bounds the wait for the stream's answer: room for a slow machine.
  auto s = c.Events(ctx_, base::Roomy(100ms));
  EXPECT_EQ(next(*s), EventConnected);
  auto err = end(*s);
  EXPECT_EQ(ApiError(err).Kind, KindUnreachable);
  EXPECT_EQ(err.Message(), "Сервер не ответил (время вышло)");
  EXPECT_EQ(Pool().Current(), spare.Address());  // Replace moved the pool on
  (void)n;
}

TEST_F(Events, StallBeforeTheAnswer) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  n.Script("GET", "/api/files/events", {Answer{.stallHead = true}});
  auto s = c.Events(ctx_, 100ms);
  auto err = end(*s);
  EXPECT_EQ(ApiError(err).Kind, KindUnreachable);
  EXPECT_EQ(err.Message(), "Сервер не ответил (время вышло)");
  n.Release();
}

TEST_F(Events, BadAnswers) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  Answer lineWithoutEnd;
  lineWithoutEnd.contentType = "text/event-stream";
  lineWithoutEnd.body = "data: " + std::string(arkel::kMaxSSELine + 10, 'x');
  Answer wrongType;
  wrongType.body = "data: x\n\n";
  Answer typeWithParameters;
  typeWithParameters.contentType = "Text/Event-Stream; charset=utf-8";
  typeWithParameters.body = "data: x\n\n";
  struct Case {
    std::string name;
    Answer answer;
    std::optional<ErrorKind> kind;  // none: a normal end
    int status;
    std::vector<Event> events;
  };
  const Case cases[] = {
      {"json instead of a stream", wrongType, KindBadResponse, 200, {}},
      {"media type with parameters", typeWithParameters, std::nullopt, 0, {EventConnected, EventChanged}},
      {"line without end", lineWithoutEnd, KindBadResponse, 200, {EventConnected}},
      {"not found", ErrorAnswer(404, "Нет"), KindNotFound, 404, {}},
      {"error without body", Answer{.status = 400, .body = "<html>"}, KindBadResponse, 400, {}},
      {"gateway", ErrorAnswer(503, "Перегружен"), KindServer, 503, {}},
      {"rate limited", ErrorAnswer(429, "Часто"), KindRateLimited, 429, {}},
  };
  for (auto& cs : cases) {
    n.Script("GET", "/api/files/events", {cs.answer});
    auto s = c.Events(ctx_, 10s);
    std::vector<Event> got;
    auto err = end(*s, &got);
    EXPECT_EQ(got, cs.events) << cs.name;
    if (!cs.kind) {
      EXPECT_FALSE(err) << cs.name << ": " << err;
      continue;
    }
    EXPECT_EQ(ApiError(err).Kind, *cs.kind) << cs.name;
    EXPECT_EQ(ApiError(err).Status, cs.status) << cs.name;
    EXPECT_EQ(ApiError(err).Generation, 1u) << cs.name;
  }
}

TEST_F(Events, GatewayAnswerReportsTheNode) {
  auto& first = AddTreeNode();
  auto& second = AddTreeNode();
  auto& c = MakeSignedInClient();
  first.Script("GET", "/api/files/events", {ErrorAnswer(503, "Перегружен")});
  auto s = c.Events(ctx_, 10s);
  EXPECT_EQ(ApiError(end(*s)).Kind, KindServer);
  EXPECT_EQ(Pool().Current(), second.Address());
  EXPECT_EQ(second.Count("GET", "/api/files/events"), 0u);  // the caller reconnects, not the stream
}

TEST_F(Events, RefusedTokenMovesToANodeThatKnowsIt) {
  auto& first = AddTreeNode();
  auto& second = AddTreeNode();
  auto& c = MakeSignedInClient();
  first.RefuseToken(c.Token());
  auto s = c.Events(ctx_, 10s);
  EXPECT_EQ(next(*s), EventConnected);
  EXPECT_EQ(Pool().Current(), second.Address());
  second.Events().Push("x");
  EXPECT_EQ(next(*s), EventChanged);
  s->Close();
  EXPECT_FALSE(end(*s));

  // Refused everywhere: the 401 error.
  second.RefuseToken(c.Token());
  auto refused = c.Events(ctx_, 10s);
  auto err = end(*refused);
  EXPECT_EQ(ApiError(err).Kind, KindUnauthorized);
  EXPECT_EQ(ApiError(err).Status, 401);
}

TEST_F(Events, TokenChangedInFlightIsTriedAgainOnTheSameNode) {
  auto& n = AddTreeNode();
  auto& spare = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto fresh = tree_->MintToken(kLogin);
  auto refused = ErrorAnswer(401, "Нужно войти");
  refused.stallHead = true;
  n.Script("GET", "/api/files/events", {refused});
  auto s = c.Events(ctx_, 10s);
  // The refusal is held back until the token has changed.
  for (int i = 0; i < 1000 && n.Count("GET", "/api/files/events") == 0; i++) std::this_thread::sleep_for(5ms);
  c.SetToken(fresh);
  n.Release();
  EXPECT_EQ(next(*s), EventConnected);
  auto log = n.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back().Bearer(), fresh);
  EXPECT_EQ(spare.TokenProbes(), 0u);  // no node was asked about the token
  s->Close();
  EXPECT_FALSE(end(*s));
}

TEST_F(Events, CallersCancellationEndsQuietly) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto s = c.Events(ctx, 10s);
  EXPECT_EQ(next(*s), EventConnected);
  cancel();
  EXPECT_FALSE(end(*s));

  // Cancelled while waiting for the answer head.
  n.Script("GET", "/api/files/events", {Answer{.stallHead = true}});
  auto [ctx2, cancel2] = base::WithCancel(ctx_);
  auto stalled = c.Events(ctx2, 10s);
  for (int i = 0; i < 1000 && n.Count("GET", "/api/files/events") < 2; i++) std::this_thread::sleep_for(5ms);
  cancel2();
  EXPECT_FALSE(end(*stalled));
  n.Release();
}

TEST_F(Events, UnreachableNode) {
  AddRefused();
  auto& c = MakeClient();
  auto s = c.Events(ctx_, 10s);
  auto err = end(*s);
  EXPECT_EQ(ApiError(err).Kind, KindUnreachable);
  EXPECT_EQ(err.Message(), "Сервер не ответил (нет соединения)");
}

}  // namespace
}  // namespace velkor::api
