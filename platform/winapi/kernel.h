// Kernel procedures the program calls (kernel32 and ntdll), with their records
// and constants: file handles, information, attributes, moves, USN data, final
// paths, the library loader and process identity. Calls report failure through
// GetLastError (errors.h). Later work adds directory-change notifications,
// events and waits, named objects and processes here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// ---- Access rights ----
inline constexpr uint32_t FILE_READ_DATA = 0x1;
inline constexpr uint32_t FILE_LIST_DIRECTORY = 0x1;
inline constexpr uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr uint32_t FILE_READ_EA = 0x8;
inline constexpr uint32_t FILE_WRITE_EA = 0x10;
inline constexpr uint32_t FILE_EXECUTE = 0x20;
inline constexpr uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr uint32_t DELETE = 0x10000;
inline constexpr uint32_t READ_CONTROL = 0x20000;
inline constexpr uint32_t WRITE_DAC = 0x40000;
inline constexpr uint32_t SYNCHRONIZE = 0x100000;
inline constexpr uint32_t GENERIC_ALL = 0x10000000;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr uint32_t GENERIC_READ = 0x80000000;

// ---- Sharing ----
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;

// ---- Dispositions ----
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;

// ---- Flags ----
inline constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;

// ---- Attributes ----
inline constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
inline constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr uint32_t FILE_ATTRIBUTE_PINNED = 0x80000;
inline constexpr uint32_t FILE_ATTRIBUTE_UNPINNED = 0x100000;
inline constexpr uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;

// ---- Records ----
struct BY_HANDLE_FILE_INFORMATION {
  uint32_t dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  uint32_t dwVolumeSerialNumber;
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
  uint32_t nNumberOfLinks;
  uint32_t nFileIndexHigh;
  uint32_t nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, ftLastWriteTime) == 20);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == 48);

// FILE_INFO_BY_HANDLE_CLASS values used with SetFileInformationByHandle.
inline constexpr uint32_t FileBasicInfo = 0;  // FILE_BASIC_INFO (cfapi.h)
inline constexpr uint32_t FileRenameInfo = 3;
inline constexpr uint32_t FileDispositionInfo = 4;

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};
static_assert(sizeof(FILE_DISPOSITION_INFO) == 1);

// The new path of a file moved through a handle opened with DELETE access: an
// absolute path (or one relative to the current folder) of FileNameLength
// bytes, RootDirectory null. An existing target is an error unless
// ReplaceIfExists (which shares its place with the Flags of FileRenameInfoEx).
// The record is followed by the rest of the name: its size is
// offsetof(FileName) + FileNameLength.
struct FILE_RENAME_INFO {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  uint32_t FileNameLength;
  char16_t FileName[1];
};
static_assert(sizeof(FILE_RENAME_INFO) == 24);
static_assert(offsetof(FILE_RENAME_INFO, FileName) == 20);

// ---- USN data (DeviceIoControl) ----
inline constexpr uint32_t FSCTL_READ_FILE_USN_DATA = 0x900EB;

struct READ_FILE_USN_DATA {
  uint16_t MinMajorVersion;
  uint16_t MaxMajorVersion;
};
static_assert(sizeof(READ_FILE_USN_DATA) == 4);

struct USN_RECORD_V2 {
  uint32_t RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint64_t FileReferenceNumber;
  uint64_t ParentFileReferenceNumber;
  USN Usn;
  int64_t TimeStamp;
  uint32_t Reason;
  uint32_t SourceInfo;
  uint32_t SecurityId;
  uint32_t FileAttributes;
  uint16_t FileNameLength;  // bytes
  uint16_t FileNameOffset;
  char16_t FileName[1];
};
static_assert(offsetof(USN_RECORD_V2, MajorVersion) == 4);
static_assert(offsetof(USN_RECORD_V2, Usn) == 24);
static_assert(offsetof(USN_RECORD_V2, FileName) == 60);

struct FILE_ID_128 {
  uint8_t Identifier[16];
};

struct USN_RECORD_V3 {
  uint32_t RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  FILE_ID_128 FileReferenceNumber;
  FILE_ID_128 ParentFileReferenceNumber;
  USN Usn;
  int64_t TimeStamp;
  uint32_t Reason;
  uint32_t SourceInfo;
  uint32_t SecurityId;
  uint32_t FileAttributes;
  uint16_t FileNameLength;
  uint16_t FileNameOffset;
  char16_t FileName[1];
};
static_assert(offsetof(USN_RECORD_V3, Usn) == 40);
static_assert(offsetof(USN_RECORD_V3, FileName) == 76);

// ---- Final paths ----
inline constexpr uint32_t FILE_NAME_NORMALIZED = 0x0;
inline constexpr uint32_t VOLUME_NAME_DOS = 0x0;
inline constexpr uint32_t VOLUME_NAME_NONE = 0x4;

// ---- Moves ----
inline constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr uint32_t MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr uint32_t MOVEFILE_WRITE_THROUGH = 0x8;

// ---- Procedures ----
HANDLE CreateFileW(PCWSTR path, uint32_t access, uint32_t share, void* security,
                   uint32_t disposition, uint32_t flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE h);
BOOL ReadFile(HANDLE h, void* buf, uint32_t toRead, uint32_t* read, OVERLAPPED* ov);
BOOL WriteFile(HANDLE h, const void* buf, uint32_t toWrite, uint32_t* written, OVERLAPPED* ov);
// Moves the file pointer (FILE_BEGIN 0, FILE_CURRENT 1, FILE_END 2).
BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPos, uint32_t method);
BOOL SetEndOfFile(HANDLE h);
// Writes what the file holds through to the disk.
BOOL FlushFileBuffers(HANDLE h);
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
BOOL SetFileInformationByHandle(HANDLE h, uint32_t infoClass, const void* info, uint32_t size);
uint32_t GetFileAttributesW(PCWSTR path);
BOOL SetFileAttributesW(PCWSTR path, uint32_t attributes);
BOOL CreateDirectoryW(PCWSTR path, void* security);
BOOL RemoveDirectoryW(PCWSTR path);
BOOL DeleteFileW(PCWSTR path);
BOOL MoveFileExW(PCWSTR from, PCWSTR to, uint32_t flags);
BOOL DeviceIoControl(HANDLE h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, OVERLAPPED* ov);
// Length without the terminator when it fits; else the size needed with it.
uint32_t GetFinalPathNameByHandleW(HANDLE h, char16_t* buf, uint32_t size, uint32_t flags);
uint32_t GetCurrentProcessId();

// ---- Heap ----
// The process heap, which the C and C++ runtime's allocations come from.
HANDLE GetProcessHeap();
// Coalesces the heap's free blocks and gives large free ones back to the
// system; the size of the largest free block left, 0 when none.
size_t HeapCompact(HANDLE heap, uint32_t flags);

// ---- Library loader ----
inline constexpr uint32_t LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
HMODULE LoadLibraryExW(PCWSTR name, HANDLE reserved, uint32_t flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
// flags 0 and no name: the program's own module (the executable).
BOOL GetModuleHandleExW(uint32_t flags, PCWSTR name, HMODULE* module);

// ---- ntdll ----
// The Win32 code for an NTSTATUS; ERROR_MR_MID_NOT_FOUND when it has none.
uint32_t RtlNtStatusToDosError(NTSTATUS status);
using PFN_RtlNtStatusToDosError = uint32_t (*)(NTSTATUS);

}  // namespace velkor::winapi
