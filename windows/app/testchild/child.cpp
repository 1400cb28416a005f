// velkor-test-child: a small program the app tests start as a real child
// process through the substitute. Modes:
//   hold-mutex <name> <ready file>   takes the mutex, writes the ready file, sleeps until killed
//   set-event <name>                 signals the event; exit 2 when it does not exist
//   wait-event <name> <ms> <ready>   creates the event, writes the ready file, waits: exit 0 signalled, 1 not
//   log <log path> <lines> <tag>     appends numbered lines to a role log
//   plan <file>                      one engine run scripted by the next line of <file>:
//       exit <code> | sleep <ms> <code> | stop <stop file> <code> | hang
//     each run appends its arguments to <file>.runs first.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/objects.h"
#include "platform/winsim/session.h"
#include "windows/app/logfile.h"

using namespace velkor::winapi;

namespace {

void touch(const std::string& path) { std::ofstream(path) << "ready\n"; }

void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int plan(int argc, char** argv) {
  std::string file = argv[2];
  std::vector<std::string> lines;
  {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  size_t run = 0;
  {
    std::ifstream in(file + ".runs");
    for (std::string l; std::getline(in, l);) ++run;
  }
  {
    std::string args;
    for (int i = 3; i < argc; ++i) args += std::string(i > 3 ? " " : "") + argv[i];
    std::ofstream(file + ".runs", std::ios::app) << "run " << args << "\n";
  }
  std::istringstream l(run < lines.size() ? lines[run] : "exit 0");
  std::string op;
  l >> op;
  if (op == "exit") {
    int code = 0;
    l >> code;
    return code;
  }
  if (op == "sleep") {
    int ms = 0, code = 0;
    l >> ms >> code;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return code;
  }
  if (op == "stop") {
    std::string stop;
    int code = 0;
    l >> stop >> code;
    while (access(stop.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return code;
  }
  if (op == "hang") sleepForever();
  return 99;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-mutex" && argc == 4) {
    auto name = velkor::base::ToUTF16(argv[2]);
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!h) return 3;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 4;
    touch(argv[3]);
    sleepForever();
  }
  if (mode == "set-event" && argc == 3) {
    auto name = velkor::base::ToUTF16(argv[2]);
    HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!h) return 2;
    bool ok = SetEvent(h);
    CloseHandle(h);
    return ok ? 0 : 3;
  }
  if (mode == "wait-event" && argc == 5) {
    auto name = velkor::base::ToUTF16(argv[2]);
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (!h) return 3;
    touch(argv[4]);
    uint32_t r = WaitForSingleObject(h, static_cast<uint32_t>(std::stoul(argv[3])));
    CloseHandle(h);
    return r == WAIT_OBJECT_0 ? 0 : 1;
  }
  if (mode == "log" && argc == 5) {
    if (velkor::winsim::StartFromEnvironment()) return 3;
    auto log = velkor::app::OpenLog(argv[2], 0);
    if (!log) return 4;
    int n = std::stoi(argv[3]);
    for (int i = 0; i < n; ++i) (*log)->Line(std::string(argv[4]) + " " + std::to_string(i));
    return 0;
  }
  if (mode == "plan" && argc >= 3) return plan(argc, argv);
  std::fprintf(stderr, "usage: velkor-test-child hold-mutex|set-event|wait-event|plan …\n");
  return 64;
}
