/*
 * Checks the text helpers and the time formats against fixed inputs and their expected results.
 * The text cases lean on bad UTF-8, control characters and empty strings; the time cases go
 * through formatting and parsing, with the ends of the clock's range and malformed dates as the
 * hard ones. Each test stands alone, and the table-driven ones print the row that failed.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace velkor::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"Отчёт 2024.docx", R"("Отчёт 2024.docx")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x80\xae" "gpj.exe", R"("\u202egpj.exe")"},  // right-to-left override
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"😀", R"("😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(Hex, LowerCaseTwoDigitsEach) {
  EXPECT_EQ(Hex(""), "");
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  EXPECT_EQ(Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(UTF8, DecodeCountsOneReplacementPerBadByte) {
  // C0 and AF cannot start a character. ED A0 80 would be the surrogate U+D800, so ED is refused
  // alone, then A0 and 80 as stray continuation bytes: five replacements in all.
  std::string s = "я\xc0\xaf\xed\xa0\x80z";  // overlong and surrogate forms
  std::vector<char32_t> got;
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    got.push_back(r.cp);
    i += r.len;
  }
  EXPECT_EQ(got, (std::vector<char32_t>{U'я', kReplacement, kReplacement, kReplacement,
                                        kReplacement, kReplacement, U'z'}));
  EXPECT_FALSE(ValidUTF8(s));
  EXPECT_TRUE(ValidUTF8("Привет, 👋"));
}

TEST(TimeFormats, RFC3339RoundTrips) {
  // The fraction is 0.1234 s: the plain form drops it, the nano form prints it without trailing
  // zeros.
  Time t = Time(1'700'000'000s) + 123'400'000ns;
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.1234Z");
  EXPECT_EQ(FormatRFC3339Nano(Time(1'700'000'000s)), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*ParseRFC3339("2023-11-14T22:13:20.1234Z"), t);
  // 01:13:20 at +03:00 is 22:13:20 UTC on the day before.
  EXPECT_EQ(*ParseRFC3339("2023-11-15T01:13:20+03:00"), Time(1'700'000'000s));
  // In order: empty, no time, no zone, month 13, a point without digits, a one-digit offset hour.
  for (auto bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                   "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+3:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeFormats, InstantsTheClockCannotHoldAreParseFailures) {
  // The clock counts nanoseconds in 64 bits: 1677-09-21 to 2262-04-11.
  EXPECT_EQ(*ParseRFC3339("2262-04-11T23:47:16.854775807Z"), Time::max());
  // The whole second 00:12:43 is itself below the range; only with its fraction does the instant
  // fit, so seconds and fraction cannot be converted separately.
  EXPECT_EQ(*ParseRFC3339("1677-09-21T00:12:43.145224192Z"), Time::min());
  // The ends print without overflowing too.
  EXPECT_EQ(FormatRFC3339Nano(Time::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatHTTPDate(Time::min()), "Tue, 21 Sep 1677 00:12:43 GMT");
  // Besides far-off years, these go one nanosecond past each end, and use offsets that push a time
  // out of range: 23:47:16-01:00 is 00:47:16 UTC on the next day.
  for (auto bad : {"4048-01-02T03:04:05Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                   "2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:17Z",
                   "2262-04-11T23:47:16-01:00", "1677-09-21T00:12:43.145224191Z",
                   "1677-09-21T00:12:43+01:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  EXPECT_FALSE(ParseHTTPDate("Sun Nov  6 08:49:37 4"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 4048 08:49:37 GMT"));
  // A signed hour has to be refused even though it fills the two-character field.
  EXPECT_FALSE(ParseHTTPDate("Sun Nov  6 -1:49:37 1994"));
}

TEST(TimeFormats, HTTPDates) {
  Time want = Time(784111777s);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The three date forms of HTTP name the same instant; the second has a two-digit year, where 94
  // means 1994, and the third pads the day with a space.
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), want);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), want);
  EXPECT_EQ(FormatHTTPDate(want), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPDate("soon"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT"));
}

TEST(TimeFormats, Durations) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(10s), "10s");
  // Once a larger unit is printed, the smaller ones follow even when zero.
  EXPECT_EQ(FormatDuration(2min), "2m0s");
  EXPECT_EQ(FormatDuration(200ms), "200ms");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(1h + 2min + 3500ms), "1h2m3.5s");
  EXPECT_EQ(FormatDuration(-3s), "-3s");
  EXPECT_EQ(FormatDuration(1500ns), "1.5µs");
}

TEST(Text, AsciiLowerAndTrimSpace) {
  EXPECT_EQ(AsciiLower("HTTPS://Node.EXAMPLE"), "https://node.example");
  // Cyrillic letters are bytes from 0x80 up in UTF-8, outside A to Z, so they keep their case.
  EXPECT_EQ(AsciiLower("ПРИВЕТ A"), "ПРИВЕТ a");
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
}

TEST(EscapeXMLText, EveryDocumentStillParses) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Отчёт & <план> \"да\" 'нет'", "Отчёт &amp; &lt;план&gt; &#34;да&#34; &#39;нет&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("x\x01y\0z", 5), "x\uFFFDy\uFFFDz"},  // controls XML does not allow
      {"bad \xFF byte", "bad \uFFFD byte"},
      {"\uFFFE", "\uFFFD"},
      {"", ""},
  };
  // U+FFFE in the table decodes as valid UTF-8, so its replacement tests the XML character check
  // and not the decoder.
  for (const auto& c : cases) EXPECT_EQ(EscapeXMLText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velkor::base
