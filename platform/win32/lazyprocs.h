// The procedures this backend finds by name at first use, because mingw-w64
// ships no import library for them (cldapi.dll) or because older systems lack
// them (the runtime's string and activation calls of combase.dll, the DPI calls
// of user32.dll newer than Windows 7, shcore.dll): importing them would stop the
// program from starting there. Each getter's error names the library and the
// procedure; the winapi procedure over it fails that one call with the code its
// callers test.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "platform/win32/lazy.h"
#include "platform/winapi/cfapi.h"
#include "platform/winapi/window.h"
#include "platform/winapi/winrt.h"

namespace velkor::win32 {

#define VELKOR_WIN32_LAZY_DECLARE(ret, name, args) base::Result<::velkor::winapi::PFN_##name> name();
namespace cldapi {
VELKOR_CF_PROCS(VELKOR_WIN32_LAZY_DECLARE)
}
namespace combase {
VELKOR_COMBASE_PROCS(VELKOR_WIN32_LAZY_DECLARE)
}
namespace user32 {
VELKOR_DPI_PROCS(VELKOR_WIN32_LAZY_DECLARE)
}
namespace shcore {
VELKOR_SHCORE_PROCS(VELKOR_WIN32_LAZY_DECLARE)
}
#undef VELKOR_WIN32_LAZY_DECLARE

// The HRESULT of a failed load (HRESULT_FROM_WIN32 of LazyFailure's code, which
// stays the last error too), for procedures that answer in HRESULTs.
inline winapi::HRESULT LazyFailureResult(const base::Error& err) {
  return static_cast<winapi::HRESULT>(0x80070000u | (LazyFailure(err) & 0xFFFFu));
}

}  // namespace velkor::win32
