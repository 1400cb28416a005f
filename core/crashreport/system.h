// The system pieces the crash reporter stands on, behind one small interface so
// that each system's form sits beside the others: the report folder's files, the
// crash file with the fatal-crash hook, and the current thread's stack. The
// POSIX form is system_posix.cpp with fatal_posix.cpp (the hook, fatal.h), the
// Windows form system_windows.cpp with fatal_windows.cpp; paths are UTF-8 in the
// system's own form (the program resolves its folder through the platform
// first). Not part of the reporter's interface. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/clock.h"

namespace velkor::crashreport::sys {

// The folder and its missing parents, each made private to the user.
base::Error MakeDir(const std::string& dir);
// Written whole under path + ".tmp" (owner only) and moved over path; the
// ".tmp" file is removed when writing or moving fails.
base::Error WriteFile(const std::string& path, std::string_view data);
// At most max bytes of the file; none when it cannot be opened or read.
std::optional<std::string> ReadFile(const std::string& path, size_t max);
// Deletes a file; failures are ignored.
void Remove(const std::string& path);

// What the crash file holds: at most the bytes asked for, its modification time
// (now when unknown), and a read failure (what was read before it is kept).
struct CrashFile {
  std::string text;
  base::Time modified;
  base::Error err;
};
// Nothing when the file does not exist.
CrashFile ReadCrash(const std::string& path, size_t max);
// Empties the crash file: truncated, or else removed; a missing file is empty.
base::Error EmptyCrash(const std::string& path);
// Creates or truncates the crash file (owner only) and hands it to the fatal-
// crash hook as the destination of the crash text, installing the hook on first use.
base::Error ArmCrash(const std::string& path);

}  // namespace velkor::crashreport::sys

namespace velkor::crashreport {

// The current thread's stack in the crash text's grammar (report.h parses it):
// a header "thread <id> [running]:" and one function line and location line per
// frame. In the reporter's own namespace, so that its frame is known as the
// capture's and left out of reports.
std::string StackText();

}  // namespace velkor::crashreport
