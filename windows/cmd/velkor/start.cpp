/*
 * Passes the arguments and build settings to runArgs with default roles and returns its result as
 * exit code.
 */
#include "windows/cmd/velkor/start.h"

#include <iostream>

#include "windows/cmd/velkor/run.h"

namespace velkor::cmd {

int Start(const std::vector<std::string>& args, const BuildSettings& build) {
  auto folders = EnvironmentFolders();
  auto roles = DefaultRoles();
  return runArgs(args, build, folders, roles, {std::cin, std::cout, std::cerr});
}

}  // namespace velkor::cmd
