// File procedures beyond kernel.h that the program's own files need: flushing a
// file to disk before it replaces another, and listing a folder through a handle
// opened on it (FILE_FLAG_BACKUP_SEMANTICS). Calls report failure through
// GetLastError (errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// The end of a listing is ERROR_NO_MORE_FILES (18), declared with the other
// listing procedures.
inline constexpr uint32_t kEndOfListing = 18;

// Information classes of GetFileInformationByHandleEx.
inline constexpr uint32_t FileFullDirectoryInfo = 14;
inline constexpr uint32_t FileFullDirectoryRestartInfo = 15;
inline constexpr uint32_t FileIdBothDirectoryInfo = 10;
inline constexpr uint32_t FileIdBothDirectoryRestartInfo = 11;

// One record of a folder listing; records follow each other at NextEntryOffset
// (0 on the last one of a call), each aligned on 8 bytes. FileName is not
// terminated: FileNameLength counts its bytes.
struct FILE_FULL_DIR_INFO {
  uint32_t NextEntryOffset;
  uint32_t FileIndex;
  int64_t CreationTime;
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  int64_t EndOfFile;
  int64_t AllocationSize;
  uint32_t FileAttributes;
  uint32_t FileNameLength;
  uint32_t EaSize;
  char16_t FileName[1];
};
static_assert(offsetof(FILE_FULL_DIR_INFO, FileAttributes) == 56);
static_assert(offsetof(FILE_FULL_DIR_INFO, FileName) == 68);
static_assert(sizeof(FILE_FULL_DIR_INFO) == 72);

// The same with the short name and the file's id on its volume (the NTFS file
// reference, which a deleted file's successor does not share; 0 where the file
// system has none to give).
struct FILE_ID_BOTH_DIR_INFO {
  uint32_t NextEntryOffset;
  uint32_t FileIndex;
  int64_t CreationTime;
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  int64_t EndOfFile;
  int64_t AllocationSize;
  uint32_t FileAttributes;
  uint32_t FileNameLength;
  uint32_t EaSize;
  int8_t ShortNameLength;
  char16_t ShortName[12];
  int64_t FileId;
  char16_t FileName[1];
};
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, ShortName) == 70);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileId) == 96);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileName) == 104);
static_assert(sizeof(FILE_ID_BOTH_DIR_INFO) == 112);

// With a folder's handle and FileFullDirectoryInfo (or FileIdBothDirectoryInfo,
// whose records are FILE_ID_BOTH_DIR_INFO): as many records of the
// folder as fit, continuing where the previous call stopped ("." and ".." come
// first below the top of a volume); ERROR_NO_MORE_FILES once all were given,
// ERROR_MORE_DATA when not even one fits. The restart class starts over.
BOOL GetFileInformationByHandleEx(HANDLE h, uint32_t infoClass, void* info, uint32_t size);

// Sets a file's times through a handle opened with FILE_WRITE_ATTRIBUTES; a null
// time is left as it is.
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write);

}  // namespace velkor::winapi
