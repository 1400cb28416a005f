/*
 * Checks the failover rules first as a plain table and then through real requests against local
 * test nodes. The Send tests set up a pool in which the node added first is asked first, script
 * its answers or faults, send one or more calls, and then look at three things: the result, the
 * requests the nodes logged, and the node the pool now prefers. A second node is often there just
 * to show that it was, or was not, contacted. The later tests cover body limits, redirects, JSON
 * decoding, error kinds, streaming and TLS.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/api/fixture_test.h"

namespace velkor::api {
namespace {

using namespace std::chrono_literals;
using testnode::Answer;
using testnode::ErrorAnswer;
using testnode::JSONAnswer;

// Calls Decide directly, without a network, so combinations that are hard to stage with nodes are
// covered too.
TEST(Decide, Table) {
  using O = Outcome;
  using V = Verdict;
  struct Case {
    O outcome;
    bool pinned, budget;
    std::string method;
    bool neverSent;
    V verdict;
  };
  // The first two rows show that a pin or a spent budget beats both GET and neverSent. "get" in
  // lower case gives up because methods are compared exactly. The DELETE row has neverSent set and
  // is still not repeated: a gateway answer proves that the request went out.
  const Case cases[] = {
      {O::TransportFailure, true, true, "GET", true, V::GiveUp},
      {O::TransportFailure, false, false, "GET", true, V::GiveUp},
      {O::TransportFailure, false, true, "GET", false, V::Repeat},
      {O::TransportFailure, false, true, "HEAD", false, V::Repeat},
      {O::TransportFailure, false, true, "POST", true, V::Repeat},
      {O::TransportFailure, false, true, "POST", false, V::GiveUp},
      {O::TransportFailure, false, true, "get", false, V::GiveUp},
      {O::GatewayAnswer, true, true, "GET", false, V::ReturnAnswer},
      {O::GatewayAnswer, false, false, "GET", false, V::ReturnAnswer},
      {O::GatewayAnswer, false, true, "GET", false, V::Repeat},
      {O::GatewayAnswer, false, true, "DELETE", true, V::ReturnAnswer},
      {O::OtherAnswer, false, true, "GET", true, V::ReturnAnswer},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Decide(c.outcome, c.pinned, c.budget, c.method, c.neverSent), c.verdict)
        << static_cast<int>(c.outcome) << " " << c.pinned << c.budget << " " << c.method << c.neverSent;
  }
  EXPECT_TRUE(ReplacesNode(O::TransportFailure));
  EXPECT_TRUE(ReplacesNode(O::GatewayAnswer));
  EXPECT_FALSE(ReplacesNode(O::OtherAnswer));
  // Neighbours of the gateway range and a rate limit: these answers must reach the caller as they
  // are.
  for (int s : {500, 501, 505, 429}) EXPECT_FALSE(isGatewayStatus(s)) << s;
  for (int s : {502, 503, 504}) EXPECT_TRUE(isGatewayStatus(s)) << s;
}

class SendTest : public Service {};

TEST_F(SendTest, BuildsTheRequest) {
  auto& n = AddNode();
  auto& c = MakeClient("tok");
  n.Route("PUT", "/api/files/x", [](const testnode::Request&) { return JSONAnswer(201, {{"ok", true}}); });
  Call call{.Method = "PUT", .Path = "/api/files/x", .Body = "{}", .ContentType = "application/json"};
  // The multimap sorts by key and keeps equal keys in insertion order, so both a values come
  // before b, "я" first. That gives the exact query string expected below.
  call.Query = {{"b", "2 3"}, {"a", "я"}, {"a", "&"}};
  // The repeated header must arrive twice. The lower-case content-type must lose to ContentType,
  // which works because names are made canonical before they are compared.
  call.Header = {{"x-velkor-note", "one"}, {"x-velkor-note", "two"}, {"content-type", "text/plain"}};
  auto r = c.Send(ctx_, call);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(r->Node, n.Address());
  EXPECT_EQ(r->Generation, 1u);
  EXPECT_EQ(r->Body, R"({"ok":true})");
  auto log = n.Log();
  ASSERT_EQ(log.size(), 1u);
  auto& q = log[0];
  EXPECT_EQ(q.path, "/api/files/x");
  EXPECT_EQ(q.query, "a=%D1%8F&a=%26&b=2+3");
  EXPECT_EQ(q.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  EXPECT_EQ(q.headers.count("X-Velkor-Note"), 2u);
  EXPECT_EQ(q.body, "{}");
}

// A 307 keeps method and body, so the borrowed bytes have to be sent a second time from their
// start. The string outlives the calls, as BodyRef demands.
TEST_F(SendTest, BodyRefGoesOutWholeAlsoThroughA307) {
  auto& n = AddNode();
  auto& c = MakeClient("tok");
  n.Route("POST", "/echo", [](const testnode::Request& r) { return JSONAnswer(200, {{"body", r.body}}); });
  Answer moved;
  moved.status = 307;
  moved.headers = {{"Location", "/echo"}};
  n.Script("POST", "/moved", {moved});
  const std::string bytes(300000, 'z');  // more than curl writes at once
  struct Case {
    const char* path;
    std::string_view body;
  };
  // The last case is a BodyRef that is set but empty: the POST must still go out and be echoed as
  // an empty string.
  for (const Case& k : {Case{"echo", bytes}, Case{"moved", bytes}, Case{"echo", ""}}) {
    auto r = c.Send(ctx_, Call{.Method = "POST", .Path = k.path, .BodyRef = k.body});
    ASSERT_TRUE(r) << k.path << ": " << r.error();
    EXPECT_EQ(r->Status, 200) << k.path;
    EXPECT_EQ(r->Body, nlohmann::json({{"body", k.body}}).dump()) << k.path << " " << k.body.size();
  }
}

// Send looks at the context before it picks a node, hence the empty log.
TEST_F(SendTest, EndedContextSendsNothing) {
  auto& n = AddNode();
  auto& c = MakeClient();
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = c.Send(ctx, Call{.Path = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);
  EXPECT_TRUE(n.Log().empty());
}

TEST_F(SendTest, CancelDuringAttemptReturnsContextError) {
  auto& n = AddNode();
  // Without a second node the pool could not move anywhere, and the check on Current() would prove
  // nothing.
  AddNode();
  auto& c = MakeClient();
  Answer stall;
  stall.stallHead = true;
  n.Script("GET", "/slow", {stall});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Waits until the node has logged the request, so the cancel hits an attempt in flight and not
  // the check at the start of Send. The thread joins itself when the test ends.
  std::jthread canceller([&, cancel = cancel] {
    while (n.Count("GET", "/slow") == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto r = c.Send(ctx, Call{.Path = "slow"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::ErrCanceled);
  EXPECT_EQ(Pool().Current(), n.Address());  // the pool was not told
  n.Release();
}

// The refused node was added first and is therefore tried first. The failed connection makes the
// pool probe b once and offer it, and the GET is repeated there.
TEST_F(SendTest, GetMovesToTheNodeReplaceOffers) {
  auto refused = AddRefused();
  auto& b = AddNode();
  auto& c = MakeClient();
  b.Route("GET", "/api/x", [](const testnode::Request&) { return JSONAnswer(200, {{"from", "b"}}); });
  auto r = c.Send(ctx_, Call{.Path = "api/x"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Node, b.Address());
  EXPECT_EQ(r->Body, R"({"from":"b"})");
  EXPECT_EQ(Pool().Current(), b.Address());
  EXPECT_EQ(b.Probes(), 1u);
}

// The budget of one switch is not used up here; the call ends because the pool has no other node
// to offer, and the transport failure becomes KindUnreachable.
TEST_F(SendTest, OneNodePoolGivesUnreachable) {
  AddRefused();
  auto& c = MakeClient();
  auto r = c.Send(ctx_, Call{.Path = "api/x"});
  ASSERT_FALSE(r);
  auto e = ApiError(r.error());
  EXPECT_EQ(e.Kind, KindUnreachable);
  EXPECT_EQ(r.error().Message(), "Сервер не ответил (нет соединения)");
}

// The node takes the request and then drops the connection, so it may have acted on it. The POST
// therefore fails, although a healthy second node stands ready and a GET would have moved there.
TEST_F(SendTest, PostBrokenAfterHeadersIsNotRepeated) {
  auto& closer = AddCloser();
  auto& b = AddNode();
  auto& c = MakeClient();
  auto r = c.Send(ctx_, Call{.Method = "POST", .Path = "api/files", .Body = "{\"name\":\"a\"}"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Сервер не ответил (сбой связи)");
  EXPECT_EQ(closer.Requests(), 1u);
  EXPECT_EQ(b.Count("POST", "/api/files"), 0u);
  EXPECT_EQ(Pool().Current(), b.Address());  // still reported: the next request goes elsewhere
}

// The node has the request but never sends a head. After 100 ms the attempt ends as a timeout, and
// as the POST did leave the machine it must not reach b.
TEST_F(SendTest, PostTimedOutIsNotRepeated) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  Answer stall;
  stall.stallHead = true;
  a.Script("POST", "/api/files", {stall});
  auto r = c.Send(ctx_, Call{.Method = "POST", .Path = "api/files", .Timeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindUnreachable);
  EXPECT_EQ(r.error().Message(), "Сервер не ответил (время вышло)");
  EXPECT_EQ(b.Count("POST", "/api/files"), 0u);
  a.Release();
}

// A refused connection carries no request bytes, so even a POST may move to the next node.
TEST_F(SendTest, PostRefusedAtConnectIsRepeated) {
  AddRefused();
  auto& b = AddNode();
  auto& c = MakeClient();
  b.Route("POST", "/api/files", [](const testnode::Request&) { return JSONAnswer(201, {}); });
  auto r = c.Send(ctx_, Call{.Method = "POST", .Path = "api/files", .Body = "{}"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 201);
  EXPECT_EQ(b.Count("POST", "/api/files"), 1u);
}

// Here the time limit runs out while the connection is still being set up. That counts as never
// sent, unlike a timeout while waiting for the head.
TEST_F(SendTest, PostWhoseConnectionNeverCameUpIsRepeated) {
  AddUnaccepted();
  auto& b = AddNode();
  b.Route("POST", "/api/files", [](const testnode::Request&) { return JSONAnswer(201, {}); });
  // Buffered and streamed calls run through separate attempt functions, so both are tried. Each
  // attempt takes its limit anew, which leaves b a full 100 ms of its own.
  for (bool streamed : {false, true}) {
    auto& c = MakeClient();  // a fresh pool: the unaccepting node first
    Call call{.Method = "POST", .Path = "api/files", .Body = "{}", .Timeout = 100ms};
    if (streamed) call.Stream = [](const Response&, Exchange&) { return base::Error{}; };
    auto r = c.Send(ctx_, call);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Status, 201);
  }
  // One request from each of the two rounds.
  EXPECT_EQ(b.Count("POST", "/api/files"), 2u);
}

TEST_F(SendTest, ConnectThatTimesOutIsAFailedDial) {
  auto node = AddUnaccepted();
  auto& c = MakeClient();
  for (bool streamed : {false, true}) {
    // The pin keeps the call on this node, so the failure itself comes back and can be examined.
    Call call{.Method = "POST", .Path = "api/files", .Body = "{}", .Timeout = 100ms, .Node = node};
    if (streamed) call.Stream = [](const Response&, Exchange&) { return base::Error{}; };
    auto r = c.Send(ctx_, call);
    ASSERT_FALSE(r);
    auto ne = base::As<NetError>(r.error());
    ASSERT_NE(ne, nullptr) << r.error();
    EXPECT_EQ(ne->op, NetError::Dial) << r.error();
    // Passing true for the sent flag shows that a failed dial outweighs it.
    EXPECT_TRUE(NeverSent(r.error(), true));
    EXPECT_EQ(r.error().Message(), "Сервер не ответил (время вышло)");
  }
}

TEST_F(SendTest, GatewayAnswers) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  b.Route("GET", "/api/x", [](const testnode::Request&) { return JSONAnswer(200, {}); });
  // The 502 on a GET is hidden from the caller: the pool offers b and the call is repeated there.
  a.Script("GET", "/api/x", {ErrorAnswer(502, "шлюз")});
  auto r = c.Send(ctx_, Call{.Path = "api/x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Node, b.Address());

  // A POST gets the gateway answer itself, after the pool was told.
  b.Script("POST", "/api/y", {ErrorAnswer(503, "занят")});
  auto p = c.Send(ctx_, Call{.Method = "POST", .Path = "api/y"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, 503);
  EXPECT_EQ(a.Count("POST", "/api/y"), 0u);
  EXPECT_EQ(Pool().Current(), a.Address());
}

// A pin forbids the repeat but not the report: the caller gets the 503, and calls without a pin
// start elsewhere from now on.
TEST_F(SendTest, PinnedGatewayAnswerIsReturnedAndReported) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  a.Script("GET", "/api/part", {ErrorAnswer(503, "занят")});
  auto r = c.Send(ctx_, Call{.Path = "api/part", .Node = a.Address()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Node, a.Address());
  EXPECT_EQ(b.Count("GET", "/api/part"), 0u);
  EXPECT_EQ(Pool().Current(), b.Address());  // Replace ran for a
}

// The request leaves with generation 1 and the client is at 2 when the 401 arrives, so the refusal
// concerns the old token. The call is repeated on the same node with the new bearer.
TEST_F(SendTest, Unauthorized401ForOldGenerationIsResentOnce) {
  auto& a = AddNode();
  AddNode();
  auto& c = MakeClient("old");
  int calls = 0;
  a.Route("GET", "/api/me", [&](const testnode::Request& r) {
    if (++calls == 1) {
      // Setting the token from the handler does not deadlock, because Send holds no token lock
      // while an attempt runs.
      c.SetToken("new");  // the token changes while the request is in flight
      return ErrorAnswer(401, "Нужно войти");
    }
    return JSONAnswer(200, {{"bearer", r.Bearer()}});
  });
  auto r = c.Send(ctx_, Call{.Path = "api/me"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, R"({"bearer":"new"})");
  EXPECT_EQ(r->Generation, 2u);
  EXPECT_EQ(r->Node, a.Address());
  // No probes at all: a stale bearer is no reason to search for another node.
  EXPECT_EQ(a.TokenProbes() + a.Probes(), 0u);
}

// With an empty token there is no bearer that another node might know, so the 401 is returned at
// once and the second node is left alone.
TEST_F(SendTest, Unauthorized401WithoutBearerIsReturned) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient("");
  a.Script("GET", "/api/me", {ErrorAnswer(401, "Нужно войти")});
  auto r = c.Send(ctx_, Call{.Path = "api/me"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 401);
  EXPECT_EQ(a.Log()[0].Header("Authorization"), "");
  EXPECT_EQ(b.Log().size(), 0u);
  EXPECT_EQ(a.TokenProbes(), 0u);
}

TEST_F(SendTest, Unauthorized401FindsANodeThatKnowsTheToken) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient("tok");
  // A refusal with an unchanged generation starts the search: b is asked once whether it knows the
  // token, and then gets the call itself.
  a.RefuseToken("tok");
  b.Route("GET", "/api/x", [](const testnode::Request&) { return JSONAnswer(200, {}); });
  auto r = c.Send(ctx_, Call{.Path = "api/x"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Node, b.Address());
  EXPECT_EQ(b.TokenProbes(), 1u);
  EXPECT_EQ(Pool().Current(), b.Address());

  // No node knows it: the 401 reaches the caller, JSON makes it KindUnauthorized.
  b.RefuseToken("tok");
  auto err = c.JSON(ctx_, Call{.Path = "api/x"});
  EXPECT_EQ(ApiError(err).Kind, KindUnauthorized);
  EXPECT_EQ(err.Message(), "Нужно войти заново");
  // Still 1, since the token was never replaced; the caller can tell from it which token was
  // refused.
  EXPECT_EQ(ApiError(err).Generation, 1u);
}

TEST_F(SendTest, BodyCap) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  // The two answers are served in order: exactly 16 << 20 = 16,777,216 bytes pass, and one byte
  // more is refused.
  Answer exact, over;
  exact.generated = kMaxBody;
  over.generated = kMaxBody + 1;
  // An unusual status, to show that the error carries the status of the oversized answer.
  over.status = 202;
  a.Script("GET", "/big", {exact, over});
  auto r = c.Send(ctx_, Call{.Path = "big"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Body.size(), 16'777'216u);

  auto tooBig = c.Send(ctx_, Call{.Path = "big"});
  ASSERT_FALSE(tooBig);
  auto e = ApiError(tooBig.error());
  EXPECT_EQ(e.Kind, KindBadResponse);
  EXPECT_EQ(e.Status, 202);
  EXPECT_EQ(b.Log().size(), 0u);  // no retry, no probe: the pool was not told
  EXPECT_EQ(Pool().Current(), a.Address());
}

TEST_F(SendTest, ShortBodyIsATransportFailure) {
  auto& a = AddNode();
  auto& c = MakeClient();
  Answer cut;
  cut.body = std::string(1000, 'x');
  // The body breaks off after 100 of 1000 bytes. The head had arrived with a good status, yet the
  // partial body must not pass as an answer; with one node there is nowhere to repeat the GET.
  cut.cutAt = 100;
  a.Script("GET", "/cut", {cut});
  auto r = c.Send(ctx_, Call{.Path = "cut"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Сервер не ответил (сбой связи)");
}

TEST_F(SendTest, Redirects) {
  auto& a = AddNode();
  auto& other = AddNode();
  auto& c = MakeClient("tok");
  auto redirect = [](int status, std::string to) {
    Answer x;
    x.status = status;
    x.headers = {{"Location", std::move(to)}};
    return x;
  };
  a.Route("GET", "/r/*", [&](const testnode::Request& r) {
    // Cuts off "/r/" and sends the client to the next number: /r/1 leads to /r/2, and so on
    // without end.
    int n = std::stoi(r.path.substr(3));
    return redirect(302, "/r/" + std::to_string(n + 1));
  });
  a.Route("GET", "/final", [](const testnode::Request& r) { return JSONAnswer(200, {{"bearer", r.Bearer()}}); });
  // A 303 asks for a GET on the new address, which is why /final has a route for GET alone.
  a.Script("POST", "/form", {redirect(303, "/final")});

  // Followed on the same node, the bearer kept, a POST turned into a GET.
  auto p = c.Send(ctx_, Call{.Method = "POST", .Path = "form", .Body = "x"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, 200);
  EXPECT_EQ(p->Body, R"({"bearer":"tok"})");

  // The tenth request of a chain is not followed: its 3xx comes back.
  auto r = c.Send(ctx_, Call{.Path = "r/1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 302);
  EXPECT_EQ(HeaderValue(r->Header, "Location"), "/r/11");
  // /r/1 to /r/10 make ten requests. The tenth answer still points to /r/11, which is never asked
  // for, and its 302 is returned like any other status.
  EXPECT_EQ(a.Count("GET", "/r/10"), 1u);
  EXPECT_EQ(a.Count("GET", "/r/11"), 0u);

  // Another host never sees the request nor the bearer.
  a.Script("GET", "/away", {redirect(307, other.Address() + "/final")});
  auto away = c.Send(ctx_, Call{.Path = "away"});
  ASSERT_TRUE(away);
  EXPECT_EQ(away->Status, 307);
  EXPECT_TRUE(other.Log().empty());
}

TEST_F(SendTest, JSONAcceptedStatusesAndDecoding) {
  auto& a = AddNode();
  auto& c = MakeClient();
  a.Route("GET", "/ok", [](const testnode::Request&) { return JSONAnswer(200, {{"n", 5}}); });
  a.Route("GET", "/bad", [](const testnode::Request&) {
    Answer x;
    x.body = "{not json";
    return x;
  });

  nlohmann::json doc;
  // An empty error is false, so EXPECT_FALSE here means that the call succeeded.
  EXPECT_FALSE(c.JSON(ctx_, Call{.Path = "ok"}, Into(doc)));
  EXPECT_EQ(doc["n"], 5);
  // Without a decoder the accepted status alone decides.
  EXPECT_FALSE(c.JSON(ctx_, Call{.Path = "ok"}));

  // 200 is not among [201]: the answer becomes its service error.
  auto err = c.JSON(ctx_, Call{.Path = "ok"}, {}, {201});
  EXPECT_EQ(ApiError(err).Kind, KindBadResponse);
  EXPECT_EQ(ApiError(err).Status, 200);

  auto bad = c.JSON(ctx_, Call{.Path = "bad"}, Into(doc));
  EXPECT_EQ(ApiError(bad).Kind, KindBadResponse);
  EXPECT_EQ(bad.Message(), "Ответ не похож на ответ сервера Velkor");

  // The body is valid JSON, an object with n = 5, but it cannot be read as an int. The library
  // throws a type error, which has to come out as the same kind as unreadable text.
  int wrongType = 0;
  auto typed = c.JSON(ctx_, Call{.Path = "ok"}, Into(wrongType));
  EXPECT_EQ(ApiError(typed).Kind, KindBadResponse);
}

TEST_F(SendTest, ErrorAnswersMapToKinds) {
  auto& a = AddNode();
  auto& c = MakeClient();
  // Two replacements move the generation from 1 to 3, the number expected in the errors below.
  c.SetToken("t2");
  c.SetToken("t3");
  struct Case {
    Answer answer;
    ErrorKind kind;
    std::string text, code;
    int64_t retryAfter = 0;
  };
  auto with = [](Answer x, std::string k, std::string v) {
    x.headers.emplace_back(std::move(k), std::move(v));
    return x;
  };
  Answer html;
  html.status = 504;
  html.body = "<html>gateway</html>";
  html.contentType = "text/html";
  // The 410 row shows the server's text "x" replaced by a fixed one because of its code, while the
  // quota row keeps the server's text. The HTML 504 has no message to read and gets a general one
  // with its status.
  std::vector<Case> cases = {
      {ErrorAnswer(403, "Нельзя"), KindForbidden, "Нельзя", ""},
      {ErrorAnswer(404, "Файл отсутствует на диске"), KindContentMissing, "Файл отсутствует на диске", ""},
      {ErrorAnswer(410, "x", "cursor_expired"), KindCursorExpired, "Курсор устарел", "cursor_expired"},
      {ErrorAnswer(413, "Места мало", "quota_exceeded"), KindQuotaExceeded, "Места мало", "quota_exceeded"},
      {with(ErrorAnswer(429, "Слишком часто"), "Retry-After", "120"), KindRateLimited, "Слишком часто", "", 120},
      {ErrorAnswer(507, "Диск полон"), KindInsufficientStorage, "Диск полон", ""},
      {html, KindServer, "Сервер не ответил (504)", ""},
  };
  for (auto& k : cases) {
    a.Script("DELETE", "/api/item", {k.answer});
    // A DELETE is not repeated after the 504, so that answer itself reaches the mapping.
    auto err = c.JSON(ctx_, Call{.Method = "DELETE", .Path = "api/item"});
    auto e = ApiError(err);
    EXPECT_EQ(e.Kind, k.kind) << k.text;
    EXPECT_EQ(e.Status, k.answer.status);
    EXPECT_EQ(err.Message(), k.text);
    EXPECT_EQ(e.Code, k.code);
    EXPECT_EQ(e.RetryAfter, k.retryAfter);
    EXPECT_EQ(e.Generation, 3u);
  }
}

TEST_F(SendTest, StreamReadsTheBodyAndTimesOutOnSilence) {
  auto& a = AddNode();
  auto& c = MakeClient();
  // The body read into the handler's buffer, and handed over where it lies.
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "ReadEach" : "Read");
    Answer slow;
    slow.body = std::string(300'000, 'y');
    // Sends 1000 of 300,000 bytes and then falls silent, so the handler must have counted exactly
    // 1000 when the limit strikes.
    slow.stallAt = 1000;
    Answer whole;
    whole.generated = 3'000'000;
    a.Script("GET", "/s", {whole, slow});

    // Builds a handler that counts into the given total. That variable is held by reference and
    // must outlive the call; the mode is copied.
    auto reader = [inPlace](uint64_t& total) {
      return [&total, inPlace](const Response& head, Exchange& body) -> base::Error {
        if (head.Status != 200) return base::Error::New("статус");
        if (inPlace) {
          return body.ReadEach([&](std::string_view piece) {
            total += piece.size();
            return base::Error{};
          });
        }
        char buf[65536];
        for (;;) {
          auto n = body.Read(buf);
          if (!n) return n.error();
          // A read of zero bytes marks the end of the body and ends the handler without an error.
          if (*n == 0) return {};
          total += *n;
        }
      };
    };
    uint64_t total = 0;
    auto r = c.Send(ctx_, Call{.Path = "s", .Stream = reader(total)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(total, 3'000'000u);
    // The handler consumed the body, so the returned response carries just the head.
    EXPECT_TRUE(r->Body.empty());

    total = 0;
    auto silent = c.Send(ctx_, Call{.Path = "s", .Stream = reader(total), .Idle = 100ms});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().Message(), "Сервер не ответил (время вышло)");
    EXPECT_EQ(total, 1000u);
    a.Release();

    // Without a limit of its own the call takes the client's.
    c.tuning.idle = 100ms;
    a.Script("GET", "/s", {slow});
    total = 0;
    silent = c.Send(ctx_, Call{.Path = "s", .Stream = reader(total)});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().Message(), "Сервер не ответил (время вышло)");
    EXPECT_EQ(total, 1000u);
    a.Release();
    // Both rounds share this client, so the limit goes back to the built-in one before the next
    // round begins.
    c.tuning.idle = {};
  }
}

TEST_F(SendTest, ReadEachStopsAtTheHandlersRefusal) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  Answer big;
  // 64 MiB, so that plenty is still to come when the third piece is refused.
  big.generated = 64ull << 20;
  a.Script("GET", "/s", {big});
  auto refusal = base::Error::New("хватит");
  uint64_t total = 0;
  int calls = 0;
  auto r = c.Send(ctx_, Call{.Path = "s", .Stream = [&](const Response&, Exchange& body) {
                               return body.ReadEach([&](std::string_view piece) -> base::Error {
                                 total += piece.size();
                                 // The mark makes Send return the bare refusal. Without it the
                                 // error would count as a transport failure, and the GET would be
                                 // repeated on b.
                                 return ++calls == 3 ? buildError(refusal) : base::Error{};
                               });
                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refusal);
  EXPECT_EQ(calls, 3);  // nothing more was handed over
  EXPECT_LT(total, 64ull << 20);
  EXPECT_TRUE(b.Log().empty());
}

TEST_F(SendTest, StreamHandlerVerdictEndsSendAtOnce) {
  auto& a = AddNode();
  auto& b = AddNode();
  auto& c = MakeClient();
  auto verdict = base::Error::New("часть отвергнута");
  // The handler ignores the head and reads nothing, so it does not matter what the node answers to
  // a path without a route.
  auto r = c.Send(ctx_, Call{.Path = "s", .Stream = [&](const Response&, Exchange&) {
                               return buildError(verdict);
                             }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), verdict);
  EXPECT_TRUE(b.Log().empty());
  EXPECT_EQ(a.Count("GET", "/s"), 1u);
}

TEST_F(SendTest, UnbuildableRequestIsNotSent) {
  auto& a = AddNode();
  auto& c = MakeClient();
  // The line break in the value would let it start a header line of its own, so request refuses to
  // build it.
  auto r = c.Send(ctx_, Call{.Path = "x", .Header = {{"X-Bad", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(r);
  // The error is not one of the service's kinds: a call that cannot be built must not look like an
  // unreachable server.
  EXPECT_EQ(base::As<Error>(r.error()), nullptr);
  EXPECT_TRUE(a.Log().empty());
}

// The default HTTP client does not accept this node's certificate. The handshake fails before any
// request is written, so the POST may move to the plain node, and the TLS node logs nothing.
TEST_F(SendTest, CertificateFailureCountsAsNeverSent) {
  auto& tls = AddNode({.tls = true});
  auto& plain = AddNode();
  plain.Route("POST", "/api/files", [](const testnode::Request&) { return JSONAnswer(201, {}); });
  auto& c = MakeClient();
  auto r = c.Send(ctx_, Call{.Method = "POST", .Path = "api/files", .Body = "{}"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Node, plain.Address());
  EXPECT_TRUE(tls.Log().empty());

  // The same node, trusted, answers over TLS.
  HTTPClient::Options opts{.caPEM = tls.CertPEM()};
  // Uses the same pool with another HTTP client, so the certificate setting is the difference
  // under test.
  auto trusting = NewClient(pool_, "tok", std::make_shared<HTTPClient>(opts));
  tls.Route("GET", "/api/x", [](const testnode::Request&) { return JSONAnswer(200, {}); });
  // Pinned, because the failed handshake above has already moved the pool to the plain node.
  auto ok = trusting->Send(ctx_, Call{.Path = "api/x", .Node = tls.Address()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->Status, 200);
}

}  // namespace
}  // namespace velkor::api
