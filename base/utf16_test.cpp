#include "base/utf16.h"

#include <gtest/gtest.h>

namespace velkor::base {
namespace {

TEST(UTF16, RoundTripsBMPAndAstralText) {
  for (std::string s : {"", "plain", "Отчёт «2024».docx", "😀 и 𝄞"}) {
    EXPECT_EQ(FromUTF16(ToUTF16(s)), s);
  }
  EXPECT_EQ(ToUTF16("😀"), std::u16string({0xD83D, 0xDE00}));
}

TEST(UTF16, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},  // lone high
      {{0xDC00, u'x'}, "\xEF\xBF\xBDx"},             // lone low
      {{u'x', 0xD83D}, "x\xEF\xBF\xBD"},             // high at the end
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
  };
  for (const auto& c : cases) EXPECT_EQ(FromUTF16(c.in), c.out);
}

TEST(UTF16, BadUTF8BytesBecomeOneReplacementEach) {
  EXPECT_EQ(ToUTF16("a\xff\xc0\xafz"), (std::u16string{u'a', 0xFFFD, 0xFFFD, 0xFFFD, u'z'}));
}

TEST(UTF16, ZeroTerminatedReadStopsAtZeroOrLimit) {
  const char16_t buf[] = {u'a', u'b', 0, u'c'};
  EXPECT_EQ(FromUTF16Z(buf), "ab");
  EXPECT_EQ(FromUTF16Z(buf, 1), "a");
  EXPECT_EQ(FromUTF16Z(nullptr), "");
  EXPECT_TRUE(HasZero(std::string("a\0b", 3)));
  EXPECT_FALSE(HasZero("ab"));
}

TEST(UTF16, PathWithAZeroIsRefusedByName) {
  auto ok = ToUTF16Path("C:\\Отчёт");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, u"C:\\Отчёт");
  auto bad = ToUTF16Path(std::string("C:\\a\0b", 6));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("содержит нулевой символ"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace velkor::base
