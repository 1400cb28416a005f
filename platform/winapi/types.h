// The Windows platform's basic types, in our own words: fixed-width integers,
// char16_t text (wchar_t is 4 bytes on Linux) and opaque handles. Every record
// the program exchanges with the platform is built from these.
#pragma once

#include <cstdint>

namespace velkor::winapi {

using BOOL = int32_t;  // 0 false, anything else true
using BOOLEAN = uint8_t;
using HRESULT = int32_t;   // negative = failure
using NTSTATUS = int32_t;  // negative = failure
using HANDLE = void*;
using HMODULE = void*;
using FARPROC = void (*)();
using PCWSTR = const char16_t*;
using PWSTR = char16_t*;
using USN = int64_t;

// Declares each procedure of a VELKOR_*_PROCS(X) list, with its pointer type
// PFN_<name> for GetProcAddress: VELKOR_SHELL_PROCS(VELKOR_WINAPI_PROC).
#define VELKOR_WINAPI_PROC(ret, name, args) \
  ret name args;                             \
  using PFN_##name = ret(*) args;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// 100-ns ticks since 1601-01-01 UTC, as two 32-bit halves.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

inline int64_t FiletimeValue(const FILETIME& ft) {
  return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

// The overlapped-I/O record (no caller of the cloud procedures passes one yet).
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  uint32_t Offset;
  uint32_t OffsetHigh;
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

}  // namespace velkor::winapi
