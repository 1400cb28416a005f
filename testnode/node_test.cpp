/*
 * Drives the servers from outside with libcurl, so status, body and transport errors are judged as
 * a real client sees them. Each test starts its own servers on ephemeral ports, sends its requests
 * one after another through get and checks the answers, the log or the counters.
 */
#include "testnode/node.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testnode/raw.h"

namespace velkor::testnode {
namespace {

struct Got {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

Got get(const std::string& url, const std::string& bearer = "") {
  Got g;
  CURL* c = curl_easy_init();
  curl_slist* h = bearer.empty() ? nullptr : curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &g.body);
  // libcurl takes a return other than s * n as a write error. The plus turns the lambda into the
  // plain function pointer that the variadic setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
  });
  g.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &g.status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return g;
}

TEST(Node, RoutesScriptsAndLog) {
  auto n = *Node::Start();
  n->Route("GET", "/api/files/*", [](const Request& r) { return JSONAnswer(200, {{"path", r.path}}); });
  n->Script("GET", "/api/files/a", {ErrorAnswer(503, "занят", "busy")});
  // The script answers once; the next request for the path reaches the route.
  EXPECT_EQ(get(n->Address() + "/api/files/a?x=1%202", "tok").status, 503);
  auto g = get(n->Address() + "/api/files/a");
  EXPECT_EQ(g.body, R"({"path":"/api/files/a"})");
  EXPECT_EQ(get(n->Address() + "/nothing").status, 404);
  auto log = n->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "x=1%202");
  EXPECT_EQ(log[0].Bearer(), "tok");
  EXPECT_EQ(n->Count("GET", "/api/files/a"), 2u);
}

TEST(Node, ReadinessTokensAndShortBody) {
  auto n = *Node::Start();
  EXPECT_EQ(get(n->Address() + "/readyz").body, R"({"ready":true})");
  n->SetReady(false);
  EXPECT_EQ(get(n->Address() + "/readyz").body, R"({"ready":false})");
  EXPECT_EQ(n->Probes(), 2u);
  n->RefuseToken("old");
  EXPECT_EQ(get(n->Address() + "/api/auth/me", "old").status, 401);
  EXPECT_EQ(get(n->Address() + "/api/auth/me", "new").status, 200);
  // Both count, since a request with a refused token is logged before it is answered.
  EXPECT_EQ(n->TokenProbes(), 2u);
  Answer cut;
  cut.body = std::string(100, 'x');
  cut.cutAt = 10;
  n->Script("GET", "/cut", {cut});
  // The head declares 100 bytes but only 10 arrive.
  EXPECT_EQ(get(n->Address() + "/cut").code, CURLE_PARTIAL_FILE);
}

TEST(Raw, RefusedAndCloser) {
  auto r = *Refused::Start();
  EXPECT_EQ(get(r->Address() + "/x").code, CURLE_COULDNT_CONNECT);
  auto c = *Closer::Start();
  EXPECT_EQ(get(c->Address() + "/x").code, CURLE_GOT_NOTHING);
  EXPECT_EQ(c->Requests(), 1u);
}

}  // namespace
}  // namespace velkor::testnode
