// The desktop of the simulated machine: windows of the program with their
// classes, procedures and message queues (per thread, in this process), and the
// taskbar with its notification area, which every process sharing the home sees
// (Home()/shell/desktop.json, changed under a file lock): the icons the
// program's processes added (an icon of a killed process stays, as on Windows),
// the pop-up menu last shown, and the user's clicks waiting for their process.
// Tests and the control program read and drive it here: show or hide the
// taskbar, restart it (its icons go and every top-level window hears
// "TaskbarCreated"), make the notification area refuse icons, click an icon or
// choose a menu item. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::winsim {

struct TrayIcon {
  uint64_t hwnd = 0;
  uint32_t id = 0;
  uint32_t pid = 0;            // the process that added it
  uint32_t callback = 0;       // its callback message
  std::string tip;             // the tooltip as the area shows it
  std::string picture;         // the picture's fingerprint (see PictureOf); empty without one
  int pictureWidth = 0;
};

// A menu entry as Windows shows it: "&&" as one "&", a single "&" not shown
// but underlining the character after it (mnemonic), and the text after a tab
// in a column of its own on the right (accel).
struct MenuEntry {
  std::string title;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  std::string accel;     // the right-hand column; empty without a tab
  std::string mnemonic;  // the underlined character; empty without one
};

// The last pop-up menu: where it opened (screen pixels, the point its flags
// align to), its flags, whether its owner window held the foreground when it
// opened (without, a click elsewhere does not close it), and whether a message
// reached the owner after it closed (WM_NULL, so a second right click opens it
// again at once).
struct ShownMenu {
  int32_t x = 0, y = 0;
  uint32_t flags = 0;
  bool ownerInFront = false;
  bool dismissed = false;
  std::vector<MenuEntry> entries;
};

// ---- The taskbar ----
void SetTaskbar(bool up);
bool TaskbarIsUp();
// Explorer starting again: the taskbar is up, the area holds no icons, and
// every top-level window of every process hears "TaskbarCreated".
void RestartTaskbar();
// The area refuses NIM_ADD and NIM_MODIFY (Shell_NotifyIconW fails) while set.
void RefuseIcons(bool on);
// The DPI the desktop reports for windows (GetDpiForWindow); 96 by default.
void SetDesktopDpi(uint32_t dpi);
// The user's apps theme: dark or light (the Personalize value in the registry).
void SetDarkTheme(bool dark);
// RegisterClassExW of this class name fails (8, out of memory) while set.
void FailWindowClass(const std::string& cls, bool on);

// ---- What the area shows ----
std::vector<TrayIcon> TrayIcons();
// The menu the last TrackPopupMenu showed, entries in order.
std::vector<MenuEntry> LastMenu();
std::optional<ShownMenu> LastShownMenu();
// The fingerprint of an icon-file image as CreateIconFromResourceEx takes it:
// its width and a hash of its bytes, as TrayIcon.picture holds it.
std::string PictureOf(std::string_view imageBytes, int width);

// ---- The user ----
// Where the mouse pointer is (GetCursorPos); by default over the notification
// area of the default work area, (1800, 1060).
void SetCursorAt(int32_t x, int32_t y);
// A left click on the icon (hwnd, id).
void ClickTrayIcon(uint64_t hwnd, uint32_t id);
// A right click on the icon, and then the menu entry with this title chosen
// (nothing chosen when no enabled entry has it).
void ChooseTrayMenu(uint64_t hwnd, uint32_t id, const std::string& title);
// Waits until the clicks waiting for their processes were taken.
bool WaitClicksTaken(std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- Windows of this process ----
struct WindowInfo {
  uint64_t hwnd = 0;
  std::string cls, title;
  uint32_t thread = 0;
  uint32_t style = 0;
  uint64_t instance = 0;       // the module CreateWindowExW was given
  uint64_t classInstance = 0;  // the module its class was registered with
};
std::vector<WindowInfo> Windows();

// What the window manager holds of a window of this process.
struct WindowState {
  bool visible = false, minimized = false, cloaked = false;
  bool cloakedWhenShown = false;  // cloaked at the moment it was last shown
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::map<uint32_t, uint32_t> attributes;  // DwmSetWindowAttribute values by attribute
  std::string smallIcon, bigIcon;           // pictures given with WM_SETICON (PictureOf)
  int flashes = 0;                          // FlashWindowEx calls
};
std::optional<WindowState> StateOf(uint64_t hwnd);
// The primary monitor's work area (1920 x 1040 at the origin by default).
void SetWorkArea(int32_t left, int32_t top, int32_t right, int32_t bottom);
// A window of another program holds the foreground. lock 0: nothing stops this
// process taking it; 1: SetForegroundWindow works only from a thread attached
// to that window's thread (AttachThreadInput); 2: it never works. A negative
// lock gives the foreground to nobody.
void OtherAppInFront(int lock);
uint64_t ForegroundWindow();

namespace detail {
// Forgets this process's windows, queues, icons and menus (its classes stay, as
// a process keeps them); part of Reset. The shared desktop stays with its home.
void ResetDesktop();
// The two unnamed exports of uxtheme.dll the program asks for by ordinal.
intptr_t UxThemeOrdinal135(intptr_t mode);
void UxThemeOrdinal136();
}  // namespace detail

}  // namespace velkor::winsim
