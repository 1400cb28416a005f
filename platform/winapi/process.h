// Processes: starting the program's own child processes, waiting for them and
// reading their exit codes, ending them; the running program's file; console
// control events; the operating-system version. Calls report failure through
// GetLastError (errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// ---- Creation flags ----
inline constexpr uint32_t CREATE_NEW_CONSOLE = 0x10;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x200;
inline constexpr uint32_t CREATE_UNICODE_ENVIRONMENT = 0x400;
inline constexpr uint32_t CREATE_BREAKAWAY_FROM_JOB = 0x1000000;
inline constexpr uint32_t CREATE_NO_WINDOW = 0x8000000;
inline constexpr uint32_t DETACHED_PROCESS = 0x8;

inline constexpr uint32_t STARTF_USESHOWWINDOW = 0x1;
inline constexpr uint16_t SW_HIDE = 0;

inline constexpr uint32_t STILL_ACTIVE = 259;

struct STARTUPINFOW {
  uint32_t cb;
  PWSTR lpReserved;
  PWSTR lpDesktop;
  PWSTR lpTitle;
  uint32_t dwX;
  uint32_t dwY;
  uint32_t dwXSize;
  uint32_t dwYSize;
  uint32_t dwXCountChars;
  uint32_t dwYCountChars;
  uint32_t dwFillAttribute;
  uint32_t dwFlags;
  uint16_t wShowWindow;
  uint16_t cbReserved2;
  uint8_t* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);
static_assert(offsetof(STARTUPINFOW, dwFlags) == 60);
static_assert(offsetof(STARTUPINFOW, hStdInput) == 80);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  uint32_t dwProcessId;
  uint32_t dwThreadId;
};
static_assert(sizeof(PROCESS_INFORMATION) == 24);

// commandLine is modifiable as on Windows; application may be null (the first
// word of the command line names the program).
BOOL CreateProcessW(PCWSTR application, PWSTR commandLine, void* processSecurity, void* threadSecurity,
                    BOOL inheritHandles, uint32_t flags, void* environment, PCWSTR currentDirectory,
                    STARTUPINFOW* startup, PROCESS_INFORMATION* info);
// STILL_ACTIVE while the process runs.
BOOL GetExitCodeProcess(HANDLE process, uint32_t* code);
BOOL TerminateProcess(HANDLE process, uint32_t exitCode);
uint32_t GetProcessId(HANDLE process);

// ---- Other processes by id ----
inline constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
// A handle to a running process (access: SYNCHRONIZE and/or
// PROCESS_QUERY_LIMITED_INFORMATION); null with ERROR_INVALID_PARAMETER when no
// such process runs. Its exit code is known only for the caller's own children.
HANDLE OpenProcess(uint32_t access, BOOL inheritHandle, uint32_t processId);
// The process's program file, a Win32 path (flags 0). size: in the buffer's
// size, out the length without the terminator.
BOOL QueryFullProcessImageNameW(HANDLE process, uint32_t flags, char16_t* buf, uint32_t* size);

// ---- The parent of a process (ntdll) ----
inline constexpr uint32_t ProcessBasicInformation = 0;
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  void* PebBaseAddress;
  uintptr_t AffinityMask;
  int32_t BasePriority;
  uintptr_t UniqueProcessId;
  uintptr_t InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);
NTSTATUS NtQueryInformationProcess(HANDLE process, uint32_t infoClass, void* info, uint32_t length,
                                   uint32_t* returnLength);

// The running program's file (module null). Returns the length without the
// terminator; size when the buffer is too small (ERROR_INSUFFICIENT_BUFFER).
uint32_t GetModuleFileNameW(HMODULE module, char16_t* buf, uint32_t size);

// The temporary folder with a final "\": TMP, TEMP, USERPROFILE or the
// Windows folder, the first that is set. The length, or the size needed.
uint32_t GetTempPathW(uint32_t size, char16_t* buf);

// ---- Console control ----
inline constexpr uint32_t CTRL_C_EVENT = 0;
inline constexpr uint32_t CTRL_BREAK_EVENT = 1;
inline constexpr uint32_t CTRL_CLOSE_EVENT = 2;
inline constexpr uint32_t CTRL_LOGOFF_EVENT = 5;
inline constexpr uint32_t CTRL_SHUTDOWN_EVENT = 6;
// Called on a thread of the system; TRUE when handled.
using PHANDLER_ROUTINE = BOOL (*)(uint32_t ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// ---- Operating-system version (ntdll) ----
struct RTL_OSVERSIONINFOW {
  uint32_t dwOSVersionInfoSize;
  uint32_t dwMajorVersion;
  uint32_t dwMinorVersion;
  uint32_t dwBuildNumber;
  uint32_t dwPlatformId;
  char16_t szCSDVersion[128];
};
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* info);

}  // namespace velkor::winapi

// ---- Standard handles of a child and anonymous pipes ----
namespace velkor::winapi {

inline constexpr uint32_t STARTF_USESTDHANDLES = 0x100;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;

struct SECURITY_ATTRIBUTES {
  uint32_t nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// A one-way pipe: read from the first handle what is written to the second.
// ReadFile of the read end gives ERROR_BROKEN_PIPE once every write end is closed.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, SECURITY_ATTRIBUTES* attributes, uint32_t size);

// The system folder (C:\Windows\System32): the length without the terminator,
// or the size needed when the buffer is too small; 0 on failure.
uint32_t GetSystemDirectoryW(char16_t* buf, uint32_t size);

}  // namespace velkor::winapi
