// The substitute's side of the environment (environment.cpp).
#pragma once

#include <string>
#include <vector>

namespace velkor::winsim {

// Takes the process's starting environment into the table the program reads
// through GetEnvironmentVariableW and leaves the C runtime its ANSI form, as
// Windows does. Once per process, before the program starts threads.
void TakeEnvironment();

// "name=value" of every variable a child started without an environment
// block inherits: the starting ones as changed through SetEnvironmentVariableW.
std::vector<std::string> ChildEnvironment();

}  // namespace velkor::winsim
