/*
 * Forwards token queries, SID-to-text conversion and the freeing of that text to the system,
 * changing only pointer and enum types, so results and the last error are the system's own.
 */
#include "platform/winapi/security.h"

#include "platform/win32/system.h"

#include <sddl.h>

namespace velkor::winapi {

BOOL GetTokenInformation(HANDLE token, uint32_t infoClass, void* info, uint32_t length, uint32_t* returnLength) {
  return ::GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(infoClass), info, length,
                               reinterpret_cast<DWORD*>(returnLength));
}

BOOL ConvertSidToStringSidW(void* sid, PWSTR* text) {
  return ::ConvertSidToStringSidW(sid, reinterpret_cast<LPWSTR*>(text));
}

void* LocalFree(void* mem) { return ::LocalFree(mem); }

}  // namespace velkor::winapi
