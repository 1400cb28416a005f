/*
 * Checks the transport's stateless helpers: the redirect rule, header naming and lookup, path
 * escaping and the never-sent decision. No HTTPClient or Exchange is built, so no request goes out
 * and the tests can run in any order.
 */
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
  // A space is not a token character, so the name comes back whole, without any case change.
  EXPECT_EQ(CanonicalHeaderName("bad name"), "bad name");
  // Both spellings are equivalent keys under HeaderLess, and the multimap keeps the two values.
  Headers h{{"Retry-After", "5"}, {"set-cookie", "a"}, {"Set-Cookie", "b"}};
  EXPECT_EQ(HeaderValue(h, "retry-after"), "5");
  EXPECT_EQ(h.count("SET-COOKIE"), 2u);
  EXPECT_EQ(HeaderValue(h, "Location"), "");
}

TEST(EscapePathSegment, OneSegmentThatNoDotStepCanChange) {
  // Escaping works per byte: "Ж" is D0 96 in UTF-8, hence two escapes. Dots are escaped only when
  // the whole segment is "." or "..".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc-_.~09", "abc-_.~09"}, {"a/b c", "a%2Fb%20c"},     {"$&+=:@", "%24%26%2B%3D%3A%40"},
      {".", "%2E"},               {"..", "%2E%2E"},           {"...", "..."},
      {"a..b", "a..b"},           {"Ж", "%D0%96"},            {std::string_view("\0x", 2), "%00x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(EscapePathSegment(in), want) << in;
}

TEST(Headers, OnlyFieldsWithoutLineBreaksOrZerosAreSafe) {
  EXPECT_TRUE(HeaderFieldSafe("Bearer abc"));
  EXPECT_TRUE(HeaderFieldSafe(""));
  EXPECT_FALSE(HeaderFieldSafe("a\r\nX-Injected: 1"));
  EXPECT_FALSE(HeaderFieldSafe("a\n"));
  // The explicit length keeps the NUL in the view; a plain literal would end at "a" and count as
  // safe.
  EXPECT_FALSE(HeaderFieldSafe(std::string_view("a\0b", 3)));
}

TEST(NeverSent, ConnectFailuresOrHeadersNotWritten) {
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Dial, 7), true));
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Lookup, 6), true));
  // The NetError must still be found beneath the added wrapping.
  EXPECT_TRUE(NeverSent(base::Wrap(NetFailure(NetError::Certificate, 60), "x"), true));
  EXPECT_FALSE(NeverSent(NetFailure(NetError::Broken, 56), true));
  EXPECT_TRUE(NeverSent(NetFailure(NetError::Broken, 56), false));
  // A timeout alone proves nothing about sending, so the flag decides.
  EXPECT_FALSE(NeverSent(NetFailure(NetError::Timeout, 28), true));
}

}  // namespace
}  // namespace velkor::api
