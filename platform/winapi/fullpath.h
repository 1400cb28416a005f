// GetFullPathNameW of kernel32: the absolute form of a path, from the process's
// current folder, without looking at the disk.
#pragma once

#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"

namespace velkor::winapi {

// The length without the terminator when it fits in size units; else the size
// needed with it; 0 on failure (GetLastError). filePart, when given, receives
// the last name inside buf (null for a path ending in a separator).
uint32_t GetFullPathNameW(PCWSTR name, uint32_t size, PWSTR buf, PWSTR* filePart);

}  // namespace velkor::winapi
