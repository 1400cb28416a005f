// The program's start after the system's own entry (main_linux.cpp, main_windows.cpp)
// has turned its command line into UTF-8 arguments: the environment's folders and
// this build's roles, on the process's standard streams. The build's settings come
// from the entry, whose build.h is the one of its program (the journeys build
// programs of other versions from the same entry).
#pragma once

#include <string>
#include <vector>

#include "windows/cmd/velkor/settings.h"

namespace velkor::cmd {

// The arguments after the program name; the exit code.
int Start(const std::vector<std::string>& args, const BuildSettings& build);

}  // namespace velkor::cmd
