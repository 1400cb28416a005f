// Our records and constants against mingw-w64's headers: a difference is a
// build error, not a wrong call at run time. Our aliases are taken before
// windows.h turns the names into macros.
#include "platform/winapi/types.h"

namespace velkor::win32::ours {
using HANDLE = winapi::HANDLE;
inline constexpr auto FILETIME_size = sizeof(winapi::FILETIME);
inline constexpr auto OVERLAPPED_size = sizeof(winapi::OVERLAPPED);
}  // namespace velkor::win32::ours

#include "platform/win32/system.h"

namespace velkor::win32 {
static_assert(sizeof(ours::HANDLE) == sizeof(::HANDLE));
static_assert(ours::FILETIME_size == sizeof(::FILETIME));
static_assert(ours::OVERLAPPED_size == sizeof(::OVERLAPPED));
}  // namespace velkor::win32
