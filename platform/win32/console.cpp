// The console's code pages, for the program's start.
#include "platform/winapi/console.h"

#include "platform/win32/system.h"

namespace velkor::winapi {

uint32_t GetConsoleOutputCP() { return ::GetConsoleOutputCP(); }
uint32_t GetConsoleCP() { return ::GetConsoleCP(); }
BOOL SetConsoleOutputCP(uint32_t codePage) { return ::SetConsoleOutputCP(codePage); }
BOOL SetConsoleCP(uint32_t codePage) { return ::SetConsoleCP(codePage); }

}  // namespace velkor::winapi
