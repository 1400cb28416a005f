// Velkor.exe: the one executable of the client, every role chosen by its
// command line.
#include <iostream>

#include "platform/winsim/session.h"
#include "windows/cmd/velkor/build.h"
#include "windows/cmd/velkor/run.h"

int main(int argc, char** argv) {
  // On this machine the Windows platform is the substitute: it starts the
  // program as Windows would (its manifest, its environment) and finds its drives.
  if (auto err = velkor::winsim::StartProgram(velkor::cmd::Manifest())) {
    std::cerr << "winsim: " << err.Message() << "\n";
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto folders = velkor::cmd::EnvironmentFolders();
  auto roles = velkor::cmd::DefaultRoles();
  return velkor::cmd::runArgs(args, velkor::cmd::Built(), folders, roles, {std::cin, std::cout, std::cerr});
}
