// Listing a folder's entries by a name pattern (kernel32's FindFirstFileW).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;

struct WIN32_FIND_DATAW {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t dwReserved0;
  uint32_t dwReserved1;
  char16_t cFileName[260];
  char16_t cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);

// "folder\pattern" where the pattern may hold * and ?; INVALID_HANDLE_VALUE
// with ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

}  // namespace velkor::winapi
