// File handles and what is done through them or by path: reads, writes,
// information, attributes, times, moves, deletes, control codes, final paths.
#include "platform/winapi/fileinfo.h"
#include "platform/winapi/kernel.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

using win32::W;

// Turns the program's own file types into the system's and calls the procedure of the same name,
// leaving the result and the last error as the system set them. Calls that report a byte count go
// through a Count, which lives as long as the wrapper's body and delivers the count when it is
// destroyed. A handle from CreateFileW belongs to the caller, who passes it to the later calls and
// ends it with CloseHandle; a failed open gives INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileW(PCWSTR path, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                   uint32_t flagsAndAttributes, HANDLE templateFile) {
  return ::CreateFileW(W(path), access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition,
                       flagsAndAttributes, templateFile);
}

BOOL CloseHandle(HANDLE h) { return ::CloseHandle(h); }

namespace {

// Without an OVERLAPPED the system must have somewhere to write the count,
// which a caller of ours may leave out.
struct Count {
  explicit Count(uint32_t* out, OVERLAPPED* ov) : out_(out), ov_(ov) {}
  // Runs after the wrapper's system call has returned, so got_ is final by then. The count is
  // stored even when the call failed; for an overlapped call nothing is stored here, since the
  // operation may still be running.
  ~Count() {
    if (!ov_ && out_) *out_ = got_;
  }
  // With an OVERLAPPED the caller's own pointer goes to the system as it is, null included.
  DWORD* get() { return ov_ ? reinterpret_cast<DWORD*>(out_) : &got_; }
  ::OVERLAPPED* overlapped() { return reinterpret_cast<::OVERLAPPED*>(ov_); }

 private:
  uint32_t* out_;
  OVERLAPPED* ov_;
  DWORD got_ = 0;
};

}  // namespace

BOOL ReadFile(HANDLE h, void* buf, uint32_t toRead, uint32_t* read, OVERLAPPED* ov) {
  Count n(read, ov);
  return ::ReadFile(h, buf, toRead, n.get(), n.overlapped());
}

BOOL WriteFile(HANDLE h, const void* buf, uint32_t toWrite, uint32_t* written, OVERLAPPED* ov) {
  Count n(written, ov);
  return ::WriteFile(h, buf, toWrite, n.get(), n.overlapped());
}

BOOL SetFilePointerEx(HANDLE h, int64_t distance, int64_t* newPos, uint32_t method) {
  LARGE_INTEGER d;
  d.QuadPart = distance;
  LARGE_INTEGER pos{};
  BOOL ok = ::SetFilePointerEx(h, d, &pos, method);
  // A failed seek leaves the caller's value as it was; a null newPos means the position is not
  // wanted.
  if (ok && newPos) *newPos = pos.QuadPart;
  return ok;
}

BOOL SetEndOfFile(HANDLE h) { return ::SetEndOfFile(h); }
BOOL FlushFileBuffers(HANDLE h) { return ::FlushFileBuffers(h); }

BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(h, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(info));
}

BOOL SetFileInformationByHandle(HANDLE h, uint32_t infoClass, const void* info, uint32_t size) {
  // The system's parameter is not const, though the data is only input here, hence the const_cast.
  // The buffer must have the layout that infoClass selects.
  return ::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass), const_cast<void*>(info),
                                      size);
}

BOOL GetFileInformationByHandleEx(HANDLE h, uint32_t infoClass, void* info, uint32_t size) {
  return ::GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(infoClass), info, size);
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
  return ::SetFileTime(h, reinterpret_cast<const ::FILETIME*>(creation), reinterpret_cast<const ::FILETIME*>(access),
                       reinterpret_cast<const ::FILETIME*>(write));
}

uint32_t GetFileAttributesW(PCWSTR path) { return ::GetFileAttributesW(W(path)); }
BOOL SetFileAttributesW(PCWSTR path, uint32_t attributes) { return ::SetFileAttributesW(W(path), attributes); }

BOOL CreateDirectoryW(PCWSTR path, void* security) {
  return ::CreateDirectoryW(W(path), static_cast<LPSECURITY_ATTRIBUTES>(security));
}

BOOL RemoveDirectoryW(PCWSTR path) { return ::RemoveDirectoryW(W(path)); }
BOOL DeleteFileW(PCWSTR path) { return ::DeleteFileW(W(path)); }
BOOL MoveFileExW(PCWSTR from, PCWSTR to, uint32_t flags) { return ::MoveFileExW(W(from), W(to), flags); }

BOOL DeviceIoControl(HANDLE h, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, OVERLAPPED* ov) {
  Count n(returned, ov);
  return ::DeviceIoControl(h, code, in, inSize, out, outSize, n.get(), n.overlapped());
}

uint32_t GetFinalPathNameByHandleW(HANDLE h, char16_t* buf, uint32_t size, uint32_t flags) {
  return ::GetFinalPathNameByHandleW(h, W(buf), size, flags);
}

}  // namespace velkor::winapi
