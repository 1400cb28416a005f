/*
 * Asks Windows for the text of an error code, trims its ending and converts it to UTF-8, or gives
 * the bare number when no text results.
 */
#include <windows.h>

#include "base/syserror_windows.h"
#include "base/utf16.h"

namespace velkor::base {

std::string SystemMessage(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call writes a pointer into buf, hence the cast; LocalFree must
  // release it.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    while (n && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) n--;
    text = FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }
  if (buf) LocalFree(buf);
  return text.empty() ? "ошибка " + std::to_string(code) : text;
}

}  // namespace velkor::base
