// Win32 error codes, HRESULTs and NTSTATUS values the program tests or the
// substitute returns, with the helpers that move between the three forms.
// Kernel calls give Win32 codes (through GetLastError); Cloud Files, COM and the
// Windows Runtime give HRESULTs; NTSTATUS values go into CfExecute.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

// Win32 codes.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_USER_MAPPED_FILE = 1224;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;  // no Win32 equivalent of a status
inline constexpr uint32_t ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING = 362;
inline constexpr uint32_t ERROR_NOT_A_CLOUD_FILE = 376;
inline constexpr uint32_t ERROR_CLOUD_FILE_NOT_IN_SYNC = 377;
inline constexpr uint32_t ERROR_CLOUD_FILE_ALREADY_CONNECTED = 378;
inline constexpr uint32_t ERROR_CLOUD_FILE_INVALID_REQUEST = 380;
inline constexpr uint32_t ERROR_CLOUD_FILE_VALIDATION_FAILED = 383;
inline constexpr uint32_t ERROR_CLOUD_FILE_NETWORK_UNAVAILABLE = 388;
inline constexpr uint32_t ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = 390;
inline constexpr uint32_t ERROR_CLOUD_FILE_IN_USE = 391;
inline constexpr uint32_t ERROR_CLOUD_FILE_PINNED = 392;
inline constexpr uint32_t ERROR_CLOUD_FILE_ACCESS_DENIED = 395;
inline constexpr uint32_t ERROR_CLOUD_FILE_REQUEST_CANCELED = 398;
// The code the pin manager counts as a fetch that ran out of time (0x80070190).
inline constexpr uint32_t ERROR_CLOUD_FILE_FETCH_TIMEOUT = 400;
inline constexpr uint32_t ERROR_JOURNAL_NOT_ACTIVE = 1179;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);

inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) {
  return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// NTSTATUS values.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_PROVIDER_NOT_RUNNING = static_cast<NTSTATUS>(0xC000CF01);
inline constexpr NTSTATUS STATUS_NOT_A_CLOUD_FILE = static_cast<NTSTATUS>(0xC000CF07);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_NOT_IN_SYNC = static_cast<NTSTATUS>(0xC000CF08);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_VALIDATION_FAILED = static_cast<NTSTATUS>(0xC000CF0E);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_NETWORK_UNAVAILABLE = static_cast<NTSTATUS>(0xC000CF11);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_PINNED = static_cast<NTSTATUS>(0xC000CF15);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_ACCESS_DENIED = static_cast<NTSTATUS>(0xC000CF18);
inline constexpr NTSTATUS STATUS_CLOUD_FILE_REQUEST_CANCELED = static_cast<NTSTATUS>(0xC000CF1B);

// The one thread-local "last error" of the kernel calls.
uint32_t GetLastError();
void SetLastError(uint32_t code);

// FormatMessageW: the system's text for a Win32 code.
inline constexpr uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr uint32_t LANG_ENGLISH_US = 0x409;  // MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)
// Writes the text and a terminating zero into buf; returns its length in units
// (0 when there is no text for the code or the buffer is too small).
uint32_t FormatMessageW(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char16_t* buf, uint32_t size, void* args);

}  // namespace velkor::winapi
