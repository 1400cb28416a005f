// The logon task: a Task Scheduler task of the current user, named after the
// program, that starts the program with --at-logon. It is created or replaced
// only when missing or different from what this program file would create: its
// description carries a marker of the program path, the user and the version
// of the task's settings. Every access goes through the system's schtasks.exe,
// whose answers come in the console's code page. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkor::install {

inline constexpr const char* kTaskName = "Velkor";

// Creates or replaces the task (name) for the program unless it is current.
base::Error EnsureAutostartAs(const std::string& name, const std::string& program);
base::Error EnsureAutostart(const std::string& program);
// Removes the task; a task that does not exist counts as removed.
base::Error RemoveAutostartAs(const std::string& name);

// "Velkor autostart v1 " and the hex SHA-256 of program, "--at-logon", SID and
// the settings version, separated by zero bytes.
std::string taskMarker(std::string_view program, std::string_view sid);
// The task definition: UTF-16LE text after the byte-order mark FF FE.
std::string taskXML(std::string_view program, std::string_view sid);
// Text escaped as XML character data.
std::string escape(std::string_view text);
std::string utf16BOM(std::string_view utf8);
// The Description of RegistrationInfo in a task definition as schtasks gives it
// (UTF-16 with a byte-order mark, or text); false when it cannot be read.
std::pair<std::string, bool> taskDescription(std::string_view bytes);
bool taskCurrent(std::string_view bytes, std::string_view program, std::string_view sid);
// The task names of a /Query /FO CSV listing (the first line names the
// columns), without the leading "\".
std::vector<std::string> listedTasks(const std::string& csv);

// What a run of schtasks.exe gave: its standard output as text, and a failure
// that says whether the tool ran (and ended with a failing status) or not.
struct ToolRun {
  std::string out;
  base::Error err;
  bool ran = false;  // the tool started and ended (err then is its failing exit status)
};
ToolRun runSchtasks(const std::vector<std::string>& args);
// Tool output as UTF-8: UTF-16 with a byte-order mark and UTF-8 stay as they
// are; other bytes are read in the console's code page.
std::string oemText(std::string_view bytes);

// The exit status of a tool that ran and failed.
struct ExitStatus {
  uint32_t code = 0;
};

}  // namespace velkor::install
