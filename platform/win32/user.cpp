/*
 * Hands message boxes and the foreground permission to the system, casting only the window handle
 * and the text pointers.
 */
#include "platform/winapi/user.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

int32_t MessageBoxW(HWND owner, PCWSTR text, PCWSTR caption, uint32_t type) {
  return ::MessageBoxW(static_cast<::HWND>(owner), win32::W(text), win32::W(caption), type);
}

BOOL AllowSetForegroundWindow(uint32_t processId) { return ::AllowSetForegroundWindow(processId); }

}  // namespace velkor::winapi
