// Child processes, their pipes and exit codes, other processes by id, the
// program's own file, console control, folders of the system and its version.
// NtQueryInformationProcess and RtlGetVersion are ntdll's own: found at run time,
// so a system without them fails only the call.
#include "platform/winapi/process.h"
#include "platform/win32/lazy.h"
#include "platform/win32/system.h"

namespace velkor::winapi {

using win32::W;

// The command line must be a writable buffer, because the system may modify it during the call.
// The startup and info records are passed by casting their addresses, so their layouts must match
// the system's. On success the caller owns both handles in info and must close them.
BOOL CreateProcessW(PCWSTR application, PWSTR commandLine, void* processSecurity, void* threadSecurity,
                    BOOL inheritHandles, uint32_t flags, void* environment, PCWSTR currentDirectory,
                    STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
  return ::CreateProcessW(W(application), W(commandLine), static_cast<LPSECURITY_ATTRIBUTES>(processSecurity),
                          static_cast<LPSECURITY_ATTRIBUTES>(threadSecurity), inheritHandles, flags, environment,
                          W(currentDirectory), reinterpret_cast<::STARTUPINFOW*>(startup),
                          reinterpret_cast<::PROCESS_INFORMATION*>(info));
}

// A process still running reports STILL_ACTIVE (259), so wait for it to end before taking the code
// as final.
BOOL GetExitCodeProcess(HANDLE process, uint32_t* code) {
  return ::GetExitCodeProcess(process, reinterpret_cast<DWORD*>(code));
}

// Termination is only started here; wait on the handle to know that the process has gone.
BOOL TerminateProcess(HANDLE process, uint32_t exitCode) { return ::TerminateProcess(process, exitCode); }
uint32_t GetProcessId(HANDLE process) { return ::GetProcessId(process); }

HANDLE OpenProcess(uint32_t access, BOOL inheritHandle, uint32_t processId) {
  return ::OpenProcess(access, inheritHandle, processId);
}

// On entry *size is the capacity of buf in characters; on success it becomes the length without
// the terminator.
BOOL QueryFullProcessImageNameW(HANDLE process, uint32_t flags, char16_t* buf, uint32_t* size) {
  return ::QueryFullProcessImageNameW(process, flags, W(buf), reinterpret_cast<DWORD*>(size));
}

NTSTATUS NtQueryInformationProcess(HANDLE process, uint32_t infoClass, void* info, uint32_t length,
                                   uint32_t* returnLength) {
  using PFN = NTSTATUS(WINAPI*)(HANDLE, uint32_t, void*, uint32_t, uint32_t*);
  // The static keeps one LazyProc for all calls of this function.
  static LazyProc proc(u"ntdll.dll", "NtQueryInformationProcess");
  auto fn = proc.Get<PFN>();
  // The caller expects an NTSTATUS, so a failed lookup is turned into one instead of returning the
  // Win32 code.
  if (!fn) return win32::LazyFailureStatus(fn.error());
  return (*fn)(process, infoClass, info, length, returnLength);
}

// A null module means the program's own file. A buffer that is too small gets a cut-off path and
// the return value equals size, so that result must not be taken as a full path.
uint32_t GetModuleFileNameW(HMODULE module, char16_t* buf, uint32_t size) {
  return ::GetModuleFileNameW(static_cast<::HMODULE>(module), W(buf), size);
}

// The size comes first here, while GetSystemDirectoryW below takes the buffer first. If the buffer
// is too small, both return the size needed, terminator included.
uint32_t GetTempPathW(uint32_t size, char16_t* buf) { return ::GetTempPathW(size, W(buf)); }

// The system calls the handler on a separate thread, so what it shares with the program needs
// synchronising.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  return ::SetConsoleCtrlHandler(reinterpret_cast<::PHANDLER_ROUTINE>(handler), add);
}

// The caller must set dwOSVersionInfoSize before the call.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info) {
  using PFN = NTSTATUS(WINAPI*)(RTL_OSVERSIONINFOW*);
  static LazyProc proc(u"ntdll.dll", "RtlGetVersion");
  auto fn = proc.Get<PFN>();
  if (!fn) return win32::LazyFailureStatus(fn.error());
  return (*fn)(info);
}

// A size of 0 leaves the buffer size to the system. The attributes decide whether both ends can be
// inherited.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* attributes, uint32_t size) {
  return ::CreatePipe(readEnd, writeEnd, reinterpret_cast<::SECURITY_ATTRIBUTES*>(attributes), size);
}

uint32_t GetSystemDirectoryW(char16_t* buf, uint32_t size) { return ::GetSystemDirectoryW(W(buf), size); }

}  // namespace velkor::winapi
