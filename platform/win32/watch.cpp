// Waits on several objects, overlapped completion and directory changes.
#include "platform/winapi/watch.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

uint32_t WaitForMultipleObjects(uint32_t count, const HANDLE* handles, BOOL waitAll, uint32_t milliseconds) {
  return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
}

BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, uint32_t* transferred, BOOL wait) {
  // The system's call needs a real address for the count, so a local stands in and transferred may
  // be null here. When the call fails, transferred receives what the system left in got, or 0 if
  // it wrote nothing.
  DWORD got = 0;
  BOOL ok = ::GetOverlappedResult(h, reinterpret_cast<::OVERLAPPED*>(ov), &got, wait);
  if (transferred) *transferred = got;
  return ok;
}

BOOL CancelIoEx(HANDLE h, OVERLAPPED* ov) { return ::CancelIoEx(h, reinterpret_cast<::OVERLAPPED*>(ov)); }

BOOL ReadDirectoryChangesW(HANDLE dir, void* buffer, uint32_t length, BOOL watchSubtree, uint32_t filter,
                           uint32_t* returned, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE completion) {
  // For an overlapped read, buffer and ov must stay in place until it completes or its
  // cancellation has finished, since the system writes to both after this returns.
  return ::ReadDirectoryChangesW(dir, buffer, length, watchSubtree, filter, reinterpret_cast<DWORD*>(returned),
                                 reinterpret_cast<::OVERLAPPED*>(ov),
                                 reinterpret_cast<::LPOVERLAPPED_COMPLETION_ROUTINE>(completion));
}

}  // namespace velkor::winapi
