// Kernel procedures for watching and listing folders: waits on several objects,
// overlapped completion, ReadDirectoryChangesW with its change records,
// CancelIoEx, and FindFirstFileExW / FindNextFileW / FindClose. Failures go
// through GetLastError (errors.h); event handles close with CloseHandle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/find.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// ---- Codes of these calls ----
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOTIFY_ENUM_DIR = 1022;

// Statuses left in OVERLAPPED.Internal.
inline constexpr NTSTATUS STATUS_PENDING = 0x103;
inline constexpr NTSTATUS STATUS_NOTIFY_ENUM_DIR = 0x10C;
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);

// ---- Waits on several objects (events and waits: objects.h) ----
inline constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// The first signalled object's WAIT_OBJECT_0 + index, WAIT_TIMEOUT or
// WAIT_FAILED. waitAll is served for one object only.
uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, BOOL waitAll, uint32_t milliseconds);

// ---- Overlapped completion ----
BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, uint32_t* transferred, BOOL wait);
// ov null cancels every request of the handle.
BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov);

// ---- Directory changes ----
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x8;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;

inline constexpr uint32_t FILE_ACTION_ADDED = 1;
inline constexpr uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// Records follow each other at NextEntryOffset (0 ends them), 4-byte aligned;
// FileName is FileNameLength bytes, relative to the watched folder, no terminator.
struct FILE_NOTIFY_INFORMATION {
  uint32_t NextEntryOffset;
  uint32_t Action;
  uint32_t FileNameLength;
  char16_t FileName[1];
};
static_assert(offsetof(FILE_NOTIFY_INFORMATION, FileName) == 12);

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(uint32_t error, uint32_t transferred, OVERLAPPED* ov);

// Overlapped on a folder handle opened with FILE_LIST_DIRECTORY and
// FILE_FLAG_OVERLAPPED: TRUE when the read was queued; it completes through
// ov->hEvent and GetOverlappedResult.
BOOL ReadDirectoryChangesW(HANDLE dir, void* buffer, uint32_t length, BOOL watchSubtree, uint32_t filter,
                           uint32_t* returned, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE completion);

// ---- Listing (the record and FindFirstFileW: find.h) ----
inline constexpr int FindExInfoStandard = 0;
inline constexpr int FindExInfoBasic = 1;
inline constexpr int FindExSearchNameMatch = 0;
inline constexpr uint32_t FIND_FIRST_EX_LARGE_FETCH = 0x2;

// As FindFirstFileW, with the information level (standard or basic: the same
// here), name matching only and flags that change nothing here.
HANDLE FindFirstFileExW(PCWSTR fileName, int infoLevel, WIN32_FIND_DATAW* data, int searchOp, void* filter,
                        uint32_t flags);

}  // namespace velkor::winapi
