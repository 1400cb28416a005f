// Code-page conversions of kernel32: the console's OEM code page, in which
// command-line tools of the system answer, to and from UTF-16.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_UTF8 = 65001;
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x8;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;

// The console's OEM code page (866 on a Russian system).
uint32_t GetOEMCP();

// Lengths in units; a zero output size asks for the size needed. 0 on failure
// with the last error set.
int32_t MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* in, int32_t inLength, char16_t* out,
                            int32_t outSize);
int32_t WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* in, int32_t inLength, char* out,
                            int32_t outSize, const char* defaultChar, BOOL* usedDefault);

}  // namespace velkor::winapi
