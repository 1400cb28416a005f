// Procedures of shell32.dll the program calls.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"
#include "platform/winapi/window.h"

namespace velkor::winapi {

// SHChangeNotify events and item flags.
inline constexpr int32_t SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr uint32_t SHCNF_IDLIST = 0;

// ShellExecuteW show command; a result above 32 is success.
inline constexpr int32_t SW_SHOWNORMAL = 1;

// An item id list of the shell's namespace (ILCreateFromPathW), freed with ILFree.
struct ITEMIDLIST;

#define VELKOR_SHELL_PROCS(X)                                                                    \
  X(void, SHChangeNotify, (int32_t eventId, uint32_t flags, const void* item1, const void* item2)) \
  X(intptr_t, ShellExecuteW,                                                                     \
    (HWND owner, PCWSTR verb, PCWSTR file, PCWSTR parameters, PCWSTR directory, int32_t show))     \
  X(ITEMIDLIST*, ILCreateFromPathW, (PCWSTR path))                                               \
  X(void, ILFree, (ITEMIDLIST * item))                                                           \
  X(HRESULT, SHOpenFolderAndSelectItems,                                                         \
    (const ITEMIDLIST* folder, uint32_t count, const ITEMIDLIST** children, uint32_t flags))

VELKOR_SHELL_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
