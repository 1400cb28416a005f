// Velkor.exe on the substitute platform: it starts the program as Windows would
// (its manifest, its environment) and finds its drives.
#include <iostream>

#include "platform/winsim/session.h"
#include "windows/cmd/velkor/build.h"
#include "windows/cmd/velkor/start.h"

int main(int argc, char** argv) {
  if (auto err = velkor::winsim::StartProgram(velkor::cmd::Manifest())) {
    std::cerr << "winsim: " << err.Message() << "\n";
  }
  return velkor::cmd::Start(std::vector<std::string>(argv + 1, argv + argc), velkor::cmd::Built());
}
