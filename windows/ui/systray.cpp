/*
 * Runs a notification icon and its menu on the thread that calls run: the window's messages arrive
 * in proc, which finds the one instance and turns them into a tap, a menu or the end of the loop.
 * The entries outlive the menus; showMenu builds a fresh menu from them at a right click, so
 * changes made from other threads show at the next opening. Entries, tap handler and window handle
 * are guarded by mu_, which is released before the handler or the menu runs.
 */
#include "windows/ui/systray.h"

#include "base/utf16.h"
#include "platform/winapi/kernel.h"
#include "windows/ui/dress.h"

namespace velkor::ui {

using namespace winapi;

namespace {
constexpr uint32_t kCallback = WM_USER + 2;  // the icon's callback message
constexpr uint32_t kQuit = WM_USER + 3;      // posted by quit to the window's own thread
constexpr uint32_t kClassExists = 1410;
}  // namespace

std::u16string MenuText(std::string_view title) {
  std::u16string out;
  for (char16_t c : base::ToUTF16(title)) {
    if (c == u'&') out += u'&';
    out += c == u'\t' ? u' ' : c;
  }
  return out;
}

systray& systray::instance() {
  static systray s;
  return s;
}

void systray::resetForTests() {
  std::lock_guard lk(mu_);
  entries_.clear();
  tap_ = nullptr;
  hwnd_ = nullptr;
  quitAsked_ = false;
}

void systray::setTap(std::function<void()> tap) {
  std::lock_guard lk(mu_);
  tap_ = std::move(tap);
}

void systray::addIcon() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kTrayIconID;
  d.uFlags = NIF_MESSAGE;
  d.uCallbackMessage = kCallback;
  Shell_NotifyIconW(NIM_ADD, &d);
}

LRESULT systray::proc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  systray& s = instance();
  if (msg == kCallback && w == kTrayIconID) {
    if (l == WM_LBUTTONUP) {
      // The handler is copied under the lock and called without it, so it may itself call setTap
      // or change entries; mu_ is not recursive.
      std::function<void()> tap;
      {
        std::lock_guard lk(s.mu_);
        tap = s.tap_;
      }
      if (tap) tap();
    } else if (l == WM_RBUTTONUP) {
      s.showMenu();
    }
    return 0;
  }
  // A window can be destroyed only by its own thread, which is why quit posts a message. The icon
  // goes first, while the window that identifies it still exists.
  if (msg == kQuit) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kTrayIconID;
    Shell_NotifyIconW(NIM_DELETE, &d);
    DestroyWindow(hwnd);
    PostQuitMessage(0);
    return 0;
  }
  // Zero means that the registration failed; without this test WM_NULL, which is 0 and is posted
  // by showMenu, would add the icon again.
  if (s.taskbarCreated_ != 0 && msg == s.taskbarCreated_) {
    s.addIcon();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, w, l);
}

void systray::run(const std::function<void()>& onReady) {
  taskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = &systray::proc;
  c.lpszClassName = u"SystrayClass";
  c.hInstance = programModule();
  if (!RegisterClassExW(&c) && GetLastError() != kClassExists) return;
  HWND h = CreateWindowExW(0, u"SystrayClass", u"", 0, 0, 0, 0, 0, nullptr, nullptr, c.hInstance, nullptr);
  if (!h) return;
  {
    std::lock_guard lk(mu_);
    hwnd_ = h;
  }
  addIcon();
  if (onReady) onReady();
  if (quitAsked_) PostMessageW(h, kQuit, 0, 0);  // asked before the window was there
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

void systray::quit() {
  if (quitAsked_.exchange(true)) return;
  // The flag is set before the handle is read here, while run stores the handle before it reads
  // the flag, so at least one of them posts the message.
  std::lock_guard lk(mu_);
  if (hwnd_) PostMessageW(hwnd_, kQuit, 0, 0);
}

systray::entry* systray::addItem(const std::string& title, const std::string&) {
  std::lock_guard lk(mu_);
  auto e = std::make_unique<entry>();
  // Numbering starts at 1 because TrackPopupMenu returns 0 when nothing is chosen.
  e->id = entries_.size() + 1;
  e->title = title;
  entries_.push_back(std::move(e));
  return entries_.back().get();
}

void systray::addSeparator() {
  std::lock_guard lk(mu_);
  auto e = std::make_unique<entry>();
  e->id = entries_.size() + 1;
  e->separator = true;
  entries_.push_back(std::move(e));
}

void systray::hide(entry* e) {
  std::lock_guard lk(mu_);
  e->visible = false;
}
void systray::show(entry* e) {
  std::lock_guard lk(mu_);
  e->visible = true;
}
void systray::setTitle(entry* e, const std::string& title) {
  std::lock_guard lk(mu_);
  e->title = title;
  e->visible = true;
}
void systray::enable(entry* e) {
  std::lock_guard lk(mu_);
  e->enabled = true;
  e->visible = true;
}
void systray::disable(entry* e) {
  std::lock_guard lk(mu_);
  e->enabled = false;
  e->visible = true;
}

void systray::showMenu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  HWND h;
  {
    std::lock_guard lk(mu_);
    h = hwnd_;
    // With the entries separator, A, separator, hidden B, separator, C the menu becomes A,
    // separator, C.
    bool lastSeparator = true;  // no separator first, none twice
    for (auto& e : entries_) {
      if (e->separator) {
        if (!lastSeparator) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        lastSeparator = true;
      } else if (e->visible) {
        AppendMenuW(menu, e->enabled ? MF_STRING : MF_GRAYED, e->id, MenuText(e->title).c_str());
        lastSeparator = false;
      }
    }
  }
  // The menu opens where the user clicked; without the foreground a click
  // elsewhere would not close it, and without the message after it a second
  // right click would only close it.
  POINT at{0, 0};
  GetCursorPos(&at);
  SetForegroundWindow(h);
  auto chosen = static_cast<uintptr_t>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, h, nullptr));
  PostMessageW(h, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen == 0) return;
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    // A click that finds the channel's 16 places full is dropped, so the message loop does not
    // wait for a reader.
    if (e->id == chosen && !e->separator) e->clicks.TrySend(true);
  }
}

}  // namespace velkor::ui
