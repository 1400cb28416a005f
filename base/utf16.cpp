#include "base/utf16.h"

#include "base/text.h"

namespace velkor::base {

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DecodeRune(s, i);
    i += r.len;
    if (r.cp < 0x10000) {
      out += static_cast<char16_t>(r.cp);
    } else {
      char32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUTF8(out, c);
  }
  return out;
}

Result<std::u16string> ToUTF16Path(std::string_view path) {
  if (HasZero(path)) return Fail(Errorf("путь {} содержит нулевой символ", Quote(path)));
  return ToUTF16(path);
}

std::string FromUTF16Z(const char16_t* p, size_t max) {
  if (!p) return {};
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return FromUTF16(std::u16string_view(p, n));
}

}  // namespace velkor::base
