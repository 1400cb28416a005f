#include "base/utf16.h"

#include "base/text.h"

namespace velkor::base {

// Both conversions write into a buffer sized for the longest result and cut
// it to length once: paths cross this boundary on every call of the
// substitute, and growing the text a character at a time cost more than the
// conversion itself. An ASCII unit is copied without decoding.
std::u16string ToUTF16(std::string_view s) {
  std::u16string out(s.size(), u'\0');  // never more units than bytes
  char16_t* o = out.data();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      *o++ = c;
      ++i;
      continue;
    }
    auto r = DecodeRune(s, i);
    i += r.len;
    if (r.cp < 0x10000) {
      *o++ = static_cast<char16_t>(r.cp);
    } else {
      char32_t v = r.cp - 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (v >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out(s.size() * 3, '\0');  // a unit takes at most 3 bytes, a pair 4
  char* o = out.data();
  auto put = [&](unsigned v) { *o++ = static_cast<char>(v); };
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c < 0x80) {
      put(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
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
