/*
 * Passes credential calls to the system's store, casting our record to its own type in place,
 * without a copy.
 */
#include "platform/winapi/creds.h"

#include "platform/win32/system.h"

#include <wincred.h>

namespace velkor::winapi {

// The layout is asserted against mingw-w64's CREDENTIALW in checks_shell.cpp.
BOOL CredWriteW(const CREDENTIALW* credential, uint32_t flags) {
  return ::CredWriteW(reinterpret_cast<::CREDENTIALW*>(const_cast<CREDENTIALW*>(credential)), flags);
}

// On success the system allocates the record together with its strings and blob as one block,
// which the caller releases with a single CredFree.
BOOL CredReadW(PCWSTR targetName, uint32_t type, uint32_t flags, CREDENTIALW** credential) {
  return ::CredReadW(win32::W(targetName), type, flags, reinterpret_cast<::PCREDENTIALW*>(credential));
}

BOOL CredDeleteW(PCWSTR targetName, uint32_t type, uint32_t flags) {
  return ::CredDeleteW(win32::W(targetName), type, flags);
}

void CredFree(void* buffer) { ::CredFree(buffer); }

}  // namespace velkor::winapi
