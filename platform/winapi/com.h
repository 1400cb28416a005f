// COM of ole32.dll as the program uses it: an apartment for the calling thread
// and in-process objects by class id (the shell's link object for Start-menu
// shortcuts). Interfaces are reached by slot, as with the runtime (winrt.h).
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"
#include "platform/winapi/winrt.h"

namespace velkor::winapi {

inline constexpr uint32_t COINIT_MULTITHREADED = 0;
inline constexpr uint32_t COINIT_APARTMENTTHREADED = 2;
inline constexpr uint32_t CLSCTX_INPROC_SERVER = 1;

inline constexpr GUID CLSID_ShellLink = ParseGUID("{00021401-0000-0000-C000-000000000046}");
inline constexpr IID IID_IShellLinkW = ParseGUID("{000214F9-0000-0000-C000-000000000046}");
inline constexpr IID IID_IPersistFile = ParseGUID("{0000010B-0000-0000-C000-000000000046}");

// Slots of IShellLinkW and IPersistFile the program calls.
inline constexpr int kShellLinkSetDescription = 7;
inline constexpr int kShellLinkSetWorkingDirectory = 9;
inline constexpr int kShellLinkSetIconLocation = 17;
inline constexpr int kShellLinkSetPath = 20;
inline constexpr int kPersistFileSave = 6;

#define VELKOR_OLE32_PROCS(X)                                     \
  X(HRESULT, CoInitializeEx, (void* reserved, uint32_t coInit))   \
  X(void, CoUninitialize, ())                                     \
  X(HRESULT, CoCreateInstance,                                    \
    (const GUID* clsid, void* outer, uint32_t context, const IID* iid, void** out))

VELKOR_OLE32_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
