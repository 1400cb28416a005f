// The POSIX fatal-crash hook (fatal_posix.cpp; system.h is what the reporter
// uses): signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGSYS) and a terminate handler that write the crash text (the
// grammar report.h parses) to the crash file and to standard error, then let
// the process die of its signal. The handlers allocate nothing: the text is
// written with fixed buffers to a descriptor opened in advance, the stack comes
// from the C library's backtrace and dladdr, and names stay mangled until the
// next start parses them. Only the thread that fails first writes.
#pragma once

#include <string>

#include "base/error.h"

namespace velkor::crashreport {

// Makes fd (duplicated; the caller closes its own) the destination of the crash
// text, installing the handlers on first use. A later call replaces the file.
base::Error ArmCrashOutput(int fd);

}  // namespace velkor::crashreport
