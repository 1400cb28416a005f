// A Win32 code from a kernel call as an error value (the program's form of the
// kernel's failures; Cloud Files failures are HRESULTs, see windows/cf). The text
// is the system's message for the code. Header-only: it needs FormatMessageW of
// whichever platform the program is linked with.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/error.h"
#include "base/utf16.h"
#include "platform/winapi/errors.h"

namespace velkor::winapi {

struct Errno {
  uint32_t code;
};

// The system's English text for a Win32 code without trailing line breaks;
// empty when the system has none.
inline std::string SystemMessage(uint32_t code) {
  char16_t buf[512];
  uint32_t n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                              LANG_ENGLISH_US, buf, 512, nullptr);
  if (n == 0) n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                 buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == u'\n' || buf[n - 1] == u'\r')) --n;
  return base::FromUTF16(std::u16string_view(buf, n));
}

inline base::Error ErrnoError(uint32_t code) {
  std::string text = SystemMessage(code);
  if (text.empty()) text = fmt::format("Win32 error {}", code);
  return base::Error::Typed(Errno{code}, std::move(text));
}

// The error of the last failed kernel call on this thread.
inline base::Error LastError() { return ErrnoError(GetLastError()); }

// The Win32 code anywhere in err's chain; 0 when there is none.
inline uint32_t ErrnoOf(const base::Error& err) {
  auto e = base::As<Errno>(err);
  return e ? e->code : 0;
}

inline bool IsErrno(const base::Error& err, uint32_t code) { return err && ErrnoOf(err) == code; }

}  // namespace velkor::winapi
