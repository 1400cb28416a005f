// What a procedure loaded through LazyProc reports when its library or the
// procedure itself is missing: the Win32 code of the failed load (126, 127).
#pragma once

#include <cstdint>

#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"

namespace velkor::win32 {

// Sets the last error from the failed load and returns the code.
inline uint32_t LazyFailure(const base::Error& err) {
  uint32_t code = winapi::ErrnoOf(err);
  if (code == 0) code = 127;  // ERROR_PROC_NOT_FOUND
  winapi::SetLastError(code);
  return code;
}

// The NTSTATUS of the same failure: STATUS_DLL_NOT_FOUND or STATUS_PROCEDURE_NOT_FOUND.
inline winapi::NTSTATUS LazyFailureStatus(const base::Error& err) {
  return static_cast<winapi::NTSTATUS>(LazyFailure(err) == 126 ? 0xC0000135u : 0xC000007Au);
}

}  // namespace velkor::win32
