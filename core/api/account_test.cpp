/*
 * Tests the cookie search on plain strings, and the sign-in and account requests against test
 * nodes. The nodes log what they receive, so a test can check both the result and which requests
 * were sent. Script replaces the answer to one method and path; once its answers are used up, the
 * node answers normally again, and several tests rely on that to run cases in a row on one node.
 */
#include "core/api/account.h"

#include <gtest/gtest.h>

#include "core/api/client.h"
#include "core/api/fixture_test.h"

namespace velkor::api {
namespace {

using testnode::Answer;
using testnode::ErrorAnswer;
using testnode::JSONAnswer;

class Account : public Service {
 protected:
  // Builds a new pool on each call from the addresses known at that moment, so nodes must be added
  // first. The pool is kept in pool_ so that a test can see which node was chosen.
  base::Result<SignedIn> signIn(const std::string& password = kPassword, AcceptFn accept = nullptr) {
    auto pool = NewNodes(addresses_, true, nullptr, &clock_);
    EXPECT_TRUE(pool);
    pool_ = *pool;
    return SignInAccepting(ctx_, pool_, nullptr, kLogin, password, std::move(accept), "Ноутбук");
  }
};

// The default user has only an "id". The token cases in MalformedSignInAnswers get past the login
// with it, so a missing login or role is not an error.
Answer loginAnswer(std::vector<std::string> cookies, nlohmann::json body = {{"user", {{"id", "u1"}}}}) {
  auto a = JSONAnswer(200, body);
  for (auto& c : cookies) a.headers.emplace_back("Set-Cookie", c);
  return a;
}

TEST(SessionCookie, Table) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> want;
  };
  // The expected text is the pair without its attributes. In "a=1\tmorvex_token=t\r" the tab lets
  // the name start at 4 and the "\r" ends the value at 18, which leaves "morvex_token=t".
  const Case cases[] = {
      {{"morvex_token=abc; Path=/; HttpOnly"}, "morvex_token=abc"},
      {{"other=1; Path=/", "morvex_token=x.y-z; Secure"}, "morvex_token=x.y-z"},
      {{"a=1, morvex_token=v2"}, "morvex_token=v2"},
      {{"a=1;morvex_token=v3"}, "morvex_token=v3"},
      {{"xmorvex_token=v"}, std::nullopt},
      {{"morvex_token="}, std::nullopt},
      {{"morvex_token=first", "morvex_token=second"}, "morvex_token=first"},
      {{"morvex_token=; morvex_token=late"}, "morvex_token=late"},
      {{"xmorvex_token=a morvex_token=b"}, "morvex_token=b"},
      {{"a=1\tmorvex_token=t\r"}, "morvex_token=t"},
      {{"morvex_token"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sessionCookie(c.values), c.want) << fmt::format("{}", fmt::join(c.values, " | "));
}

// A header line as long as curl lets through must not exhaust the stack.
TEST(SessionCookie, AVeryLongValue) {
  const std::string value(200 * 1024, 'a');
  EXPECT_EQ(sessionCookie({"x=1; morvex_token=" + value + "; Path=/"}), "morvex_token=" + value);
  // Only separators and no name: the scan reaches the end and finds nothing.
  EXPECT_EQ(sessionCookie({std::string(200 * 1024, ' ')}), std::nullopt);
}

// Follows one token through its life: minted, used for Me, revoked by SignOut, then refused.
TEST_F(Account, SignInMeAndSignOut) {
  auto& n = AddTreeNode();
  auto got = signIn();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->Token.empty());
  EXPECT_EQ(got->Account, (User{"u1", kLogin, "user"}));
  EXPECT_TRUE(tree_->TokenValid(got->Token));

  // Choosing a node may send requests of its own, so the log is read from the end: the token
  // request is last and the login is just before it.
  auto log = n.Log();
  ASSERT_GE(log.size(), 2u);
  auto& token = log.back();
  EXPECT_EQ(token.path, "/api/auth/tokens");
  EXPECT_EQ(nlohmann::json::parse(token.body), nlohmann::json({{"name", "Ноутбук"}}));
  EXPECT_TRUE(token.Header("Cookie").starts_with("morvex_token="));
  // Attributes such as Path are for the receiver of the cookie and must not be sent back, so no
  // ";" may appear.
  EXPECT_EQ(token.Header("Cookie").find(';'), std::string::npos);
  EXPECT_EQ(token.Bearer(), "");
  EXPECT_EQ(nlohmann::json::parse(log[log.size() - 2].body),
            nlohmann::json({{"login", kLogin}, {"password", kPassword}}));

  auto& c = MakeClient(got->Token);
  auto me = c.Me(ctx_);
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->Login, kLogin);
  // An error tests true, so EXPECT_FALSE here means that the sign-out succeeded.
  EXPECT_FALSE(c.SignOut(ctx_));
  EXPECT_FALSE(tree_->TokenValid(got->Token));
  // The client still sends the revoked token, so both requests must now come back as unauthorized.
  EXPECT_EQ(ApiError(c.Me(ctx_).error()).Kind, KindUnauthorized);
  EXPECT_EQ(ApiError(c.SignOut(ctx_)).Kind, KindUnauthorized);
}

// The node that is not ready comes first in the list, so a sign-in that simply took the first
// address would fail this test. The pool must also have moved its current node to the one chosen.
TEST_F(Account, BothRequestsGoToTheFirstHealthyNode) {
  auto& down = AddTreeNode();
  auto& up = AddTreeNode();
  down.SetReady(false);
  auto got = signIn();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(down.Count("POST", "/api/auth/login"), 0u);
  EXPECT_EQ(up.Count("POST", "/api/auth/login"), 1u);
  EXPECT_EQ(up.Count("POST", "/api/auth/tokens"), 1u);
  EXPECT_EQ(pool_->Current(), up.Address());
}

TEST_F(Account, TokenRequestIsPinnedToTheLoginNode) {
  // The token request fails with a gateway answer on the login node: it is not
  // moved to the other node, whose sessions do not know the cookie anyway.
  auto& first = AddTreeNode();
  auto& other = AddTreeNode();
  // This node is healthy and first in the list, so it takes the login. Only its token request is
  // scripted to fail, so the sign-in gets as far as the step under test.
  first.Script("POST", "/api/auth/tokens", {ErrorAnswer(503, "занят")});
  auto got = signIn();
  ASSERT_FALSE(got);
  EXPECT_EQ(ApiError(got.error()).Kind, KindServer);
  EXPECT_EQ(other.Count("POST", "/api/auth/tokens"), 0u);
}

// Three refusals in turn on one node: a wrong password, a rate limit at login, and a token answer
// with the wrong status.
TEST_F(Account, RefusalsComeBackAsServiceErrors) {
  auto& n = AddTreeNode();
  auto wrong = signIn("не тот");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ApiError(wrong.error()).Kind, KindUnauthorized);
  EXPECT_EQ(ApiError(wrong.error()).Message, "Неверный логин или пароль");

  auto limited = ErrorAnswer(429, "Слишком часто");
  // The header carries text; the error must give it as the number 120.
  limited.headers.emplace_back("Retry-After", "120");
  n.Script("POST", "/api/auth/login", {limited});
  auto r = signIn();
  ASSERT_FALSE(r);
  EXPECT_EQ(ApiError(r.error()).Kind, KindRateLimited);
  EXPECT_EQ(ApiError(r.error()).RetryAfter, 120);

  // The body holds a usable token, but the token request accepts only 201, so a 200 is a bad
  // response.
  n.Script("POST", "/api/auth/tokens", {JSONAnswer(200, {{"token", "t"}})});
  auto notCreated = signIn();
  ASSERT_FALSE(notCreated);
  EXPECT_EQ(ApiError(notCreated.error()).Kind, KindBadResponse);
  EXPECT_EQ(ApiError(notCreated.error()).Status, 200);
}

// The callback's error must come back as it is, not wrapped as a service error. The copy in seen
// proves that the callback got the decoded user, and the zero counts prove that the token request
// was never sent.
TEST_F(Account, RefusedAcceptanceMintsNoToken) {
  auto& n = AddTreeNode();
  auto no = base::Error::New("другой пользователь");
  User seen;
  auto got = signIn(kPassword, [&](const User& u) {
    seen = u;
    return no;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), no);
  EXPECT_EQ(seen.Login, kLogin);
  EXPECT_EQ(n.Count("POST", "/api/auth/tokens"), 0u);
  EXPECT_EQ(tree_->Tokens(), 0u);
}

TEST_F(Account, MalformedSignInAnswers) {
  auto& n = AddTreeNode();
  const std::string cookie = "morvex_token=c1; Path=/";
  struct Case {
    std::string name;
    std::vector<Answer> login, token;
    // Tells which step must fail: 200 is the login answer, 201 the token answer.
    int status;
  };
  auto tokenAnswer = [](nlohmann::json body) { return JSONAnswer(201, body); };
  // Keeps the good cookie, so only the body can be the cause of the failure.
  Answer notJSON = loginAnswer({cookie});
  notJSON.body = "<html>";
  const Case cases[] = {
      {"login body not JSON", {notJSON}, {}, 200},
      {"login without user", {loginAnswer({cookie}, nlohmann::json::object())}, {}, 200},
      {"user null", {loginAnswer({cookie}, {{"user", nullptr}})}, {}, 200},
      {"user not an object", {loginAnswer({cookie}, {{"user", "u1"}})}, {}, 200},
      {"user id not text", {loginAnswer({cookie}, {{"user", {{"id", 1}}}})}, {}, 200},
      {"no cookie", {loginAnswer({})}, {}, 200},
      {"cookie name only ends like it", {loginAnswer({"xmorvex_token=c1"})}, {}, 200},
      {"empty token", {loginAnswer({cookie})}, {tokenAnswer({{"token", ""}})}, 201},
      {"token missing", {loginAnswer({cookie})}, {tokenAnswer(nlohmann::json::object())}, 201},
      {"token not text", {loginAnswer({cookie})}, {tokenAnswer({{"token", 5}})}, 201},
      {"token answer a list", {loginAnswer({cookie})}, {tokenAnswer(nlohmann::json::array())}, 201},
  };
  // Rows with status 200 leave the token script empty, because the sign-in must stop before that
  // request. The message is the same for every row, whichever part of the answer was wrong.
  for (auto& c : cases) {
    n.Script("POST", "/api/auth/login", c.login);
    n.Script("POST", "/api/auth/tokens", c.token);
    auto got = signIn();
    ASSERT_FALSE(got) << c.name;
    auto e = ApiError(got.error());
    EXPECT_EQ(e.Kind, KindBadResponse) << c.name;
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(got.error().Message(), "Ответ не похож на ответ сервера Velkor") << c.name;
  }
}

TEST_F(Account, RefreshNodes) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  // No node list at this service: the pool stays as it is.
  EXPECT_FALSE(c.RefreshNodes(ctx_));
  EXPECT_EQ(Pool().List(), addresses_);

  tree_->SetNodes(std::vector<std::string>{"https://node2.example", n.Address(), "ftp://bad"});
  EXPECT_FALSE(c.RefreshNodes(ctx_));
  // Three addresses were sent and two remain: the ftp one is dropped, and the node already in use
  // stays ahead of node2 although the server listed it second.
  EXPECT_EQ(Pool().List(), (std::vector<std::string>{n.Address(), "https://node2.example"}));

  // In turn: cut-off JSON, text in place of the list, a number inside the list, and a list in
  // place of the object.
  for (auto body : {"{", R"({"nodes":"a"})", R"({"nodes":[1]})", "[]"}) {
    Answer a;
    a.body = body;
    n.Script("GET", "/api/nodes", {a});
    auto err = c.RefreshNodes(ctx_);
    EXPECT_EQ(ApiError(err).Kind, KindBadResponse) << body;
    EXPECT_EQ(ApiError(err).Status, 200) << body;
  }
  n.Script("GET", "/api/nodes", {ErrorAnswer(500, "сломано")});
  EXPECT_EQ(ApiError(c.RefreshNodes(ctx_)).Kind, KindServer);
  // Still the two addresses from the good answer: none of the five failures changed the pool.
  EXPECT_EQ(Pool().List().size(), 2u);
}

TEST_F(Account, ConfigAndUsage) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  auto cfg = c.Config(ctx_);
  ASSERT_TRUE(cfg) << cfg.error();
  // That is 10737418240 bytes, too large for 32 bits, so a narrower integer on the way would show
  // up here.
  EXPECT_EQ(cfg->MaxFileSize, int64_t{10} << 30);
  EXPECT_EQ(cfg->ThumbnailExtensions.size(), 4u);
  EXPECT_EQ(cfg->ArchiveExtensions, (std::vector<std::string>{"zip", "7z"}));

  // The file of 100 bytes stays and the one of 30 goes to the trash, so each figure below can come
  // from only one of them.
  tree_->AddFile("a.bin", std::nullopt, 100, std::string(64, 'a'));
  auto gone = tree_->AddFile("b.bin", std::nullopt, 30, std::string(64, 'b'));
  ASSERT_FALSE(c.MoveToTrash(ctx_, gone));
  auto u = c.Usage(ctx_);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->UsedBytes, 100);
  EXPECT_EQ(u->TrashBytes, 30);
  EXPECT_FALSE(u->QuotaBytes);  // null
  EXPECT_FALSE(u->AvailableBytes);  // missing
  tree_->SetQuota(1000);
  u = c.Usage(ctx_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->QuotaBytes, 1000);
  // Trash counts against the quota: 1000 - 100 - 30 = 870.
  EXPECT_EQ(u->AvailableBytes, 870);

  struct Case {
    std::string path, body;
  };
  // Integers are read strictly: text, a fraction and a boolean are refused, and so is
  // 18446744073709551615, which is above the int64_t maximum of 9223372036854775807.
  const Case bad[] = {
      {"/api/config", "{"},
      {"/api/config", R"({"maxFileSize":"big"})"},
      {"/api/config", R"({"thumbnailExtensions":"jpg"})"},
      {"/api/config", R"({"archiveExtensions":[1]})"},
      {"/api/config", R"({"maxFileSize":1.5})"},
      {"/api/files/usage", "null"},
      {"/api/files/usage", R"({"usedBytes":"1"})"},
      {"/api/files/usage", R"({"quotaBytes":true})"},
      {"/api/files/usage", R"({"availableBytes":{}})"},
      {"/api/files/usage", R"({"trashBytes":18446744073709551615})"},
  };
  for (auto& b : bad) {
    Answer a;
    a.body = b.body;
    n.Script("GET", b.path, {a});
    // Config and Usage return different result types; ErrorOf reduces both to the plain error so
    // that one loop can check them.
    auto err = b.path == "/api/config" ? base::ErrorOf(c.Config(ctx_)) : base::ErrorOf(c.Usage(ctx_));
    EXPECT_EQ(ApiError(err).Kind, KindBadResponse) << b.path << " " << b.body;
    EXPECT_EQ(ApiError(err).Status, 200) << b.body;
  }
}

// Covers a user that is absent, null, a list or has a login that is not text, and a body that is
// not JSON. The error must also carry the generation of the client that asked, which is 1 here.
TEST_F(Account, MeWithoutUserIsABadAnswer) {
  auto& n = AddTreeNode();
  auto& c = MakeSignedInClient();
  for (auto body : {"{}", R"({"user":null})", R"({"user":[]})", "<html>", R"({"user":{"login":7}})"}) {
    Answer a;
    a.body = body;
    n.Script("GET", "/api/auth/me", {a});
    auto me = c.Me(ctx_);
    ASSERT_FALSE(me) << body;
    EXPECT_EQ(ApiError(me.error()).Kind, KindBadResponse) << body;
    EXPECT_EQ(ApiError(me.error()).Generation, 1u) << body;
  }
}

}  // namespace
}  // namespace velkor::api
