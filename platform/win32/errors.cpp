// The last error, the system's message texts and the NTSTATUS → Win32 mapping.
#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/win32/system.h"

#include <winternl.h>

namespace velkor::winapi {

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t code) { ::SetLastError(code); }

uint32_t FormatMessageW(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId, char16_t* buf,
                        uint32_t size, void* args) {
  return ::FormatMessageW(flags, source, messageId, languageId, win32::W(buf), size,
                          static_cast<va_list*>(args));
}

uint32_t RtlNtStatusToDosError(NTSTATUS status) { return ::RtlNtStatusToDosError(status); }

}  // namespace velkor::winapi
