// The process environment as the program sets and reads it (kernel32). Safe to
// call from any thread, as on Windows.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;

// Sets the variable, or removes it when value is null.
BOOL SetEnvironmentVariableW(PCWSTR name, PCWSTR value);
// Copies the value and its terminating zero into buf and returns its length in
// units; when buf is too small returns the size needed (end included); 0 with
// ERROR_ENVVAR_NOT_FOUND when there is no such variable.
uint32_t GetEnvironmentVariableW(PCWSTR name, char16_t* buf, uint32_t size);

inline constexpr uint32_t ComputerNameDnsHostname = 1;
// The computer's name of that format into buf (size in units, end included; on
// return the length without the end). Too small a buffer: FALSE with
// ERROR_MORE_DATA and the size needed.
BOOL GetComputerNameExW(uint32_t format, char16_t* buf, uint32_t* size);

}  // namespace velkor::winapi
