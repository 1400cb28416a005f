// Code pages of the simulated machine: a Russian Windows, whose console (OEM)
// code page is 866, and UTF-8.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/utf16.h"
#include "platform/winapi/codepage.h"
#include "platform/winapi/errors.h"
#include "platform/winsim/state.h"

namespace velkor::winsim::detail {
namespace {

using namespace winapi;

// Code page 866 above 0x7F.
constexpr std::array<char16_t, 128> kCp866 = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C,
    0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,
};

// Both names lead to one table. A code page that is neither of these nor CP_UTF8 ends in
// ERROR_INVALID_PARAMETER in both converters.
bool oem(uint32_t cp) { return cp == CP_OEMCP || cp == 866; }

// Copies into out when it is given; the length, or 0 with the last error.
template <class T>
int32_t deliver(const std::basic_string<T>& s, T* out, int32_t outSize) {
  // A size of 0 only asks for the length: out is not looked at and may be null. Callers ask first,
  // then call again with that much room.
  if (outSize == 0) return static_cast<int32_t>(s.size());
  if (!out || outSize < 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // All or nothing: twelve units into room for eleven write nothing and return 0. No terminator is
  // added here; it is counted and copied only when the input included it.
  if (static_cast<size_t>(outSize) < s.size()) {
    SetErr(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(s.begin(), s.end(), out);
  return static_cast<int32_t>(s.size());
}

}  // namespace
}  // namespace velkor::winsim::detail

namespace velkor::winapi {

using namespace winsim::detail;

uint32_t GetOEMCP() { return 866; }

int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* in, int32_t inLength, char16_t* out,
                            int32_t outSize) {
  if (!in || inLength == 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative length means terminated text, and the terminator is converted too: "abc" gives 4
  // with -1 but 3 with a length of 3.
  size_t n = inLength < 0 ? std::strlen(in) + 1 : static_cast<size_t>(inLength);
  std::string_view bytes(in, n);
  std::u16string w;
  if (oem(codePage)) {
    // The byte must be unsigned: as a signed char 0x8F would be negative, pass for ASCII and miss
    // the table. As it is, 0x8F takes entry 15, U+041F.
    for (unsigned char c : bytes) w += c < 0x80 ? char16_t(c) : kCp866[c - 0x80];
  } else if (codePage == CP_UTF8) {
    w = base::ToUTF16(bytes);
    // Validity is judged by the way back: the input is refused when its UTF-16 form, encoded
    // again, differs from the bytes given. Without the flag the result of ToUTF16 is delivered as
    // it stands.
    if ((flags & MB_ERR_INVALID_CHARS) && base::FromUTF16(w) != bytes) {
      SetErr(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return deliver(w, out, outSize);
}

int32_t WideCharToMultiByte(uint32_t codePage, uint32_t, const char16_t* in, int32_t inLength, char* out,
                            int32_t outSize, const char* defaultChar, BOOL* usedDefault) {
  if (!in || inLength == 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = inLength < 0 ? std::char_traits<char16_t>::length(in) + 1 : static_cast<size_t>(inLength);
  std::u16string_view w(in, n);
  std::string s;
  // Cleared before the code page is looked at, so it is FALSE after a UTF-8 conversion as well.
  if (usedDefault) *usedDefault = FALSE;
  if (oem(codePage)) {
    // Goes by UTF-16 unit, not by character: a surrogate pair is in no table and becomes two
    // default characters.
    for (char16_t c : w) {
      if (c < 0x80) {
        s += static_cast<char>(c);
        continue;
      }
      auto it = std::find(kCp866.begin(), kCp866.end(), c);
      if (it != kCp866.end()) {
        // The table read backwards: U+0401 stands at entry 0x70, so it becomes byte 0xF0.
        s += static_cast<char>(0x80 + (it - kCp866.begin()));
      } else {
        s += defaultChar ? *defaultChar : '?';
        if (usedDefault) *usedDefault = TRUE;
      }
    }
  } else if (codePage == CP_UTF8) {
    s = base::FromUTF16(w);
  } else {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return deliver(s, out, outSize);
}

}  // namespace velkor::winapi
