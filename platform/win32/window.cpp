/*
 * Forwards our own declarations of the window, message, menu, icon, hook and monitor calls to the
 * system's functions of the same names. Each wrapper converts handles, strings and records to the
 * system's types and hands back the system's result, so return values and out-parameters keep
 * their usual Win32 meaning. Records are passed in place by pointer cast, so their layouts must
 * match the system's byte for byte. Most calls are linked directly; the DPI calls at the end are
 * looked up at run time and report a failed lookup as an ordinary failed call.
 */
#include "platform/winapi/window.h"

#include "platform/win32/lazyprocs.h"

#include "platform/win32/system.h"

#include <dwmapi.h>
#include <shellapi.h>

namespace velkor::winapi {

namespace {
::HWND H(HWND h) { return static_cast<::HWND>(h); }
::HMENU M(HMENU m) { return static_cast<::HMENU>(m); }
// Our procedure types differ from the system's only in spelling: the x64
// calling convention is one, and the argument types have the same sizes.
::WNDPROC P(WNDPROC p) { return reinterpret_cast<::WNDPROC>(p); }
// Two overloads keep constness: the retrieving calls fill the record, while translating and
// dispatching only read it. Nothing is copied, so the system writes straight into the caller's
// MSG.
const ::MSG* Msg(const MSG* m) { return reinterpret_cast<const ::MSG*>(m); }
::MSG* Msg(MSG* m) { return reinterpret_cast<::MSG*>(m); }
}  // namespace

// Returns 0 on failure, for instance when this module has already registered the name. The caller
// sets cbSize, as the wrapper fills in nothing.
ATOM RegisterClassExW(const WNDCLASSEXW* cls) {
  return ::RegisterClassExW(reinterpret_cast<const ::WNDCLASSEXW*>(cls));
}

// The window procedure already runs inside this call, for WM_NCCREATE and WM_CREATE, before the
// caller has the handle. Anything the procedure needs that early has to travel through param.
HWND CreateWindowExW(uint32_t exStyle, PCWSTR className, PCWSTR title, uint32_t style, int32_t x, int32_t y,
                     int32_t width, int32_t height, HWND parent, HMENU menu, HINSTANCE instance, void* param) {
  return ::CreateWindowExW(exStyle, win32::W(className), win32::W(title), style, x, y, width, height, H(parent),
                           M(menu), static_cast<::HINSTANCE>(instance), param);
}

// Works only on the thread that created the window, and WM_DESTROY is handled before it returns.
BOOL DestroyWindow(HWND hwnd) { return ::DestroyWindow(H(hwnd)); }

LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) { return ::DefWindowProcW(H(hwnd), msg, w, l); }

// A procedure read back with GetWindowLongPtrW may be a special handle instead of a code address,
// so a subclass has to reach the old one through here and not call it directly.
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  return ::CallWindowProcW(P(proc), H(hwnd), msg, w, l);
}

// Returns the previous value, so 0 can mean either failure or a slot that held 0. To tell them
// apart, clear the last error before the call and read it after.
intptr_t SetWindowLongPtrW(HWND hwnd, int32_t index, intptr_t value) {
  return ::SetWindowLongPtrW(H(hwnd), index, value);
}

intptr_t GetWindowLongPtrW(HWND hwnd, int32_t index) { return ::GetWindowLongPtrW(H(hwnd), index); }

HWND FindWindowExW(HWND parent, HWND childAfter, PCWSTR className, PCWSTR windowName) {
  return ::FindWindowExW(H(parent), H(childAfter), win32::W(className), win32::W(windowName));
}

// DWORD is unsigned long, a different type from uint32_t but also 32 bits wide on Windows, hence
// the cast. A null processId is allowed when only the thread id is wanted.
uint32_t GetWindowThreadProcessId(HWND hwnd, uint32_t* processId) {
  return ::GetWindowThreadProcessId(H(hwnd), reinterpret_cast<DWORD*>(processId));
}

uint32_t RegisterWindowMessageW(PCWSTR name) { return ::RegisterWindowMessageW(win32::W(name)); }

// The BOOL has three outcomes: positive for a message, 0 for WM_QUIT and -1 for an error. A loop
// must test for > 0, since -1 also counts as true.
BOOL GetMessageW(MSG* msg, HWND hwnd, uint32_t min, uint32_t max) { return ::GetMessageW(Msg(msg), H(hwnd), min, max); }

BOOL PeekMessageW(MSG* msg, HWND hwnd, uint32_t min, uint32_t max, uint32_t remove) {
  return ::PeekMessageW(Msg(msg), H(hwnd), min, max, remove);
}

BOOL TranslateMessage(const MSG* msg) { return ::TranslateMessage(Msg(msg)); }

LRESULT DispatchMessageW(const MSG* msg) { return ::DispatchMessageW(Msg(msg)); }

BOOL PostMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) { return ::PostMessageW(H(hwnd), msg, w, l); }

// Such a message has a null hwnd, so DispatchMessageW delivers it to no window; the loop has to
// pick it out itself. The call fails if the target thread has no message queue yet.
BOOL PostThreadMessageW(uint32_t threadId, uint32_t msg, WPARAM w, LPARAM l) {
  return ::PostThreadMessageW(threadId, msg, w, l);
}

void PostQuitMessage(int32_t code) { ::PostQuitMessage(code); }

// Blocks until the window's procedure has answered. For a window of another thread, that thread
// must be retrieving messages, or the caller waits on.
LRESULT SendMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) { return ::SendMessageW(H(hwnd), msg, w, l); }

BOOL SetForegroundWindow(HWND hwnd) { return ::SetForegroundWindow(H(hwnd)); }

int32_t GetSystemMetrics(int32_t index) { return ::GetSystemMetrics(index); }

HICON CreateIconFromResourceEx(const uint8_t* bits, uint32_t size, BOOL icon, uint32_t version, int32_t cx,
                               int32_t cy, uint32_t flags) {
  // The system only reads the image, though its parameter is not const.
  return ::CreateIconFromResourceEx(const_cast<BYTE*>(bits), size, icon, version, cx, cy, flags);
}

BOOL DestroyIcon(HICON icon) { return ::DestroyIcon(static_cast<::HICON>(icon)); }

HMENU CreatePopupMenu() { return ::CreatePopupMenu(); }

BOOL AppendMenuW(HMENU menu, uint32_t flags, uintptr_t id, PCWSTR text) {
  return ::AppendMenuW(M(menu), flags, id, win32::W(text));
}

BOOL DestroyMenu(HMENU menu) { return ::DestroyMenu(M(menu)); }

BOOL GetCursorPos(POINT* point) { return ::GetCursorPos(reinterpret_cast<::POINT*>(point)); }

// With TPM_RETURNCMD in flags the result is the chosen item's id, not a plain true or false, so it
// is passed on unchanged.
BOOL TrackPopupMenu(HMENU menu, uint32_t flags, int32_t x, int32_t y, int32_t reserved, HWND hwnd, const void* rect) {
  return ::TrackPopupMenu(M(menu), flags, x, y, reserved, H(hwnd), static_cast<const ::RECT*>(rect));
}

uint32_t GetCurrentThreadId() { return ::GetCurrentThreadId(); }

BOOL Shell_NotifyIconW(uint32_t message, const NOTIFYICONDATAW* data) {
  // The system only reads the record, though its parameter is not const.
  return ::Shell_NotifyIconW(message, reinterpret_cast<::NOTIFYICONDATAW*>(const_cast<NOTIFYICONDATAW*>(data)));
}

// Tells whether the window was visible before the call, not whether the call succeeded: showing a
// hidden window returns FALSE.
BOOL ShowWindow(HWND hwnd, int32_t cmd) { return ::ShowWindow(H(hwnd), cmd); }

BOOL IsIconic(HWND hwnd) { return ::IsIconic(H(hwnd)); }

HWND GetForegroundWindow() { return ::GetForegroundWindow(); }

HWND GetAncestor(HWND hwnd, uint32_t flags) { return ::GetAncestor(H(hwnd), flags); }

// An attachment made with TRUE lasts until the same pair is passed again with FALSE.
BOOL AttachThreadInput(uint32_t from, uint32_t to, BOOL attach) { return ::AttachThreadInput(from, to, attach); }

BOOL BringWindowToTop(HWND hwnd) { return ::BringWindowToTop(H(hwnd)); }

// The result is the window's active state before the call, not success. The const is cast away
// because the system's parameter lacks it.
BOOL FlashWindowEx(const FLASHWINFO* info) {
  return ::FlashWindowEx(reinterpret_cast<::FLASHWINFO*>(const_cast<FLASHWINFO*>(info)));
}

BOOL RedrawWindow(HWND hwnd, const RECT* rect, void* region, uint32_t flags) {
  return ::RedrawWindow(H(hwnd), reinterpret_cast<const ::RECT*>(rect), static_cast<HRGN>(region), flags);
}

HMONITOR MonitorFromWindow(HWND hwnd, uint32_t flags) { return ::MonitorFromWindow(H(hwnd), flags); }

// The caller must set cbSize before the call, or the system refuses the record.
BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  return ::GetMonitorInfoW(static_cast<::HMONITOR>(monitor), reinterpret_cast<::MONITORINFO*>(info));
}

BOOL SetWindowPos(HWND hwnd, HWND after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
  return ::SetWindowPos(H(hwnd), H(after), x, y, cx, cy, flags);
}

// A threadId of 0 hooks every thread of the desktop, and the procedure must then live in a DLL
// given as module. For a thread of this process, module may be null.
HHOOK SetWindowsHookExW(int32_t id, HOOKPROC proc, HINSTANCE module, uint32_t threadId) {
  return ::SetWindowsHookExW(id, reinterpret_cast<::HOOKPROC>(proc), static_cast<::HINSTANCE>(module), threadId);
}

BOOL UnhookWindowsHookEx(HHOOK hook) { return ::UnhookWindowsHookEx(static_cast<::HHOOK>(hook)); }

LRESULT CallNextHookEx(HHOOK hook, int32_t code, WPARAM w, LPARAM l) {
  return ::CallNextHookEx(static_cast<::HHOOK>(hook), code, w, l);
}

// An HRESULT, so success is 0, the reverse of the BOOL calls above. The size must fit the
// attribute's value, for example 4 for an int32_t switch.
HRESULT DwmSetWindowAttribute(HWND hwnd, uint32_t attribute, const void* value, uint32_t size) {
  return ::DwmSetWindowAttribute(H(hwnd), attribute, value, size);
}

HRESULT DwmFlush() { return ::DwmFlush(); }

// ---- Found by name: Windows 10's DPI calls and shcore.dll (Windows 8.1) ----

int32_t GetSystemMetricsForDpi(int32_t index, uint32_t dpi) {
  // The lookup gives either a pointer or an error. On an error the cause goes to LazyFailure and 0
  // is returned, the value the system's own call gives on failure.
  auto f = win32::user32::GetSystemMetricsForDpi();
  if (!f) {
    win32::LazyFailure(f.error());
    return 0;
  }
  return (*f)(index, dpi);
}

// Callers must be ready for 0: scaling by dpi / 96 would turn every size into 0.
uint32_t GetDpiForWindow(HWND hwnd) {
  auto f = win32::user32::GetDpiForWindow();
  if (!f) {
    win32::LazyFailure(f.error());
    return 0;
  }
  return (*f)(hwnd);
}

BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
  auto f = win32::user32::SetProcessDpiAwarenessContext();
  if (!f) {
    win32::LazyFailure(f.error());
    return FALSE;
  }
  return (*f)(context);
}

// Both outputs are zeroed when the lookup fails, so a caller that ignores the result doesn't read
// leftovers. Null pointers are tolerated on that path.
HRESULT GetDpiForMonitor(void* monitor, uint32_t kind, uint32_t* dpiX, uint32_t* dpiY) {
  auto f = win32::shcore::GetDpiForMonitor();
  if (!f) {
    if (dpiX) *dpiX = 0;
    if (dpiY) *dpiY = 0;
    return win32::LazyFailureResult(f.error());
  }
  return (*f)(monitor, kind, dpiX, dpiY);
}

}  // namespace velkor::winapi
