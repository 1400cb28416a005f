// The registry procedures of advapi32.dll the program calls, with their keys,
// rights, value types and codes. Every procedure returns a Win32 code (0 on
// success) instead of setting the last error.
#pragma once

#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// Turns one list of registry procedures into a declaration and a matching pointer type for each,
// so the two signatures can't drift apart. A key handle comes from opening or creating a key under
// one of the predefined roots, is passed to the query, enumerate, set and delete calls, and ends
// with RegCloseKey. It points to a struct that is never defined, so a plain HANDLE doesn't convert
// to it without a cast. Results are signed while the codes they are compared with are unsigned.
struct HKEY__;
using HKEY = HKEY__*;
using LSTATUS = int32_t;

// The roots are const rather than constexpr because reinterpret_cast is not allowed in a constant
// expression.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

// ---- Rights of a key handle ----
inline constexpr uint32_t KEY_QUERY_VALUE = 0x1;
inline constexpr uint32_t KEY_SET_VALUE = 0x2;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x4;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x8;
inline constexpr uint32_t KEY_NOTIFY = 0x10;
// Selects the 64-bit registry view. None of the combined masks below contains this bit, so it has
// to be ORed in separately.
inline constexpr uint32_t KEY_WOW64_64KEY = 0x100;
// 0x20000 (read the key's security) | 0x1 | 0x8 | 0x10: query, enumerate and notify.
inline constexpr uint32_t KEY_READ = 0x20019;
// 0x20000 | 0x2 | 0x4: set values and create subkeys. It doesn't include querying, so code that
// also reads needs KEY_READ as well.
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// ---- Value types ----
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
// Strings each with a terminator, then one more to end the list: "a" and "b" take 5 units, 10
// bytes of data.
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// ---- RegCreateKeyExW ----
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
// These two arrive through the disposition pointer, not as the returned code, where success is 0.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// ---- Codes the registry answers besides the common ones ----
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;

// ---- Procedures of advapi32.dll, and their pointer types for GetProcAddress ----
// Name buffers are counted in UTF-16 units with the terminator; data in bytes.
#define VELKOR_REGISTRY_PROCS(X)                                                                   \
  X(LSTATUS, RegOpenKeyExW, (HKEY key, PCWSTR subKey, uint32_t options, uint32_t access, HKEY* out)) \
  X(LSTATUS, RegCreateKeyExW,                                                                      \
    (HKEY key, PCWSTR subKey, uint32_t reserved, PWSTR keyClass, uint32_t options, uint32_t access, \
     void* security, HKEY* out, uint32_t* disposition))                                            \
  X(LSTATUS, RegCloseKey, (HKEY key))                                                              \
  X(LSTATUS, RegEnumKeyExW,                                                                        \
    (HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t* reserved,               \
     PWSTR keyClass, uint32_t* classLength, FILETIME* lastWrite))                                  \
  X(LSTATUS, RegEnumValueW,                                                                        \
    (HKEY key, uint32_t index, PWSTR name, uint32_t* nameLength, uint32_t* reserved,               \
     uint32_t* type, uint8_t* data, uint32_t* dataLength))                                         \
  X(LSTATUS, RegQueryValueExW,                                                                     \
    (HKEY key, PCWSTR name, uint32_t* reserved, uint32_t* type, uint8_t* data,                     \
     uint32_t* dataLength))                                                                        \
  X(LSTATUS, RegSetValueExW,                                                                       \
    (HKEY key, PCWSTR name, uint32_t reserved, uint32_t type, const uint8_t* data,                 \
     uint32_t dataLength))                                                                         \
  X(LSTATUS, RegDeleteKeyW, (HKEY key, PCWSTR subKey))                                             \
  X(LSTATUS, RegDeleteValueW, (HKEY key, PCWSTR name))

// For RegCloseKey this yields LSTATUS RegCloseKey(HKEY key) and PFN_RegCloseKey. The parentheses
// around each parameter list keep its commas inside one macro argument.
VELKOR_REGISTRY_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
