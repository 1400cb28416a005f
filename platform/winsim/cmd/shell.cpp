// velkor-winsim-shell: what the simulated desktop shows, and the user's hand on
// it, for a person running the program by hand (and for tests of several
// processes). It works on the substitute's home named by VELKOR_WINSIM_HOME.
//   velkor-winsim-shell tray                 the notification icons: window, id, process, tooltip, picture
//   velkor-winsim-shell menu                 the pop-up menu last shown
//   velkor-winsim-shell toasts               the toasts in the notification centre
//   velkor-winsim-shell click [HWND]         a left click on the icon (the first icon 100 by default)
//   velkor-winsim-shell choose TITLE [HWND]  a right click on the icon and the entry TITLE chosen
//   velkor-winsim-shell restart-taskbar      Explorer starting again: icons gone, "TaskbarCreated" heard
//   velkor-winsim-shell taskbar up|down      the taskbar there or not
//   velkor-winsim-shell refuse on|off        the notification area refusing icons
//   velkor-winsim-shell read PATH            a program (Notepad) reading a file, placeholders hydrated first
//   velkor-winsim-shell state PATH           what Explorer's status column shows of a file or folder
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/winapi/kernel.h"
#include "platform/winsim/actors.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/inspect.h"
#include "platform/winsim/session.h"
#include "platform/winsim/toasts.h"

using namespace velkor::winsim;

namespace {

int usage() {
  std::fputs(
      "usage: velkor-winsim-shell tray | menu | toasts | click [HWND] | choose TITLE [HWND] |\n"
      "       restart-taskbar | taskbar up|down | refuse on|off | read PATH | state PATH\n",
      stderr);
  return 2;
}

// The window given in hexadecimal or decimal, else the first icon 100's.
bool target(int argc, char** argv, int at, uint64_t& hwnd) {
  if (argc > at) {
    hwnd = std::strtoull(argv[at], nullptr, 0);
    return hwnd != 0;
  }
  for (auto& i : TrayIcons()) {
    if (i.id == 100) {
      hwnd = i.hwnd;
      return true;
    }
  }
  std::fputs("no icon 100 in the notification area\n", stderr);
  return false;
}

// Another program of the user opening a file on a mapped drive: a placeholder's
// content comes through the process that has its sync root connected.
int readFile(const char* path) {
  if (auto err = StartFromEnvironment()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  SimProcess notepad(4242, "C:\\Windows\\System32\\notepad.exe");
  auto h = notepad.Open(path, velkor::winapi::GENERIC_READ, velkor::winapi::FILE_SHARE_READ);
  if (!h) {
    std::fprintf(stderr, "%s: %s\n", path, h.error().Message().c_str());
    return 1;
  }
  int64_t at = 0;
  for (;;) {
    auto part = notepad.Read(*h, at, 1 << 20);
    if (!part) {
      std::fprintf(stderr, "%s: %s\n", path, part.error().Message().c_str());
      notepad.Close(*h);
      return 1;
    }
    if (part->empty()) break;
    std::fwrite(part->data(), 1, part->size(), stdout);
    at += static_cast<int64_t>(part->size());
  }
  notepad.Close(*h);
  return 0;
}

// The file's cloud state in a person's words: a placeholder or a plain file, in
// sync or not, how much of its content is on this computer, and its pin.
int showState(const char* path) {
  if (auto err = StartFromEnvironment()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  auto v = PlaceholderOf(path);
  if (!v) {
    std::fprintf(stderr, "%s: %s\n", path, v.error().Message().c_str());
    return 1;
  }
  if (!v->placeholder) {
    std::printf("обычный файл, %lld Б\n", static_cast<long long>(v->size));
    return 0;
  }
  if (v->attributes & 0x10) {
    std::printf("папка-заглушка %s, %s\n", v->identity.c_str(), v->inSync ? "синхронизирована" : "не синхронизирована");
    return 0;
  }
  int64_t here = 0;
  for (auto& r : v->ranges) here += r.second - r.first;
  if (here > v->size) here = v->size;
  const char* pin = v->pin == 1 ? ", всегда на этом устройстве" : v->pin == 2 ? ", освободить место" : "";
  std::printf("заглушка %s, %s, на компьютере %lld из %lld Б%s\n", v->identity.c_str(),
              v->inSync ? "синхронизирована" : "не синхронизирована", static_cast<long long>(here),
              static_cast<long long>(v->size), pin);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "tray") {
    std::printf("taskbar: %s\n", TaskbarIsUp() ? "up" : "down");
    for (auto& i : TrayIcons()) {
      std::printf("icon %#llx/%u pid %u picture %s tooltip \"%s\"\n", static_cast<unsigned long long>(i.hwnd), i.id,
                  i.pid, i.picture.empty() ? "-" : i.picture.c_str(), i.tip.c_str());
    }
    return 0;
  }
  if (cmd == "menu") {
    if (auto m = LastShownMenu()) std::printf("at %d,%d%s\n", m->x, m->y, m->ownerInFront ? "" : " (owner not in front)");
    for (auto& e : LastMenu()) {
      if (e.separator) std::puts("----");
      else std::printf("%s%s%s%s\n", e.title.c_str(), e.accel.empty() ? "" : "\t", e.accel.c_str(), e.enabled ? "" : " (disabled)");
    }
    return 0;
  }
  if (cmd == "toasts") {
    for (auto& t : ShownToasts()) {
      std::printf("toast from %s (%s), pid %u:", t.app.c_str(), t.displayName.empty() ? "not registered" : t.displayName.c_str(),
                  t.pid);
      for (auto& line : t.texts) std::printf(" \"%s\"", line.c_str());
      std::puts("");
    }
    return 0;
  }
  if (cmd == "click") {
    uint64_t hwnd = 0;
    if (!target(argc, argv, 2, hwnd)) return 1;
    ClickTrayIcon(hwnd, 100);
    return WaitClicksTaken() ? 0 : 1;
  }
  if (cmd == "choose" && argc >= 3) {
    uint64_t hwnd = 0;
    if (!target(argc, argv, 3, hwnd)) return 1;
    ChooseTrayMenu(hwnd, 100, argv[2]);
    return WaitClicksTaken() ? 0 : 1;
  }
  if (cmd == "restart-taskbar") {
    RestartTaskbar();
    return 0;
  }
  if (cmd == "taskbar" && argc == 3) {
    SetTaskbar(std::string(argv[2]) == "up");
    return 0;
  }
  if (cmd == "read" && argc == 3) return readFile(argv[2]);
  if (cmd == "state" && argc == 3) return showState(argv[2]);
  if (cmd == "refuse" && argc == 3) {
    RefuseIcons(std::string(argv[2]) == "on");
    return 0;
  }
  return usage();
}
