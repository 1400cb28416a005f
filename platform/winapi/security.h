// The process's user as the security procedures give it (advapi32.dll), and
// the memory they hand out (LocalFree of kernel32.dll).
#pragma once

#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// The pseudo-handle of the process's own token: usable with GetTokenInformation,
// never opened or closed.
inline HANDLE GetCurrentProcessToken() { return reinterpret_cast<HANDLE>(intptr_t{-4}); }

// GetTokenInformation classes.
inline constexpr uint32_t TokenUser = 1;

struct SID_AND_ATTRIBUTES {
  void* Sid;  // a binary security identifier inside the same buffer
  uint32_t Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
static_assert(sizeof(TOKEN_USER) == 16);

// Procedures of advapi32.dll. Failures set the last error.
#define VELKOR_SECURITY_PROCS(X)                                                             \
  X(BOOL, GetTokenInformation,                                                               \
    (HANDLE token, uint32_t infoClass, void* info, uint32_t length, uint32_t* returnLength))  \
  X(BOOL, ConvertSidToStringSidW, (void* sid, PWSTR* text))

VELKOR_SECURITY_PROCS(VELKOR_WINAPI_PROC)

// Frees what ConvertSidToStringSidW (and other procedures that allocate) return;
// null on success.
void* LocalFree(void* mem);

}  // namespace velkor::winapi
