/*
 * Checks the UTF-8 and UTF-16 conversions against fixed examples and against plain reference
 * versions built on AppendUTF8 and DecodeRune. ToUTF16 itself uses DecodeRune, so that comparison
 * covers its ASCII shortcut, pair splitting and buffer length, while the fixed cases pin what bad
 * bytes decode to.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace velkor::base {
namespace {

TEST(UTF16, RoundTripsBMPAndAstralText) {
  for (std::string s : {"", "plain", "Отчёт «2024».docx", "😀 и 𝄞"}) {
    EXPECT_EQ(FromUTF16(ToUTF16(s)), s);
  }
  // U+1F600 less 0x10000 is 0xF600: the upper bits 0x3D give 0xD83D, the low ten bits 0x200 give
  // 0xDE00.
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
  // 0xC0 0xAF is an overlong two-byte form, yet each byte must yield its own replacement.
  EXPECT_EQ(ToUTF16("a\xff\xc0\xafz"), (std::u16string{u'a', 0xFFFD, 0xFFFD, 0xFFFD, u'z'}));
}

// The conversions agree with the one-character-at-a-time definition on every
// UTF-16 unit, on pairs and lone halves at either end, and on byte strings of
// every kind of invalid UTF-8.
TEST(UTF16, ConversionsAgreeWithTheCharacterDefinition) {
  // Lone halves go to AppendUTF8 as they are, so agreement depends on it writing U+FFFD for them.
  auto fromRef = [](std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char32_t c = s[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      }
      AppendUTF8(out, c);
    }
    return out;
  };
  auto toRef = [](std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
      auto r = DecodeRune(s, i);
      i += r.len;
      if (r.cp < 0x10000) {
        out += static_cast<char16_t>(r.cp);
      } else {
        out += static_cast<char16_t>(0xD800 + ((r.cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
      }
    }
    return out;
  };
  std::u16string all;
  // Each unit is tried between ASCII neighbours and then alone, where a surrogate is both first
  // and last.
  for (char32_t c = 1; c < 0x10000; ++c) {
    std::u16string one{u'a', static_cast<char16_t>(c), u'z'};
    ASSERT_EQ(FromUTF16(one), fromRef(one)) << static_cast<uint32_t>(c);
    ASSERT_EQ(FromUTF16(one.substr(1, 1)), fromRef(one.substr(1, 1))) << static_cast<uint32_t>(c);
    all += static_cast<char16_t>(c);
  }
  // In rising order only 0xDBFF and 0xDC00 meet as a valid pair; the other surrogates stay lone.
  EXPECT_EQ(FromUTF16(all), fromRef(all));
  EXPECT_EQ(ToUTF16(FromUTF16(all)), toRef(fromRef(all)));
  for (std::u16string s : {std::u16string{0xD83D, 0xDE00, 0xD83D}, std::u16string{0xDE00, 0xD83D, 0xDE00},
                           std::u16string{0xDBFF, 0xDFFF}, std::u16string{0xD800}}) {
    EXPECT_EQ(FromUTF16(s), fromRef(s));
  }
  // The fixed seed makes a failure repeatable, and the printed n identifies the string.
  uint32_t x = 12345;
  for (int n = 0; n < 2000; ++n) {
    std::string bytes;
    // Lengths cycle from 1 to 9 bytes. Bits 16 to 23 are taken because the low bits of such a
    // generator repeat quickly.
    for (int k = n % 9; k >= 0; --k) {
      x = x * 1103515245u + 12345u;
      bytes += static_cast<char>(x >> 16);
    }
    ASSERT_EQ(ToUTF16(bytes), toRef(bytes)) << n;
  }
  // In order: a truncated sequence, an overlong form, an encoded surrogate, a value above
  // U+10FFFF, a lone lead byte and a stray continuation byte.
  for (std::string s : {"\xF0\x9F\x98", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC2", "Ж\x80"}) {
    EXPECT_EQ(ToUTF16(s), toRef(s));
  }
}

TEST(UTF16, ZeroTerminatedReadStopsAtZeroOrLimit) {
  const char16_t buf[] = {u'a', u'b', 0, u'c'};
  EXPECT_EQ(FromUTF16Z(buf), "ab");
  EXPECT_EQ(FromUTF16Z(buf, 1), "a");
  EXPECT_EQ(FromUTF16Z(nullptr), "");
  // The explicit length keeps the embedded zero, at which a plain literal would end.
  EXPECT_TRUE(HasZero(std::string("a\0b", 3)));
  EXPECT_FALSE(HasZero("ab"));
}

TEST(UTF16, PathWithAZeroIsRefusedByName) {
  auto ok = ToUTF16Path("C:\\Отчёт");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, u"C:\\Отчёт");
  // Six counts the zero and the "b" after it. Without the check the platform would see "C:\a".
  auto bad = ToUTF16Path(std::string("C:\\a\0b", 6));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("содержит нулевой символ"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace velkor::base
