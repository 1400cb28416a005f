// The window manager, notification area and shell-scaling calls of the shell:
// hidden windows and their messages, window classes and procedures, the
// notification-area icon, icons made from icon-file images, pop-up menus,
// system metrics and DPI (user32, shell32, shcore). Records are laid out as the
// platform lays them out on 64-bit Windows. Calls report failure through
// GetLastError (errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/winapi/errors.h"
#include "platform/winapi/types.h"
#include "platform/winapi/winrt.h"

namespace velkor::winapi {

using HWND = void*;
using HICON = void*;
using HMENU = void*;
using HINSTANCE = void*;
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

// ---- Messages ----
inline constexpr uint32_t WM_NULL = 0x0;
inline constexpr uint32_t WM_DESTROY = 0x2;
// DefWindowProcW answers WM_CLOSE by destroying the window, and WM_DESTROY arrives while that is
// under way. Neither ends a message loop: the window procedure has to call PostQuitMessage on
// WM_DESTROY for that.
inline constexpr uint32_t WM_CLOSE = 0x10;
inline constexpr uint32_t WM_QUIT = 0x12;
inline constexpr uint32_t WM_SHOWWINDOW = 0x18;
inline constexpr uint32_t WM_SETICON = 0x80;
inline constexpr uint32_t WM_COMMAND = 0x111;
inline constexpr uint32_t WM_LBUTTONUP = 0x202;
inline constexpr uint32_t WM_RBUTTONUP = 0x205;
// Numbers from here to 0x7FFF are private to a window class, so a program's own messages start
// here without clashing with the system's.
inline constexpr uint32_t WM_USER = 0x400;
inline constexpr uint32_t PM_REMOVE = 0x1;

// The negative index picks one of the window's own fields. SetWindowLongPtrW with it replaces the
// procedure and returns the old one, which must be kept: CallWindowProcW needs it to pass on what
// the new procedure does not handle.
inline constexpr int32_t GWLP_WNDPROC = -4;
inline constexpr int32_t GWL_STYLE = -16;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t ICON_SMALL = 0;
inline constexpr uint32_t ICON_BIG = 1;

inline constexpr int32_t SM_CXICON = 11;
inline constexpr int32_t SM_CXSMICON = 49;

struct POINT {
  int32_t x, y;
};

// Four bytes of padding follow message so that wParam starts at offset 16. The sizes then run 8 +
// 8 + 8 + 8 + 4 + 8 + 4, which gives the 48 asserted below.
struct MSG {
  HWND hwnd;
  uint32_t message;
  WPARAM wParam;
  LPARAM lParam;
  uint32_t time;
  POINT pt;
  uint32_t lPrivate;
};
static_assert(sizeof(MSG) == 48);

// cbSize must hold sizeof(WNDCLASSEXW) before the record is passed on, since the system checks it
// and refuses the registration otherwise.
struct WNDCLASSEXW {
  uint32_t cbSize;
  uint32_t style;
  WNDPROC lpfnWndProc;
  int32_t cbClsExtra;
  int32_t cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  void* hCursor;
  void* hbrBackground;
  PCWSTR lpszMenuName;
  PCWSTR lpszClassName;
  HICON hIconSm;
};
static_assert(sizeof(WNDCLASSEXW) == 80);

// ---- The notification area ----
inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 0x1;
inline constexpr uint32_t NIF_ICON = 0x2;
inline constexpr uint32_t NIF_TIP = 0x4;

// uFlags tells the shell which of the fields are filled in. Texts are fixed arrays of char16_t,
// two bytes a unit, because wchar_t is four bytes on Linux; szTip holds 127 units and a
// terminating zero. Padding after uCallbackMessage moves hIcon from 28 to 32, and the handle's 8
// bytes put szTip at 40.
struct NOTIFYICONDATAW {
  uint32_t cbSize;
  HWND hWnd;
  uint32_t uID;
  uint32_t uFlags;
  uint32_t uCallbackMessage;
  HICON hIcon;
  char16_t szTip[128];
  uint32_t dwState;
  uint32_t dwStateMask;
  char16_t szInfo[256];
  uint32_t uVersion;
  char16_t szInfoTitle[64];
  uint32_t dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(offsetof(NOTIFYICONDATAW, hIcon) == 32);
static_assert(offsetof(NOTIFYICONDATAW, szTip) == 40);

// ---- Menus ----
inline constexpr uint32_t MF_STRING = 0x0;
inline constexpr uint32_t MF_GRAYED = 0x1;
inline constexpr uint32_t MF_SEPARATOR = 0x800;
inline constexpr uint32_t TPM_RIGHTBUTTON = 0x2;
inline constexpr uint32_t TPM_NONOTIFY = 0x80;
// Makes TrackPopupMenu return the id of the chosen item instead of a success flag. 0 then means
// that nothing was chosen, so item ids have to start at 1.
inline constexpr uint32_t TPM_RETURNCMD = 0x100;

// ---- DPI ----
using DPI_AWARENESS_CONTEXT = intptr_t;
inline constexpr DPI_AWARENESS_CONTEXT DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;

// Procedures called directly.
ATOM RegisterClassExW(const WNDCLASSEXW* cls);
HWND CreateWindowExW(uint32_t exStyle, PCWSTR className, PCWSTR title, uint32_t style, int32_t x, int32_t y,
                     int32_t width, int32_t height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
intptr_t SetWindowLongPtrW(HWND hwnd, int32_t index, intptr_t value);
intptr_t GetWindowLongPtrW(HWND hwnd, int32_t index);
HWND FindWindowExW(HWND parent, HWND childAfter, PCWSTR className, PCWSTR windowName);
uint32_t GetWindowThreadProcessId(HWND hwnd, uint32_t* processId);
uint32_t RegisterWindowMessageW(PCWSTR name);
// Despite its type the result has three cases: positive for a message, 0 for WM_QUIT and -1 for an
// error. A loop that tests only for non-zero would go on after an error with a record that was not
// filled in.
BOOL GetMessageW(MSG* msg, HWND hwnd, uint32_t min, uint32_t max);
BOOL PeekMessageW(MSG* msg, HWND hwnd, uint32_t min, uint32_t max, uint32_t remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
BOOL PostThreadMessageW(uint32_t threadId, uint32_t msg, WPARAM w, LPARAM l);
void PostQuitMessage(int32_t code);
// Waits until the window's procedure has handled the message, also when the window belongs to
// another thread, whereas PostMessageW only queues it and returns.
LRESULT SendMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l);
BOOL SetForegroundWindow(HWND hwnd);
int32_t GetSystemMetrics(int32_t index);
HICON CreateIconFromResourceEx(const uint8_t* bits, uint32_t size, BOOL icon, uint32_t version, int32_t cx,
                               int32_t cy, uint32_t flags);
BOOL DestroyIcon(HICON icon);
HMENU CreatePopupMenu();
BOOL AppendMenuW(HMENU menu, uint32_t flags, uintptr_t id, PCWSTR text);
BOOL DestroyMenu(HMENU menu);
BOOL GetCursorPos(POINT* point);
// For a menu opened from a notification icon, hwnd has to be made the foreground window first, or
// the menu stays open when the user clicks elsewhere.
BOOL TrackPopupMenu(HMENU menu, uint32_t flags, int32_t x, int32_t y, int32_t reserved, HWND hwnd, const void* rect);
uint32_t GetCurrentThreadId();
BOOL Shell_NotifyIconW(uint32_t message, const NOTIFYICONDATAW* data);

// ---- Showing, the foreground and placement ----
inline constexpr int32_t SW_SHOWNOACTIVATE = 4;
inline constexpr int32_t SW_SHOW = 5;
inline constexpr int32_t SW_RESTORE = 9;
inline constexpr uint32_t GA_ROOT = 2;
inline constexpr uint32_t FLASHW_ALL = 0x3;
inline constexpr uint32_t FLASHW_TIMERNOFG = 0xC;
inline constexpr uint32_t RDW_INVALIDATE = 0x1;
inline constexpr uint32_t RDW_ERASE = 0x4;
inline constexpr uint32_t RDW_ALLCHILDREN = 0x80;
inline constexpr uint32_t RDW_UPDATENOW = 0x100;
inline constexpr uint32_t RDW_FRAME = 0x400;
inline constexpr uint32_t MONITOR_DEFAULTTOPRIMARY = 1;
inline constexpr uint32_t MDT_EFFECTIVE_DPI = 0;
inline constexpr uint32_t SWP_NOZORDER = 0x4;
inline constexpr uint32_t SWP_NOACTIVATE = 0x10;
inline constexpr int32_t WH_CALLWNDPROC = 4;

// right and bottom lie just outside the area, so the width is right - left: 100 to 900 is 800
// pixels.
struct RECT {
  int32_t left, top, right, bottom;
};
struct MONITORINFO {
  uint32_t cbSize;
  RECT rcMonitor;
  RECT rcWork;
  uint32_t dwFlags;
};
static_assert(sizeof(MONITORINFO) == 40);
struct FLASHWINFO {
  uint32_t cbSize;
  HWND hwnd;
  uint32_t dwFlags;
  uint32_t uCount;
  uint32_t dwTimeout;
};
static_assert(sizeof(FLASHWINFO) == 32);
// What a WH_CALLWNDPROC hook receives (lParam points at it).
struct CWPSTRUCT {
  // The fields run in the opposite order to those of MSG, so one record cannot be read as the
  // other. Padding after message brings the size to 32.
  LPARAM lParam;
  WPARAM wParam;
  uint32_t message;
  HWND hwnd;
};
static_assert(sizeof(CWPSTRUCT) == 32);
using HHOOK = void*;
using HMONITOR = void*;
using HOOKPROC = LRESULT (*)(int32_t code, WPARAM w, LPARAM l);

BOOL ShowWindow(HWND hwnd, int32_t cmd);
BOOL IsIconic(HWND hwnd);
HWND GetForegroundWindow();
HWND GetAncestor(HWND hwnd, uint32_t flags);
BOOL AttachThreadInput(uint32_t from, uint32_t to, BOOL attach);
BOOL BringWindowToTop(HWND hwnd);
BOOL FlashWindowEx(const FLASHWINFO* info);
BOOL RedrawWindow(HWND hwnd, const RECT* rect, void* region, uint32_t flags);
HMONITOR MonitorFromWindow(HWND hwnd, uint32_t flags);
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info);
BOOL SetWindowPos(HWND hwnd, HWND after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
HHOOK SetWindowsHookExW(int32_t id, HOOKPROC proc, HINSTANCE module, uint32_t threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
// A hook procedure passes on what it receives through this call, or hooks installed earlier do not
// see the message; a negative code must be passed on without being handled.
LRESULT CallNextHookEx(HHOOK hook, int32_t code, WPARAM w, LPARAM l);

// ---- The desktop window manager (dwmapi) ----
inline constexpr uint32_t DWMWA_CLOAK = 13;
inline constexpr uint32_t DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
// The two colour attributes take a 32-bit value laid out as 0x00BBGGRR, so pure red is 0x000000FF.
// The size given to DwmSetWindowAttribute is that of the value pointed at.
inline constexpr uint32_t DWMWA_CAPTION_COLOR = 35;
inline constexpr uint32_t DWMWA_TEXT_COLOR = 36;
HRESULT DwmSetWindowAttribute(HWND hwnd, uint32_t attribute, const void* value, uint32_t size);
HRESULT DwmFlush();

// Procedures that not every system has, found by name (user32.dll, shcore.dll).
#define VELKOR_DPI_PROCS(X)                                                      \
  X(int32_t, GetSystemMetricsForDpi, (int32_t index, uint32_t dpi))              \
  X(uint32_t, GetDpiForWindow, (HWND hwnd))                                      \
  X(BOOL, SetProcessDpiAwarenessContext, (DPI_AWARENESS_CONTEXT context))
#define VELKOR_SHCORE_PROCS(X) \
  X(HRESULT, GetDpiForMonitor, (void* monitor, uint32_t kind, uint32_t* dpiX, uint32_t* dpiY))

// Applies one macro to each row, so a procedure's result, name and parameters are written once, in
// the lists above; a new procedure needs only a new row.
VELKOR_DPI_PROCS(VELKOR_WINAPI_PROC)
VELKOR_SHCORE_PROCS(VELKOR_WINAPI_PROC)

}  // namespace velkor::winapi
