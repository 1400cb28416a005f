// The substitute's home: the folder of this machine where it keeps what Windows
// holds outside the file system (registry hives, the user's identity), shared
// by every process of the program that uses the same home. Thread-safe.
#pragma once

#include <string>

namespace velkor::winsim {

// The home: set by SetHome, else the environment variable VELKOR_WINSIM_HOME,
// else ".velkor-winsim" in the user's HOME. Created (mode 0700) on first use.
std::string Home();
// Moves the home (tests give each test its own; an empty folder restores the default).
void SetHome(const std::string& hostFolder);

// Whether the home came from VELKOR_WINSIM_HOME: the process is the program
// run on a substitute machine of its own, not a test holding its own world.
bool HomeFromEnvironment();

// A folder below the home, created with mode 0700 when missing; empty on failure.
std::string HomeFolder(const std::string& name);

}  // namespace velkor::winsim
