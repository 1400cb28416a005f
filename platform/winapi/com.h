// COM of ole32.dll as the program uses it: an apartment for the calling thread,
// in-process objects by class id (the shell's link object for Start-menu
// shortcuts), class objects the program registers as a local server (the
// thumbnail provider) and task memory. Interfaces are reached by slot, as with
// the runtime (winrt.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/types.h"
#include "platform/winapi/winrt.h"

namespace velkor::winapi {

inline constexpr uint32_t COINIT_MULTITHREADED = 0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 2;
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 1;
inline constexpr uint32_t CLSCTX_LOCAL_SERVER = 4;
inline constexpr uint32_t REGCLS_MULTIPLEUSE = 1;

inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FC);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FB);

inline constexpr IID IID_IClassFactory = ParseGUID("{00000001-0000-0000-C000-000000000046}");
// The shell's thumbnail-provider contract.
inline constexpr IID IID_IThumbnailProvider = ParseGUID("{E357FCCD-A995-4576-B01F-234630154E96}");
inline constexpr IID IID_IInitializeWithItem = ParseGUID("{7F73BE3F-FB79-493C-A6C7-7EE14E245841}");
inline constexpr IID IID_IShellItem = ParseGUID("{43826D1E-E718-42EE-BC55-A1E261C37BFE}");

// Slots: IClassFactory CreateInstance and LockServer; IInitializeWithItem
// Initialize; IThumbnailProvider GetThumbnail; IShellItem GetDisplayName.
inline constexpr int kClassFactoryCreateInstance = 3;
inline constexpr int kClassFactoryLockServer = 4;
inline constexpr int kInitializeWithItemInitialize = 3;
inline constexpr int kThumbnailProviderGetThumbnail = 3;
inline constexpr int kShellItemGetDisplayName = 5;

inline constexpr uint32_t SIGDN_FILESYSPATH = 0x80058000;
// The alpha answers of GetThumbnail.
inline constexpr uint32_t WTSAT_UNKNOWN = 0;
inline constexpr uint32_t WTSAT_RGB = 1;
inline constexpr uint32_t WTSAT_ARGB = 2;

inline constexpr GUID CLSID_ShellLink = ParseGUID("{00021401-0000-0000-C000-000000000046}");
inline constexpr IID IID_IShellLinkW = ParseGUID("{000214F9-0000-0000-C000-000000000046}");
inline constexpr IID IID_IPersistFile = ParseGUID("{0000010B-0000-0000-C000-000000000046}");

// Slots of IShellLinkW and IPersistFile the program calls.
inline constexpr int kShellLinkSetDescription = 7;
inline constexpr int kShellLinkSetWorkingDirectory = 9;
inline constexpr int kShellLinkSetIconLocation = 17;
inline constexpr int kShellLinkSetPath = 20;
inline constexpr int kPersistFileSave = 6;

#define VELKOR_OLE32_PROCS(X)                                                                      \
  X(HRESULT, CoInitializeEx, (void* reserved, uint32_t coInit))                                    \
  X(void, CoUninitialize, ())                                                                      \
  X(HRESULT, CoCreateInstance,                                                                     \
    (const GUID* clsid, void* outer, uint32_t context, const IID* iid, void** out))                \
  X(HRESULT, CoRegisterClassObject,                                                                \
    (const GUID* clsid, void* unknown, uint32_t context, uint32_t flags, uint32_t* cookie))        \
  X(HRESULT, CoRevokeClassObject, (uint32_t cookie))                                               \
  X(void*, CoTaskMemAlloc, (size_t size))                                                          \
  X(void, CoTaskMemFree, (void* p))

VELKOR_OLE32_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
