// Process identity, the process heap and the library loader.
#include "platform/winapi/kernel.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }

HANDLE GetProcessHeap() { return ::GetProcessHeap(); }
// The result is the size in bytes of the largest committed free block, and 0 can mean failure, so
// it is not a BOOL.
size_t HeapCompact(HANDLE heap, uint32_t flags) { return ::HeapCompact(heap, flags); }

HMODULE LoadLibraryExW(PCWSTR name, HANDLE reserved, uint32_t flags) {
  return ::LoadLibraryExW(win32::W(name), reserved, flags);
}

// The name stays narrow because export names are stored as bytes; there is no wide form of this
// call.
FARPROC GetProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<FARPROC>(::GetProcAddress(static_cast<::HMODULE>(module), name));
}

// Unless the flags ask otherwise, success adds a reference to the module, which the caller then
// owes a release.
BOOL GetModuleHandleExW(uint32_t flags, PCWSTR name, HMODULE* module) {
  return ::GetModuleHandleExW(flags, win32::W(name), reinterpret_cast<::HMODULE*>(module));
}

}  // namespace velkor::winapi
