// cmd.exe of the substitute: only the one command the uninstaller gives it —
//   /d /c for /l %i in (1,1,N) do @(rmdir /s /q "A" 2>nul & … & (if not exist "A" … exit 0) & ping -n 2 127.0.0.1 >nul)
// — carried out as written: up to N rounds about a second apart, each removing
// the folders and ending once none of them exists. Anything else fails with
// exit code 1.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/winsim/paths.h"
#include "platform/winsim/session.h"

namespace fs = std::filesystem;
using namespace velkor;

int main(int argc, char** argv) {
  if (auto err = winsim::StartFromEnvironment()) std::cerr << "winsim: " << err.Message() << "\n";
  std::vector<std::string> w(argv + 1, argv + argc);
  int rounds = 0;
  std::vector<std::string> folders;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].starts_with("(1,1,") && w[i].ends_with(")")) rounds = std::atoi(w[i].c_str() + 5);
    if (w[i].ends_with("rmdir") && i + 3 < w.size() && w[i + 1] == "/s" && w[i + 2] == "/q") {
      folders.push_back(w[i + 3]);
    }
  }
  if (w.size() < 3 || w[0] != "/d" || w[1] != "/c" || rounds <= 0 || folders.empty()) {
    std::cerr << "cmd.exe (подстановка): команда не понята\n";
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    bool any = false;
    for (auto& f : folders) {
      auto loc = winsim::Resolve(base::ToUTF16(f));
      if (!loc || !loc->exists) continue;
      std::error_code ec;
      fs::remove_all(loc->Host(), ec);
      if (fs::exists(loc->Host())) any = true;
    }
    if (!any) return 0;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}
