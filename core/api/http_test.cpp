#include "core/api/http.h"

#include <gtest/gtest.h>

namespace velkor::api {
namespace {

TEST(FollowsRedirect, SameSchemeHostAndPort) {
  struct Case {
    std::string from, to;
    bool follows;
  };
  const Case cases[] = {
      {"https://node.example/a", "https://NODE.example:443/b", true},
      {"https://node.example/a", "https://node.example/b?x=1", true},
      {"HTTPS://node.example/a", "https://node.example/b", true},
      {"https://node.example/a", "http://node.example/b", false},
      {"https://node.example/a", "https://other.example/b", false},
      {"https://node.example/a", "https://node.example:8443/b", false},
      {"http://node.example/a", "http://node.example:80/b", true},
      {"http://node.example:8080/a", "http://node.example:8080/b", true},
      {"http://node.example:8080/a", "http://node.example/b", false},
      {"https://[::1]:9000/a", "https://[::1]:9000/b", true},
      {"", "https://node.example/b", false},
      {"https://node.example/a", "", false},
      {"https://node.example/a", "ftp://node.example/b", false},
  };
  for (auto& c : cases) EXPECT_EQ(FollowsRedirect(c.from, c.to), c.follows) << c.from << " → " << c.to;
}

TEST(Headers, CanonicalNamesAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderName("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderName("X-VELKOR-id"), "X-Velkor-Id");
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
  Headers h{{"Retry-After", "5"}, {"set-cookie", "a"}, {"Set-Cookie", "b"}};
  EXPECT_EQ(HeaderValue(h, "retry-after"), "5");
  EXPECT_EQ(h.count("SET-COOKIE"), 2u);
  EXPECT_EQ(HeaderValue(h, "Location"), "");
}

TEST(NeverSent, ConnectFailuresOrHeadersNotWritten) {
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Dial, 7), true));
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Lookup, 6), true));
  EXPECT_TRUE(NeverSent(base::Wrap(NetFailure(NetError::Certificate, 60), "x"), true));
  EXPECT_FALSE(NeverSent(NetFailure(NetError::Broken, 56), true));
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Broken, 56), false));
  EXPECT_FALSE(NeverSent(NetFailure(NetError::Timeout, 28), true));
}

}  // namespace
}  // namespace velkor::api
