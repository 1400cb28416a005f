/*
 * Runs the notification-area icon on a thread that belongs to the library's message loop, while
 * callers on other threads hand it statuses. StartTray starts that thread, waits for build to make
 * the hidden entries, finds the library's window, loads the pictures, puts trayProc in front of
 * the window's own procedure and applies a blank status. After that Set compares the wanted state
 * with what was last accepted, under mu_, and passes on the differences. Clicks travel from an
 * entry's channel through a waiter to a task. Stop marks the tray stopped, ends the waiters and
 * the loop, and then frees the pictures.
 */
#include "windows/ui/trayhost.h"

#include <charconv>
#include <future>

#include "base/text.h"
#include "base/utf16.h"
#include "core/crashreport/reporter.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/process.h"
#include "windows/ui/assets.h"
#include "windows/ui/files.h"
#include "windows/ui/place.h"

namespace velkor::ui {

using namespace winapi;
using namespace std::chrono_literals;

namespace {

// The start wait runs on the clock given to StartTray; the end wait in Stop runs on real time.
constexpr auto kReadyWait = 5s;
constexpr auto kEndWait = 2s;
// These names complete "assets/tray-<name>.ico" and are also the keys of icons_, so an icon name
// outside this list finds no picture in applyNotify.
constexpr const char* kStates[] = {"synced", "busy", "offline", "error", "signedOut"};

// StartTray sets the flag and a failed start leaves it set. The pointer beside it is how the
// static trayProc reaches the tray; it is null before a start and after Stop.
std::atomic<bool> trayStarted{false};
std::atomic<Tray*> currentTray{nullptr};
// The library's own procedure, which must go on hearing its messages (its quit
// above all) also after the tray stopped looking.
std::atomic<WNDPROC> libraryProc{nullptr};

VELKOR_LAZY_PROC_DEFINE(u"user32.dll", int32_t, GetSystemMetricsForDpi, (int32_t, uint32_t))
VELKOR_LAZY_PROC_DEFINE(u"user32.dll", uint32_t, GetDpiForWindow, (HWND))

int smallIconSize(HWND w) {
  // Both functions are looked up at run time. If either is absent or answers 0, the system-wide
  // metric is used; at 144 DPI the pair gives 24 pixels where 96 DPI gives 16.
  auto forDpi = GetSystemMetricsForDpi();
  auto dpiOf = GetDpiForWindow();
  if (forDpi && dpiOf) {
    uint32_t dpi = (*dpiOf)(w);
    if (dpi != 0) {
      int32_t size = (*forDpi)(SM_CXSMICON, dpi);
      if (size != 0) return size;
    }
  }
  return GetSystemMetrics(SM_CXSMICON);
}

void destroyAll(std::map<std::string, HICON>& icons) {
  // Clearing the map afterwards keeps a destroyed handle from being used or destroyed again.
  for (auto& [state, h] : icons) DestroyIcon(h);
  icons.clear();
}

// The five pictures at the small-icon size of the window's DPI.
base::Result<std::map<std::string, HICON>> loadIcons(HWND w) {
  int size = smallIconSize(w);
  std::map<std::string, HICON> icons;
  for (const char* state : kStates) {
    IconImage img = iconEntry(Embedded(std::string("assets/tray-") + state + ".ico"), size);
    // The set is all or nothing: a missing picture destroys the handles made so far, so the caller
    // never owns half a set.
    if (!img.found) {
      destroyAll(icons);
      return base::Fail(base::Errorf("значок у часов: нет картинки «{}»", state));
    }
    // TRUE asks for an icon rather than a cursor. The handle belongs to this process and is freed
    // through destroyAll.
    HICON h = CreateIconFromResourceEx(reinterpret_cast<const uint8_t*>(img.bytes.data()),
                                       static_cast<uint32_t>(img.bytes.size()), TRUE, 0x30000, img.width, img.width, 0);
    if (!h) {
      // Read before destroyAll, whose own system calls could replace the last error.
      auto err = LastError();
      destroyAll(icons);
      return base::Fail(base::Errorf("значок у часов: картинка «{}»: {}", state, err));
    }
    icons[state] = h;
  }
  return icons;
}

std::string valueText(std::exception_ptr p) {
  // Rethrowing is the way to reach the type behind an exception_ptr; p must not be null.
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестный сбой";
  }
}

}  // namespace

Tray::Tray(TrayActions actions, base::LogFn log) : actions_(std::move(actions)), log_(std::move(log)), done_(base::Context::Background()) {
  // Both halves are assigned together: closeDone_ cancels exactly the context that the waiters in
  // build receive on.
  std::tie(done_, closeDone_) = base::WithCancel(base::Context::Background());
}

Tray::~Tray() {
  // The order matters: the loop thread and the waiters can both start tasks, so they must be
  // finished before tasks_ is waited for. An action must not drop the last reference to the tray,
  // because this wait would then be for its own task.
  Stop();
  if (thread_.joinable()) thread_.join();
  waiters_.Wait();
  tasks_.Wait();
}

std::function<void()> Tray::actionFor(const std::string& key) const {
  // An empty function comes back both for a purely informative key and for an action the caller
  // left out; build starts no waiter for either.
  if (key == "openFolder") return actions_.OpenFolder;
  if (key == "openSite") return actions_.OpenSite;
  if (key == "trash") return actions_.OpenTrash;
  if (key == "unsent" || key == "settings") return actions_.OpenWindow;
  if (key == "signIn") return actions_.SignIn;
  if (key == "signInAgain") return actions_.SignInAgain;
  if (key == "signOut") return actions_.SignOut;
  return nullptr;
}

void Tray::guard(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    // The pointer keeps the exception alive for both the crash report and the log line, including
    // one that is not a std::exception.
    auto p = std::current_exception();
    crashreport::Recovered(p);
    base::Log(log_, "Значок: действие меню упало: " + valueText(p));
  }
}

void Tray::runAction(std::function<void()> action) {
  // The task owns its copy of the action, and a slow action does not hold up the waiter or the
  // message loop that started it.
  tasks_.Go([this, action = std::move(action)] { guard(action); });
}

void Tray::build() {
  // Runs on the loop's thread once the library is ready. Entries are created in the order MenuOf
  // gives for a blank status, so that status must list the keys that Set is later to show.
  systray& lib = systray::instance();
  std::lock_guard lk(mu_);
  for (auto& item : MenuOf(ShellStatus{}).items) {
    systray::entry* e = lib.addItem("", "");
    lib.hide(e);
    items_[item.Key] = e;
    // The record has to match what the library holds, a hidden entry with a blank title, because
    // Set sends differences from it.
    shown_[item.Key] = MenuItem{item.Key, "", false, true};
    if (auto action = actionFor(item.Key)) {
      waiters_.Go([this, e, action] {
        while (e->clicks.Recv(done_)) runAction(action);
      });
    }
    // Separators are placed once, by position, and stay when the entries around them are hidden.
    if (item.Key == "unsent") lib.addSeparator();
    if (item.Key == "settings" && actions_.OpenSite) lib.addSeparator();
  }
}

base::Result<std::shared_ptr<Tray>> StartTray(TrayActions actions, base::LogFn log, base::Clock& clock) {
  // The exchange lets one of two simultaneous callers through.
  if (trayStarted.exchange(true)) return base::Fail(base::Error::New("значок уже запущен в этом процессе"));
  std::shared_ptr<Tray> t(new Tray(std::move(actions), std::move(log)));
  systray& lib = systray::instance();
  if (t->actions_.OpenWindow) {
    // A raw pointer is enough because Stop takes the tap away before the tray is destroyed.
    Tray* raw = t.get();
    lib.setTap([raw] { raw->runAction(raw->actions_.OpenWindow); });
  }
  darkMenus();

  enum { waiting, ready, givenUp };
  // The loop thread moves this from waiting to ready, the starter from waiting to givenUp, and one
  // exchange wins. Both this and readyCv are shared because the ready callback may run after
  // StartTray has returned.
  auto state = std::make_shared<std::atomic<int>>(waiting);
  auto readyCv = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  std::promise<uint32_t> threadId;
  auto idFuture = threadId.get_future();
  Tray* raw = t.get();
  // The thread holds a raw pointer: a shared one would keep the tray alive from the very thread
  // its destructor joins.
  t->thread_ = std::thread([raw, state, readyCv, &threadId, &lib] {
    threadId.set_value(GetCurrentThreadId());
    lib.run([raw, state, readyCv, &lib] {
      raw->build();
      int expect = waiting;
      if (state->compare_exchange_strong(expect, ready)) {
        std::lock_guard lk(readyCv->first);
        readyCv->second.notify_all();
      } else {
        // The starter has already given up, so the loop that came up too late ends itself.
        lib.quit();
      }
    });
    std::lock_guard lk(raw->endedMu_);
    raw->ended_ = true;
    raw->endedCv_.notify_all();
  });
  uint32_t trayThread = idFuture.get();
  {
    auto late = std::make_shared<std::atomic<bool>>(false);
    // The flag changes under the waiter's mutex, so the wake-up cannot fall between its check and
    // its sleep.
    auto timer = clock.AfterFunc(kReadyWait, [late, readyCv] {
      std::lock_guard lk(readyCv->first);
      late->store(true);
      readyCv->second.notify_all();
    });
    std::unique_lock lk(readyCv->first);
    readyCv->second.wait(lk, [&] { return state->load() != waiting || late->load(); });
    lk.unlock();
    timer->Stop();
  }
  int expect = waiting;
  // If the loop thread was first, the start goes on even when the timer has fired too. Otherwise
  // the return drops the last reference, and the destructor stops and joins the thread.
  if (state->compare_exchange_strong(expect, givenUp)) {
    lib.quit();
    return base::Fail(ErrTrayNotShown);
  }

  HWND found = nullptr;
  for (HWND w = FindWindowExW(nullptr, nullptr, u"SystrayClass", nullptr); w;
       w = FindWindowExW(nullptr, w, u"SystrayClass", nullptr)) {
    // Another program may have a window of the same class, so the thread id decides.
    if (GetWindowThreadProcessId(w, nullptr) == trayThread) {
      found = w;
      break;
    }
  }
  if (!found) {
    lib.quit();
    return base::Fail(base::Error::New("значок у часов: не найдено окно значка"));
  }
  t->hwnd_ = found;
  auto icons = loadIcons(found);
  if (!icons) {
    lib.quit();
    return base::Fail(icons.error());
  }
  {
    std::lock_guard lk(t->mu_);
    t->icons_ = std::move(*icons);
  }
  // Needed before trayProc is installed, which compares messages with it.
  t->wmTaskbarCreated_ = RegisterWindowMessageW(u"TaskbarCreated");
  currentTray.store(t.get());
  t->oldProc_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(found, GWLP_WNDPROC, reinterpret_cast<intptr_t>(&Tray::trayProc)));
  libraryProc.store(t->oldProc_);
  // Nothing has been accepted yet, so this sends the first picture, tooltip and titles.
  t->Set(ShellStatus{});
  return t;
}

LRESULT Tray::trayProc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  Tray* t = currentTray.load();
  if (!t) return CallWindowProcW(libraryProc.load(), hwnd, msg, w, l);
  LRESULT r = CallWindowProcW(t->oldProc_, hwnd, msg, w, l);  // the library adds its icon again
  // The work takes mu_ and makes pictures, so it leaves the message loop; it follows the library's
  // procedure because NIM_MODIFY needs an existing icon.
  if (msg == t->wmTaskbarCreated_) t->tasks_.Go([t] { t->reapply(); });
  return r;
}

void Tray::reapply() {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // The new set is made before the old one goes, so a failure leaves usable pictures.
  auto fresh = loadIcons(hwnd_);
  if (!fresh) {
    base::Log(log_, "Значок: картинки не сделаны заново, остались прежние: " + fresh.error().Message());
  } else {
    destroyAll(icons_);
    icons_ = std::move(*fresh);
  }
  // Called without comparing: icon_ and tooltip_ still equal the wanted values although the
  // re-added icon has lost them.
  applyNotify();
}

void Tray::applyNotify() {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd_;
  d.uID = kTrayIconID;
  d.uFlags = NIF_ICON | NIF_TIP;
  auto it = icons_.find(wantIcon_);
  d.hIcon = it == icons_.end() ? nullptr : it->second;
  std::u16string tip = fitTip(wantTip_);
  std::copy(tip.begin(), tip.end(), d.szTip);
  d.szTip[tip.size()] = 0;
  if (!Shell_NotifyIconW(NIM_MODIFY, &d)) {
    auto err = base::Errorf("Shell_NotifyIcon: {}", LastError());
    // An error already kept means this stretch of refusals has been logged. icon_ and tooltip_
    // stay as they were, so the next Set tries again even with the same status.
    if (!notifyErr_) base::Log(log_, "Значок: оболочка не приняла картинку и подсказку: " + err.Message());
    notifyErr_ = err;
    return;
  }
  notifyErr_ = {};
  icon_ = wantIcon_;
  tooltip_ = wantTip_;
}

void Tray::Set(const ShellStatus& status) {
  Menu m = MenuOf(status);
  systray& lib = systray::instance();
  std::lock_guard lk(mu_);
  if (stopped_) return;
  wantIcon_ = m.icon;
  wantTip_ = m.tooltip;
  if (wantIcon_ != icon_ || wantTip_ != tooltip_) applyNotify();
  for (auto& item : m.items) {
    auto e = items_.find(item.Key);
    if (e == items_.end()) continue;
    MenuItem& shown = shown_[item.Key];
    if (item.Visible) {
      bool changed = false;
      if (item.Enabled != shown.Enabled) {
        item.Enabled ? lib.enable(e->second) : lib.disable(e->second);
        changed = true;
      }
      if (item.Title != shown.Title) {
        lib.setTitle(e->second, item.Title);
        changed = true;
      }
      // A change of title or enabled state is relied on to bring a hidden entry back, so show is
      // called when neither changed.
      if (!changed && !shown.Visible) lib.show(e->second);
      shown = item;
    } else if (shown.Visible) {
      lib.hide(e->second);
      // Title and Enabled keep their old values, which the library's hidden entry still has.
      shown.Visible = false;
    }
  }
}

base::Error Tray::NotifyError() {
  std::lock_guard lk(mu_);
  return notifyErr_;
}

void Tray::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      // Set under mu_, so a running Set or reapply finishes first and later ones do nothing, which
      // lets the pictures be destroyed below.
      stopped_ = true;
    }
    closeDone_();
    systray::instance().setTap(nullptr);
    systray::instance().quit();
    {
      std::unique_lock lk(endedMu_);
      if (!endedCv_.wait_for(lk, kEndWait, [&] { return ended_; })) {
        base::Log(log_, "Значок: цикл сообщений не закончился за 2s");
      }
    }
    std::string mark;
    {
      std::lock_guard lk(mu_);
      destroyAll(icons_);
      // The path is taken out so that the file is deleted without holding mu_.
      mark = std::exchange(mark_, "");
    }
    Tray* self = this;
    // Clears the pointer if it is this tray's; a start that failed early never stored itself.
    currentTray.compare_exchange_strong(self, nullptr);
    if (!mark.empty()) {
      if (auto err = removeFile(mark)) base::Log(log_, fmt::format("Значок: метка {} не удалена: {}", mark, err));
    }
  });
}

base::Error Tray::Remember(const std::string& path) {
  std::string text = fmt::format("{} {}\n", reinterpret_cast<uint64_t>(hwnd_), kTrayIconID);
  if (auto err = writeFile(path, text)) return err;
  std::lock_guard lk(mu_);
  // Kept after a successful write, so Stop deletes a marker that this tray wrote.
  mark_ = path;
  return {};
}

std::optional<TrayMarkRecord> TrayMark(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  std::string_view s = base::TrimSpace(*text);
  TrayMarkRecord r;
  // Both numbers are decimal, as Remember writes them: "513097596929 100" gives window
  // 0x7777000001 and id 100. Letters, a missing id, an overflow or a zero handle give no record.
  auto [p1, e1] = std::from_chars(s.data(), s.data() + s.size(), r.hwnd);
  if (e1 != std::errc()) return std::nullopt;
  while (p1 < s.data() + s.size() && (*p1 == ' ' || *p1 == '\t')) ++p1;
  auto [p2, e2] = std::from_chars(p1, s.data() + s.size(), r.id);
  if (e2 != std::errc() || r.hwnd == 0) return std::nullopt;
  return r;
}

base::Error ForgetGhost(const std::string& path) {
  if (auto mark = TrayMark(path)) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = reinterpret_cast<HWND>(mark->hwnd);
    d.uID = mark->id;
    // The result is ignored because the icon may be gone already; the marker is removed either
    // way, even when it could not be parsed.
    Shell_NotifyIconW(NIM_DELETE, &d);
  }
  return removeFile(path);
}

void darkMenus() {
  RTL_OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (RtlGetVersion(&v) != 0 || v.dwBuildNumber < 18362) return;
  HMODULE ux = LoadLibraryExW(u"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!ux) return;
  using setMode = intptr_t (*)(intptr_t);
  using flush = void (*)();
  // A small integer in place of a name makes GetProcAddress look up by ordinal; a missing ordinal
  // is skipped.
  if (auto f = GetProcAddress(ux, reinterpret_cast<const char*>(uintptr_t{135}))) reinterpret_cast<setMode>(f)(1);
  if (auto f = GetProcAddress(ux, reinterpret_cast<const char*>(uintptr_t{136}))) reinterpret_cast<flush>(f)();
}

void forgetTrayStartedForTests() {
  // The flag and the library singleton are reset together, since a new start needs both fresh; no
  // tray may be running.
  trayStarted = false;
  systray::instance().resetForTests();
}

}  // namespace velkor::ui
