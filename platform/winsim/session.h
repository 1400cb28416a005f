// The simulated logon session of a real process: the substitute's home that
// the program's processes share, the private folder of their named objects,
// the drives a process of the program finds from its environment, and the
// records of what it showed the user (message boxes, foreground hand-overs)
// for tests to read. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/winsim/home.h"

namespace velkor::winsim {

// The substitute's home (home.h) is shared with the children a process starts
// through VELKOR_WINSIM_HOME.

// The logon session's folder of named objects (`Local\…`):
// Home()/sessions/<$VELKOR_WINSIM_SESSION or "1">, created 0700 on demand.
// Refused (an Errno of 5) when it is a link, not owned by this user, or open to
// anyone else: nobody but the user may hold or signal the program's objects.
base::Result<std::string> SessionFolder();

// What a program's main calls first: maps every folder Home()/drives/<letter>
// to that drive. Nothing to map is no error.
base::Error StartFromEnvironment();

// What the program's main calls first, instead: what Windows does for a
// program it starts. Its environment is read in UTF-16 (the C runtime keeps the
// ANSI form, so a Cyrillic value read with getenv is wrong), and its manifest's
// declarations hold (long-path awareness, with the system's consent: see
// DeclareLongPathAware); then StartFromEnvironment. A manifest that is not
// well-formed is an error.
base::Error StartProgram(std::string_view manifest);
// Whether the manifest declares long-path awareness; an error when it is not well-formed.
base::Result<bool> ManifestLongPathAware(std::string_view manifest);

// A message box shown by any process of the session (Home()/shell/message-boxes).
struct ShownBox {
  uint32_t pid = 0;
  uint32_t type = 0;
  std::string caption;
  std::string text;
};
std::vector<ShownBox> MessageBoxes();

// Process ids to which any process granted the foreground (ASFW_ANY is 0xFFFFFFFF).
std::vector<uint32_t> ForegroundGrants();

// A process started by any process of the session (Home()/shell/processes).
struct StartedProcess {
  uint32_t parent = 0;
  uint32_t pid = 0;
  uint32_t flags = 0;       // CreateProcessW's creation flags
  bool hidden = false;      // its window starts hidden
  std::string commandLine;  // as given
};
std::vector<StartedProcess> StartedProcesses();

}  // namespace velkor::winsim
