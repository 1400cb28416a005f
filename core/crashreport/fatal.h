// The fatal-crash hook (system.h is what the reporter uses). It writes the crash
// text (the grammar report.h parses) to the crash file and to standard error,
// then lets the process die of its failure. The handlers allocate nothing: the
// text is written with fixed buffers to a file opened in advance, and names stay
// mangled until the next start parses them. Only the thread that fails first
// writes.
//
// POSIX (fatal_posix.cpp): signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGSYS) and a terminate handler; the stack comes from the C library's
// backtrace and dladdr.
// Windows (fatal_windows.cpp): the unhandled-exception filter ("Exception 0x…"
// with the frames unwound from the failure's own context), the terminate handler
// and the C run time's SIGABRT; a frame is named by its module's export table.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor::crashreport {

// Makes the open crash file (a descriptor on POSIX, a HANDLE on Windows;
// duplicated, the caller closes its own) the destination of the crash text,
// installing the handlers on first use. A later call replaces the file.
#if defined(_WIN32)
base::Error ArmCrashOutput(void* file);
#else
base::Error ArmCrashOutput(int fd);
#endif

}  // namespace velkor::crashreport
