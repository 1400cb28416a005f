/*
 * Dresses top-level windows through the window manager and the user32 calls: frame theme, cloaked
 * showing, foreground or flash, placement by DPI, and icons. Cloaking has two parts: a thread hook
 * cloaks windows as they are shown, and showRepainted paints a window while cloaked and then
 * uncloaks it. front and present both end by comparing foregroundRoot with the window and flash it
 * when they differ. State kept between calls is the remembered SetDPIAware result; hooks and icons
 * are handed to the caller to release.
 */
#include "windows/ui/dress.h"

#include <mutex>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/registry.h"
#include "platform/winapi/user.h"
#include "windows/ui/assets.h"
#include "windows/ui/place.h"

namespace velkor::ui {

using namespace winapi;

namespace {

// Looked up at run time, so each use first tests whether the function was found.
VELKOR_LAZY_PROC_DEFINE(u"user32.dll", BOOL, SetProcessDpiAwarenessContext, (DPI_AWARENESS_CONTEXT))
VELKOR_LAZY_PROC_DEFINE(u"shcore.dll", HRESULT, GetDpiForMonitor, (void*, uint32_t, uint32_t*, uint32_t*))

void attribute(HWND w, uint32_t attr, uint32_t value) { DwmSetWindowAttribute(w, attr, &value, sizeof value); }

// A WH_CALLWNDPROC hook runs before the window procedure gets the message, so the cloak is on
// before the window can appear. A nonzero wParam in WM_SHOWWINDOW means showing; hiding is
// ignored.
LRESULT cloakProc(int32_t code, WPARAM w, LPARAM l) {
  if (code >= 0) {
    auto* c = reinterpret_cast<const CWPSTRUCT*>(l);
    if (c && c->message == WM_SHOWWINDOW && c->wParam) {
      auto style = static_cast<uint32_t>(GetWindowLongPtrW(c->hwnd, GWL_STYLE));
      if (!(style & WS_CHILD)) attribute(c->hwnd, DWMWA_CLOAK, TRUE);
    }
  }
  // Passed on in every case, so other hooks in the chain still see the message.
  return CallNextHookEx(nullptr, code, w, l);
}

HWND foregroundRoot() {
  HWND f = GetForegroundWindow();
  return f ? GetAncestor(f, GA_ROOT) : nullptr;
}

// FLASHW_TIMERNOFG keeps the caption and taskbar button flashing until the window comes to the
// foreground.
void flash(HWND w) {
  FLASHWINFO f{};
  f.cbSize = sizeof f;
  f.hwnd = w;
  f.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  FlashWindowEx(&f);
}

}  // namespace

base::Error SetDPIAware() {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [] {
    auto set = SetProcessDpiAwarenessContext();
    if (!set) {
      result = base::Errorf("SetProcessDpiAwarenessContext: {}", set.error());
      return;
    }
    if (!(*set)(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
      uint32_t code = GetLastError();
      // Access denied means the awareness was set before, by the manifest or an earlier call, so
      // result stays empty.
      if (code != ERROR_ACCESS_DENIED) result = base::Errorf("SetProcessDpiAwarenessContext: {}", ErrnoError(code));
    }
  });
  return result;
}

bool darkTheme() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_READ, &k) != 0) {
    return false;
  }
  // Starts as 1, light; a missing value, another type or another size also reads as light.
  uint32_t type = 0, value = 1, size = sizeof value;
  bool ok = RegQueryValueExW(k, u"AppsUseLightTheme", nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) == 0 &&
            type == REG_DWORD && size == sizeof value;
  RegCloseKey(k);
  return ok && value == 0;
}

void dress(HWND window, bool dark) {
  CaptionColors c = dark ? kDarkCaption : kLightCaption;
  attribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, dark ? 1 : 0);
  attribute(window, DWMWA_CAPTION_COLOR, c.caption);
  attribute(window, DWMWA_TEXT_COLOR, c.text);
}

// The undo removes only the hook: windows cloaked meanwhile stay cloaked until DWMWA_CLOAK is
// cleared, as showRepainted does last.
std::function<void()> cloakedWhileMade() {
  HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, &cloakProc, nullptr, GetCurrentThreadId());
  return [hook] {
    if (hook) UnhookWindowsHookEx(hook);
  };
}

void showRepainted(HWND window, const std::function<void()>& show) {
  attribute(window, DWMWA_CLOAK, TRUE);
  show();
  // RDW_UPDATENOW paints before the call returns, and DwmFlush then waits for the compositor;
  // uncloaking earlier could show an unpainted frame.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
  DwmFlush();
  attribute(window, DWMWA_CLOAK, FALSE);
}

void front(HWND window) {
  AllowSetForegroundWindow(ASFW_ANY);
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  if (SetForegroundWindow(window) && foregroundRoot() == window) return;
  HWND f = GetForegroundWindow();
  uint32_t me = GetCurrentThreadId();
  uint32_t other = f ? GetWindowThreadProcessId(f, nullptr) : 0;
  // Sharing input state with the foreground window's thread lets a second attempt succeed where
  // the first was refused. The attachment must be undone, or the two threads' input stays tied
  // together.
  if (f && other != 0 && other != me && AttachThreadInput(me, other, TRUE)) {
    BringWindowToTop(window);
    SetForegroundWindow(window);
    AttachThreadInput(me, other, FALSE);
  }
  if (foregroundRoot() != window) flash(window);
}

void present(HWND window) {
  ShowWindow(window, SW_SHOWNOACTIVATE);
  if (foregroundRoot() != window) flash(window);
}

void place(HWND window, int32_t width, int32_t height) {
  HMONITOR m = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
  if (!m) return;
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(m, &info)) return;
  // 96 dpi, or 100 %, stands when the monitor's DPI can't be read.
  int32_t dpi = 96;
  if (auto get = GetDpiForMonitor()) {
    uint32_t x = 0, y = 0;
    if ((*get)(m, MDT_EFFECTIVE_DPI, &x, &y) >= 0 && x != 0) dpi = static_cast<int32_t>(x);
  }
  Rect work{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
  Rect r = fitWindow(width, height, dpi, work);
  SetWindowPos(window, nullptr, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top, SWP_NOZORDER | SWP_NOACTIVATE);
}

std::vector<HICON> setIcons(HWND window) {
  std::vector<HICON> made;
  for (auto [kind, metric] : {std::pair<uint32_t, int32_t>{ICON_SMALL, SM_CXSMICON}, {ICON_BIG, SM_CXICON}}) {
    // Picks one picture out of the icon file, because CreateIconFromResourceEx takes a single
    // image. A size that fails is skipped, so the result can hold fewer than two icons.
    IconImage img = iconEntry(WindowIcon(), GetSystemMetrics(metric));
    if (!img.found) continue;
    HICON h = CreateIconFromResourceEx(reinterpret_cast<const uint8_t*>(img.bytes.data()),
                                       static_cast<uint32_t>(img.bytes.size()), TRUE, 0x30000, img.width, img.width, 0);
    if (!h) continue;
    SendMessageW(window, WM_SETICON, kind, reinterpret_cast<LPARAM>(h));
    made.push_back(h);
  }
  return made;
}

void destroyIcons(const std::vector<HICON>& icons) {
  for (HICON h : icons) DestroyIcon(h);
}

HINSTANCE programModule() {
  HMODULE m = nullptr;
  return GetModuleHandleExW(0, nullptr, &m) ? m : nullptr;
}

}  // namespace velkor::ui
