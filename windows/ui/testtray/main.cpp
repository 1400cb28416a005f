// velkor-test-tray: a process of its own with the tray icon, for tests of what
// the next process does about an icon left behind. It maps the drives of the
// substitute's home, starts the tray with the status "idle", writes the marker
// file given, prints "ready" and sleeps until killed.
//   velkor-test-tray <marker path>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/winsim/session.h"
#include "windows/ui/trayhost.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (auto err = velkor::winsim::StartFromEnvironment()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  auto tray = velkor::ui::StartTray({}, nullptr);
  if (!tray) {
    std::fprintf(stderr, "%s\n", tray.error().Message().c_str());
    return 1;
  }
  (*tray)->Set(velkor::ui::ShellStatus{.SignedIn = true, .Login = "ivan", .State = "idle"});
  if (auto err = (*tray)->Remember(argv[1])) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
