// The process environment in UTF-16 and the computer's name.
#include "platform/winapi/environment.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

using win32::W;

// Calls pass straight to the system's procedures of the same name, with arguments only adapted to
// its types, and the result comes back unchanged, so a failure's last error can be read right
// after.
BOOL SetEnvironmentVariableW(PCWSTR name, PCWSTR value) { return ::SetEnvironmentVariableW(W(name), W(value)); }

uint32_t GetEnvironmentVariableW(PCWSTR name, char16_t* buf, uint32_t size) {
  return ::GetEnvironmentVariableW(W(name), W(buf), size);
}

BOOL GetComputerNameExW(uint32_t format, char16_t* buf, uint32_t* size) {
  return ::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(format), W(buf), reinterpret_cast<DWORD*>(size));
}

}  // namespace velkor::winapi
