// Listing a folder's entries by a name pattern (kernel32's FindFirstFileW).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/kernel.h"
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

// The reparse tags the program tells apart: links (name surrogates: symbolic
// links, junctions) and Cloud Files placeholders. A listing record holds the
// tag in dwReserved0 when FILE_ATTRIBUTE_REPARSE_POINT (0x400) is set.
inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr uint32_t IO_REPARSE_TAG_CLOUD = 0x9000001A;
inline constexpr bool IsReparseTagNameSurrogate(uint32_t tag) { return (tag & 0x20000000) != 0; }

// A listed entry that is a link to elsewhere (a symbolic link or junction,
// with or without the directory attribute): a walk never enters it.
inline bool IsLink(const WIN32_FIND_DATAW& d) {
  return (d.dwFileAttributes & 0x400) && IsReparseTagNameSurrogate(d.dwReserved0);
}

// Removes a link itself, never what it leads to: a folder link through
// RemoveDirectoryW (DeleteFileW refuses it), a file link through DeleteFileW.
inline BOOL RemoveLink(PCWSTR path, uint32_t attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path) : DeleteFileW(path);
}

// "folder\pattern" where the pattern may hold * and ?; INVALID_HANDLE_VALUE
// with ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE FindFirstFileW(PCWSTR pattern, WIN32_FIND_DATAW* data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);

}  // namespace velkor::winapi
