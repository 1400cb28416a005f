// The console's code pages (kernel32): the program's text is UTF-8, and a console
// shows bytes in its output code page.
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"

namespace velkor::winapi {

// 0 when the process has no console.
uint32_t GetConsoleOutputCP();
uint32_t GetConsoleCP();
BOOL SetConsoleOutputCP(uint32_t codePage);
BOOL SetConsoleCP(uint32_t codePage);

}  // namespace velkor::winapi
