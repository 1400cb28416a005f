// The system's own headers, for the backend's sources only. windows.h defines
// many of the names winapi declares (GENERIC_READ, TRUE, ERROR_…, FAILED, …) as
// macros, so a source includes its winapi headers first and this header last,
// and after it spells the system's constants by their macros, never as
// winapi::NAME.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace velkor::win32 {

// Our char16_t text and the system's wchar_t text are the same bytes on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
inline const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }

}  // namespace velkor::win32
