// The window manager's calls the program's command-line roles make: message
// boxes of the installer and uninstaller, and handing the foreground to the
// running program (user32).
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

using HWND = void*;

inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int32_t IDOK = 1;

int32_t MessageBoxW(HWND owner, PCWSTR text, PCWSTR caption, uint32_t type);

inline constexpr uint32_t ASFW_ANY = 0xFFFFFFFF;
BOOL AllowSetForegroundWindow(uint32_t processId);

}  // namespace velkor::winapi
