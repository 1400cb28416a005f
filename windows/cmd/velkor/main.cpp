// Velkor.exe: the one executable of the client, every role chosen by its
// command line.
#include <iostream>

#include "platform/winsim/session.h"
#include "windows/cmd/velkor/build.h"
#include "windows/cmd/velkor/run.h"

int main(int argc, char** argv) {
  // On this machine the Windows platform is the substitute: find its drives first.
  if (auto err = velkor::winsim::StartFromEnvironment()) std::cerr << "winsim: " << err.Message() << "\n";
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = velkor::cmd::EnvironmentFolders();
  auto roles = velkor::cmd::DefaultRoles();
  return velkor::cmd::runArgs(args, velkor::cmd::Built(), folders, roles, {std::cin, std::cout, std::cerr});
}
