// The Windows Runtime procedures of combase.dll the program calls, the GUID
// record, the interface ids and the HRESULTs of COM and the runtime. Runtime
// objects are interface pointers whose first word points at a table of methods;
// the program knows the methods only by their slot in that table.
#pragma once

#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;

namespace guiddetail {
constexpr uint32_t hexval(char c) {
  return c >= '0' && c <= '9' ? uint32_t(c - '0')
         : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                : throw "not a hexadecimal digit";
}
constexpr uint32_t hexrun(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 16 + hexval(s[i]);
  return v;
}
}  // namespace guiddetail

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as a GUID, at compile time.
constexpr GUID ParseGUID(const char (&s)[39]) {
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw "not a braced GUID";
  GUID g{guiddetail::hexrun(s + 1, 8), uint16_t(guiddetail::hexrun(s + 10, 4)),
         uint16_t(guiddetail::hexrun(s + 15, 4)), {}};
  g.Data4[0] = uint8_t(guiddetail::hexrun(s + 20, 2));
  g.Data4[1] = uint8_t(guiddetail::hexrun(s + 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(guiddetail::hexrun(s + 25 + 2 * i, 2));
  return g;
}

// ---- Interface ids ----
inline constexpr IID IID_IUnknown = ParseGUID("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IInspectable = ParseGUID("{AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90}");
inline constexpr IID IID_IAsyncInfo = ParseGUID("{00000036-0000-0000-C000-000000000046}");
inline constexpr IID IID_IBufferByteAccess = ParseGUID("{905A0FEF-BC53-11DF-8C49-001E4FC686DA}");
inline constexpr IID IID_IBufferFactory = ParseGUID("{71AF914D-C10F-484B-BC50-14BC623B3A27}");
inline constexpr IID IID_IUriRuntimeClassFactory = ParseGUID("{44A9796F-723E-4FDF-A218-033E75B0C084}");
inline constexpr IID IID_IStorageProviderSyncRootInfo = ParseGUID("{7C1305C4-99F9-41AC-8904-AB055D654926}");
inline constexpr IID IID_IStorageProviderSyncRootManagerStatics =
    ParseGUID("{3E99FBBF-8FE3-4B40-ABC7-F6FC3D74C98E}");
inline constexpr IID IID_IStorageFolderStatics = ParseGUID("{08F327FF-85D5-48B9-AEE9-28511E339F9F}");

// ---- HRESULTs of COM and the runtime ----
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

// RoInitialize's apartment kinds.
inline constexpr uint32_t RO_INIT_SINGLETHREADED = 0;
inline constexpr uint32_t RO_INIT_MULTITHREADED = 1;

// AsyncStatus of IAsyncInfo.
inline constexpr int32_t AsyncStarted = 0;
inline constexpr int32_t AsyncCompleted = 1;
inline constexpr int32_t AsyncCanceled = 2;
inline constexpr int32_t AsyncError = 3;

using HSTRING = uintptr_t;  // 0 is the empty string

// ---- Procedures of combase.dll, and their pointer types for GetProcAddress ----
#define VELKOR_COMBASE_PROCS(X)                                                            \
  X(HRESULT, RoInitialize, (uint32_t initType))                                            \
  X(void, RoUninitialize, ())                                                              \
  X(HRESULT, RoActivateInstance, (HSTRING classId, void** instance))                       \
  X(HRESULT, RoGetActivationFactory, (HSTRING classId, const IID* iid, void** factory))    \
  X(HRESULT, WindowsCreateString, (PCWSTR source, uint32_t length, HSTRING* string))       \
  X(HRESULT, WindowsDeleteString, (HSTRING string))                                        \
  X(PCWSTR, WindowsGetStringRawBuffer, (HSTRING string, uint32_t* length))

VELKOR_COMBASE_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
