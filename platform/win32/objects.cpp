// Named mutexes and events, and waits on one object.
#include "platform/winapi/objects.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

using win32::W;

// If the name already exists the call still succeeds, sets ERROR_ALREADY_EXISTS and ignores
// initialOwner, so a caller must read the last error at once.
HANDLE CreateMutexW(void* security, BOOL initialOwner, PCWSTR name) {
  return ::CreateMutexW(static_cast<LPSECURITY_ATTRIBUTES>(security), initialOwner, W(name));
}

HANDLE OpenMutexW(uint32_t access, BOOL inherit, PCWSTR name) { return ::OpenMutexW(access, inherit, W(name)); }

// A manual-reset event stays signalled until ResetEvent; an auto-reset one is cleared by the wait
// it releases.
HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, PCWSTR name) {
  return ::CreateEventW(static_cast<LPSECURITY_ATTRIBUTES>(security), manualReset, initialState, W(name));
}

HANDLE OpenEventW(uint32_t access, BOOL inherit, PCWSTR name) { return ::OpenEventW(access, inherit, W(name)); }
BOOL SetEvent(HANDLE event) { return ::SetEvent(event); }
BOOL ResetEvent(HANDLE event) { return ::ResetEvent(event); }

// A timeout of 0 tests the object without blocking and gives WAIT_TIMEOUT if it is not signalled.
uint32_t WaitForSingleObject(HANDLE h, uint32_t milliseconds) { return ::WaitForSingleObject(h, milliseconds); }

}  // namespace velkor::winapi
