/*
 * Reads a variable as UTF-16 into a buffer that grows until the value fits, then converts it to
 * UTF-8.
 */
#include <windows.h>

#include "base/env.h"
#include "base/utf16.h"

namespace velkor::base {

std::optional<std::string> Env(const std::string& name) {
  const std::u16string n = ToUTF16(name);
  const auto* wn = reinterpret_cast<const wchar_t*>(n.c_str());
  std::u16string v(64, u'\0');
  for (;;) {
    // An empty value also gives 0, so a stale error code must not pass for a missing variable.
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wn, reinterpret_cast<wchar_t*>(v.data()), static_cast<DWORD>(v.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small: got is the size needed, with the terminating zero.
    if (got >= v.size()) {
      v.resize(got);
      continue;
    }
    v.resize(got);
    return FromUTF16(v);
  }
}

}  // namespace velkor::base
