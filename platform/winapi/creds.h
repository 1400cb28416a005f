// The Windows Credential Manager procedures of advapi32 the program calls, with
// the credential record. The program loads them by name on first use
// (lazyproc.h), so their pointer types stand beside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint32_t CRED_TYPE_GENERIC = 1;
inline constexpr uint32_t CRED_PERSIST_SESSION = 1;
inline constexpr uint32_t CRED_PERSIST_LOCAL_MACHINE = 2;
inline constexpr uint32_t CRED_PERSIST_ENTERPRISE = 3;
// The largest secret blob the store takes (5 * 512 bytes).
inline constexpr uint32_t CRED_MAX_CREDENTIAL_BLOB_SIZE = 2560;

struct CREDENTIALW {
  uint32_t Flags;
  uint32_t Type;
  PWSTR TargetName;
  PWSTR Comment;
  FILETIME LastWritten;
  uint32_t CredentialBlobSize;
  uint8_t* CredentialBlob;
  uint32_t Persist;
  uint32_t AttributeCount;
  void* Attributes;
  PWSTR TargetAlias;
  PWSTR UserName;
};
static_assert(sizeof(CREDENTIALW) == 80);
static_assert(offsetof(CREDENTIALW, CredentialBlob) == 40);
static_assert(offsetof(CREDENTIALW, UserName) == 72);

// *credential of CredReadW is one block the caller frees with CredFree.
#define VELKOR_CRED_PROCS(X)                                                                    \
  X(BOOL, CredWriteW, (const CREDENTIALW* credential, uint32_t flags))                          \
  X(BOOL, CredReadW, (PCWSTR targetName, uint32_t type, uint32_t flags, CREDENTIALW** credential)) \
  X(BOOL, CredDeleteW, (PCWSTR targetName, uint32_t type, uint32_t flags))                      \
  X(void, CredFree, (void* buffer))

VELKOR_CRED_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
