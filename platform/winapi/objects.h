// Named kernel objects and waits the program's processes share: mutexes and
// events in the per-logon namespace (`Local\…`), waits on events and processes.
// Calls report failure through GetLastError (errors.h); CloseHandle (kernel.h)
// closes these handles too.
#pragma once

#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// ---- Rights ----
inline constexpr uint32_t EVENT_MODIFY_STATE = 0x2;
inline constexpr uint32_t MUTEX_ALL_ACCESS = 0x1F0001;
inline constexpr uint32_t EVENT_ALL_ACCESS = 0x1F0003;

// ---- Waits ----
inline constexpr uint32_t INFINITE = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_TIMEOUT = 0x102;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;

// A mutex that exists while a handle to it is open. Creating an existing one
// opens it and sets the last error to ERROR_ALREADY_EXISTS.
HANDLE CreateMutexW(void* security, BOOL initialOwner, PCWSTR name);
// Null and ERROR_FILE_NOT_FOUND when no handle to the name is open anywhere.
HANDLE OpenMutexW(uint32_t access, BOOL inherit, PCWSTR name);

// Events; a named event is shared by every process of the logon session.
HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, PCWSTR name);
HANDLE OpenEventW(uint32_t access, BOOL inherit, PCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits for an event or a process; WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
uint32_t WaitForSingleObject(HANDLE h, uint32_t milliseconds);

}  // namespace velkor::winapi
