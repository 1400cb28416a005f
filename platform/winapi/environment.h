// The process environment as the program sets and reads it (kernel32). Safe to
// call from any thread, as on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf16.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;

// Sets the variable, or removes it when value is null.
BOOL SetEnvironmentVariableW(PCWSTR name, PCWSTR value);
// Copies the value and its terminating zero into buf and returns its length in
// units; when buf is too small returns the size needed (end included); 0 with
// ERROR_ENVVAR_NOT_FOUND when there is no such variable.
uint32_t GetEnvironmentVariableW(PCWSTR name, char16_t* buf, uint32_t size);

// A variable's value in UTF-8, empty when it is not set. The C runtime's
// getenv gives the ANSI code page on Windows, which cannot hold a Cyrillic
// user name; the program reads its environment only through this.
inline std::string Env(std::string_view name) {
  std::u16string n = base::ToUTF16(name);
  std::u16string v(256, u'\0');
  for (;;) {
    uint32_t got = GetEnvironmentVariableW(n.c_str(), v.data(), static_cast<uint32_t>(v.size()));
    if (got == 0) return "";
    if (got < v.size()) return base::FromUTF16(std::u16string_view(v.data(), got));
    v.resize(got);
  }
}

inline constexpr uint32_t ComputerNameDnsHostname = 1;
// The computer's name of that format into buf (size in units, end included; on
// return the length without the end). Too small a buffer: FALSE with
// ERROR_MORE_DATA and the size needed.
BOOL GetComputerNameExW(uint32_t format, char16_t* buf, uint32_t* size);

}  // namespace velkor::winapi
