// Procedures of shell32.dll the program calls.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

// SHChangeNotify events and item flags.
inline constexpr int32_t SHCNE_ASSOCCHANGED = 0x08000000;
inline constexpr uint32_t SHCNF_IDLIST = 0;

#define VELKOR_SHELL_PROCS(X) \
  X(void, SHChangeNotify, (int32_t eventId, uint32_t flags, const void* item1, const void* item2))

VELKOR_SHELL_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
