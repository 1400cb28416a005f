// Windows, messages, hooks, menus, icons, the notification area and DPI through
// our declarations, under Wine's window manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/winapi/errors.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/user.h"
#include "platform/winapi/window.h"

namespace velkor::winapi {
namespace {

constexpr uint32_t kPosted = WM_USER + 1;
constexpr uint32_t kSent = WM_USER + 2;
constexpr uint32_t kTray = WM_USER + 5;

struct Seen {
  std::vector<uint32_t> ours;  // kPosted and kSent, in the order they came
  uint32_t sentOnThread = 0;
  int subclassed = 0;
  int hooked = 0;
  WNDPROC original = nullptr;
};
Seen seen;

LRESULT Proc(HWND h, uint32_t msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case kSent:
      seen.ours.push_back(msg);
      seen.sentOnThread = GetCurrentThreadId();
      return static_cast<LRESULT>(w + 1);
    case kPosted:
      seen.ours.push_back(msg);
      DestroyWindow(h);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(7);
      return 0;
  }
  return DefWindowProcW(h, msg, w, l);
}

LRESULT Subclass(HWND h, uint32_t msg, WPARAM w, LPARAM l) {
  if (msg == kSent) ++seen.subclassed;
  return CallWindowProcW(seen.original, h, msg, w, l);
}

HHOOK hook;
LRESULT Hook(int32_t code, WPARAM w, LPARAM l) {
  auto* cwp = reinterpret_cast<const CWPSTRUCT*>(l);
  if (code >= 0 && cwp->message == kSent && cwp->wParam == 100 && cwp->lParam == 200) ++seen.hooked;
  return CallNextHookEx(hook, code, w, l);
}

HINSTANCE Module() {
  HMODULE m = nullptr;
  EXPECT_TRUE(GetModuleHandleExW(0, nullptr, &m));
  return m;
}

// The parent of a message-only window: no display driver needed.
const HWND kMessageOnly = reinterpret_cast<HWND>(intptr_t{-3});

bool Register(const char16_t* cls, WNDPROC proc = Proc) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = proc;
  c.hInstance = Module();
  c.lpszClassName = cls;
  if (RegisterClassExW(&c)) return true;
  ADD_FAILURE() << "RegisterClassExW: " << GetLastError();
  return false;
}

HWND MakeMessageWindow(const char16_t* cls, const char16_t* title) {
  if (!Register(cls)) return nullptr;
  HWND h = CreateWindowExW(0, cls, title, 0, 0, 0, 0, 0, kMessageOnly, nullptr, Module(), nullptr);
  EXPECT_NE(h, nullptr) << GetLastError();
  return h;
}

// A hidden top-level window, as the program's own; null where Wine has no
// display driver to make one with. Its procedure is the default one: Proc's
// quit on WM_DESTROY would be left in this thread's queue and end the loop of
// whatever test runs next here (the web-view host's creation gives up on it).
HWND MakeTopWindow(const char16_t* cls) {
  if (!Register(cls, &DefWindowProcW)) return nullptr;
  return CreateWindowExW(0, cls, u"", 0, 0, 0, 0, 0, nullptr, nullptr, Module(), nullptr);
}
constexpr const char* kNoDriver =
    "Wine without a display driver makes no top-level window (its null driver, Graphics=null "
    "under HKCU\\Software\\Wine\\Drivers, does)";

// Nothing the window did on its way out asks this thread's next loop to end.
void ExpectNoQuitLeft() {
  MSG m{};
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "a quit left in the thread's queue";
}

// A 16×16 32-bit icon image as an icon file holds it: the header with twice the
// height (colour rows, then the mask's), pixels bottom-up, then the AND mask.
std::vector<uint8_t> IconImage() {
  const int n = 16;
  std::vector<uint8_t> img(40 + n * n * 4 + n * 4, 0);
  uint32_t hdr[10] = {40, n, 2 * n, 1 | (32u << 16), 0, uint32_t(n * n * 4), 0, 0, 0, 0};
  std::memcpy(img.data(), hdr, 40);
  for (int i = 0; i < n * n; ++i) {
    uint8_t* p = img.data() + 40 + i * 4;
    p[0] = 0x20, p[1] = 0x80, p[2] = 0xF0, p[3] = 0xFF;
  }
  return img;
}

TEST(Window, APostedAndASentMessageThenQuit) {
  seen = {};
  HWND h = MakeMessageWindow(u"VelkorTestLoop", u"Велкор тест");
  ASSERT_NE(h, nullptr);
  uint32_t pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(FindWindowExW(kMessageOnly, nullptr, u"VelkorTestLoop", u"Велкор тест"), h);

  // A second class of the same name is refused.
  WNDCLASSEXW again{};
  again.cbSize = sizeof again;
  again.lpfnWndProc = Proc;
  again.hInstance = Module();
  again.lpszClassName = u"VelkorTestLoop";
  SetLastError(0);
  EXPECT_EQ(RegisterClassExW(&again), 0);
  EXPECT_EQ(GetLastError(), 1410u);  // ERROR_CLASS_ALREADY_EXISTS

  // Subclassed as the program does: the new procedure hands on to the old.
  seen.original = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(h, GWLP_WNDPROC));
  EXPECT_EQ(seen.original, &Proc);
  EXPECT_EQ(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<intptr_t>(&Subclass)),
            reinterpret_cast<intptr_t>(&Proc));

  // A hook of the thread sees a sent message with its parameters where CWPSTRUCT has them.
  hook = SetWindowsHookExW(WH_CALLWNDPROC, Hook, nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr) << GetLastError();
  EXPECT_EQ(SendMessageW(h, kSent, 100, 200), 101);
  EXPECT_TRUE(UnhookWindowsHookEx(hook));
  EXPECT_EQ(seen.hooked, 1);
  seen.ours.clear();

  // From another thread: the sent message runs on the window's thread while it
  // waits in GetMessageW; the posted one after it ends the loop.
  LRESULT answer = 0;
  std::thread other([&] {
    answer = SendMessageW(h, kSent, 41, 0);
    PostMessageW(h, kPosted, 0, 0);
  });
  MSG m{};
  BOOL got;
  while ((got = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  other.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(seen.ours, (std::vector<uint32_t>{kSent, kPosted}));
  EXPECT_EQ(seen.sentOnThread, GetCurrentThreadId());
  EXPECT_EQ(seen.subclassed, 2);
  // Gone with its loop.
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
}

TEST(Window, ThreadMessagesAndRegisteredMessages) {
  uint32_t a = RegisterWindowMessageW(u"VelkorTest-Показать");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(u"VelkorTest-Показать"), a);
  EXPECT_NE(RegisterWindowMessageW(u"VelkorTest-Другое"), a);

  MSG m{};
  EXPECT_FALSE(PeekMessageW(&m, nullptr, a, a, PM_REMOVE));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), a, 5, -6)) << GetLastError();
  ASSERT_TRUE(PeekMessageW(&m, nullptr, a, a, PM_REMOVE));
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.message, a);
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_EQ(m.lParam, -6);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, a, a, PM_REMOVE));
}

TEST(Window, APopupMenuMadeAndDestroyed) {
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING, 1, u"Открыть папку Велкор"));
  EXPECT_TRUE(AppendMenuW(menu, MF_SEPARATOR, 0, nullptr));
  EXPECT_TRUE(AppendMenuW(menu, MF_STRING | MF_GRAYED, 2, u"Синхронизация приостановлена"));
  EXPECT_TRUE(DestroyMenu(menu));
  // Windows sets ERROR_INVALID_MENU_HANDLE here, Wine no code at all.
  EXPECT_FALSE(DestroyMenu(menu));
  POINT p{-1, -1};
  EXPECT_TRUE(GetCursorPos(&p));
}

TEST(Window, AnIconFromAnIconFileImage) {
  EXPECT_GT(GetSystemMetrics(SM_CXSMICON), 0);
  EXPECT_GE(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CXSMICON));
  auto img = IconImage();
  HICON icon = CreateIconFromResourceEx(img.data(), static_cast<uint32_t>(img.size()), TRUE, 0x00030000, 16, 16, 0);
  ASSERT_NE(icon, nullptr) << GetLastError();
  EXPECT_TRUE(DestroyIcon(icon));
  // Not an image.
  uint8_t junk[40] = {1, 2, 3};
  EXPECT_EQ(CreateIconFromResourceEx(junk, sizeof junk, TRUE, 0x00030000, 16, 16, 0), nullptr);
}

TEST(Window, TheNotificationAreaIconAddedChangedDeleted) {
  HWND h = MakeTopWindow(u"VelkorTestTray");
  if (!h) GTEST_SKIP() << kNoDriver;
  auto img = IconImage();
  HICON icon = CreateIconFromResourceEx(img.data(), static_cast<uint32_t>(img.size()), TRUE, 0x00030000, 16, 16, 0);
  ASSERT_NE(icon, nullptr);

  NOTIFYICONDATAW n{};
  n.cbSize = sizeof n;
  n.hWnd = h;
  n.uID = 1;
  n.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  n.uCallbackMessage = kTray;
  n.hIcon = icon;
  std::u16string tip = u"Велкор: всё синхронизировано";
  std::copy(tip.begin(), tip.end(), n.szTip);
  BOOL added = Shell_NotifyIconW(NIM_ADD, &n);
  if (added) {
    std::u16string tip2 = u"Велкор: синхронизация…";
    std::fill(std::begin(n.szTip), std::end(n.szTip), u'\0');
    std::copy(tip2.begin(), tip2.end(), n.szTip);
    n.uFlags = NIF_TIP;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &n));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &n));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &n));  // already gone
  }
  DestroyIcon(icon);
  EXPECT_TRUE(DestroyWindow(h));
  ExpectNoQuitLeft();
  if (!added) GTEST_SKIP() << "Wine without a display (its null driver) has no notification area: NIM_ADD failed";
}

TEST(Window, DpiAndTheMonitor) {
  HWND h = MakeTopWindow(u"VelkorTestDpi");
  if (!h) GTEST_SKIP() << kNoDriver;
  uint32_t dpi = GetDpiForWindow(h);
  EXPECT_GE(dpi, 96u);
  int32_t at96 = GetSystemMetricsForDpi(SM_CXICON, 96);
  EXPECT_GT(at96, 0);
  EXPECT_GE(GetSystemMetricsForDpi(SM_CXICON, 192), at96);

  HMONITOR mon = MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY);
  ASSERT_NE(mon, nullptr);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(mon, &info));
  EXPECT_GT(info.rcMonitor.right, info.rcMonitor.left);
  EXPECT_GT(info.rcWork.bottom, info.rcWork.top);
  uint32_t x = 0, y = 0;
  EXPECT_EQ(GetDpiForMonitor(mon, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_GE(x, 96u);
  EXPECT_EQ(x, y);

  // Hidden, then shown without taking the foreground.
  EXPECT_FALSE(ShowWindow(h, SW_SHOWNOACTIVATE));
  EXPECT_TRUE(ShowWindow(h, SW_SHOWNOACTIVATE));
  // A dark caption: systems before it knew the attribute refuse it as an argument.
  const int32_t dark = 1;
  HRESULT dwm = DwmSetWindowAttribute(h, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
  EXPECT_TRUE(dwm == S_OK || dwm == static_cast<HRESULT>(0x80070057)) << std::hex << dwm;  // E_INVALIDARG
  EXPECT_EQ(DwmFlush(), S_OK);
  EXPECT_TRUE(SetWindowPos(h, nullptr, 10, 20, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(RedrawWindow(h, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN));
  EXPECT_EQ(GetAncestor(h, GA_ROOT), h);
  EXPECT_TRUE(DestroyWindow(h));
  ExpectNoQuitLeft();
}

}  // namespace
}  // namespace velkor::winapi
