/*
 * Finds out whether a notification icon would be accepted by adding a probe icon to a hidden
 * window and removing it at once. WaitTaskbar works in passes on the calling thread: it pumps the
 * window's messages, looks for the taskbar and decides whether it is time to probe. watchProc
 * hands the announcement of a new taskbar to that loop through an atomic flag, which a wait clears
 * at its start.
 */
#include "windows/ui/taskbar.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/window.h"
#include "windows/ui/dress.h"

namespace velkor::ui {

using namespace winapi;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 10s;
constexpr auto kRefusing = 30s;
constexpr auto kPass = 250ms;
constexpr uint32_t kProbeMessage = WM_USER + 1;
constexpr uint32_t kClassExists = 1410;  // ERROR_CLASS_ALREADY_EXISTS

std::atomic<bool> taskbarCreated{false};
std::atomic<uint32_t> taskbarCreatedMsg{0};

LRESULT watchProc(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  uint32_t created = taskbarCreatedMsg.load();
  if (created != 0 && msg == created) taskbarCreated.store(true);
  return DefWindowProcW(hwnd, msg, w, l);
}

// The watch class, registered once per process; a failed registration is
// remembered and no watch window is made.
std::mutex classMu;
std::optional<bool> classOK;

bool watchClass() {
  std::lock_guard lk(classMu);
  if (!classOK) {
    taskbarCreatedMsg.store(RegisterWindowMessageW(u"TaskbarCreated"));
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &watchProc;
    c.lpszClassName = u"VelkorTaskbarWatch";
    c.hInstance = programModule();
    // A class this process registered before (a test's earlier run) is as good.
    classOK = RegisterClassExW(&c) != 0 || GetLastError() == kClassExists;
  }
  return *classOK;
}

// An ordinary hidden top-level window (a broadcast such as "TaskbarCreated"
// reaches top-level windows, not message-only ones); null when none can be made.
HWND makeWatchWindow() {
  if (!watchClass()) return nullptr;
  return CreateWindowExW(0, u"VelkorTaskbarWatch", u"", 0, 0, 0, 0, 0, nullptr, nullptr, programModule(), nullptr);
}

bool probe(HWND window, const base::LogFn& log) {
  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = kProbeIconID;
  d.uFlags = NIF_MESSAGE;
  d.uCallbackMessage = kProbeMessage;
  if (!Shell_NotifyIconW(NIM_ADD, &d)) return false;
  // Removal is tried twice; if both attempts fail this is just logged, since the accepted add has
  // already answered the question.
  bool removed = Shell_NotifyIconW(NIM_DELETE, &d) || Shell_NotifyIconW(NIM_DELETE, &d);
  if (!removed) base::Log(log, fmt::format("Значок: пробный значок области уведомлений не убран: {}", LastError()));
  return true;
}

void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

}  // namespace

bool TaskbarUp() { return FindWindowExW(nullptr, nullptr, u"Shell_TrayWnd", nullptr) != nullptr; }

bool NotifyAreaTakes(const base::LogFn& log) {
  HWND w = makeWatchWindow();
  if (!w) return true;
  bool takes = probe(w, log);
  DestroyWindow(w);
  return takes;
}

TaskbarWait WaitTaskbar(const base::Context& stop, std::chrono::nanoseconds limit, bool atOnce, base::Clock& clock,
                        const base::LogFn& log) {
  // Cleared before the window exists, so an announcement heard during an earlier wait does not
  // count for this one.
  taskbarCreated.store(false);
  HWND watch = makeWatchWindow();
  struct destroy {
    HWND w;
    ~destroy() {
      if (w) DestroyWindow(w);
    }
  } guard{watch};
  const base::Time deadline = clock.Now() + limit;
  std::optional<base::Time> upSince, refusedSince;
  auto refusedFor = [&] {
    return refusedSince ? std::chrono::nanoseconds(clock.Now() - *refusedSince) : std::chrono::nanoseconds(0);
  };
  for (;;) {
    pump();
    bool up = TaskbarUp();
    base::Time now = clock.Now();
    bool probeNow = false;
    if (up && (atOnce || taskbarCreated.load())) {
      probeNow = true;
    } else if (!up) {
      // Once the taskbar has been seen missing, its return has to settle like a new one: both
      // stretches start again and the atOnce shortcut is spent.
      upSince.reset();
      refusedSince.reset();
      atOnce = false;
    } else if (!upSince) {
      upSince = now;
    } else if (now - *upSince >= kSettle || !watch) {
      // With the taskbar up from 0 s and passes of 250 ms, the first probe falls at 10 s. Without
      // a watch window no announcement could be heard, so the second pass, at 250 ms, ends the
      // wait.
      probeNow = true;
    }
    if (probeNow) {
      if (!watch || probe(watch, log)) return {true, false, refusedFor()};
      // The stretch starts at the first refusal and goes on while the taskbar stays up; after 30 s
      // the wait ends with both up and refused set.
      if (!refusedSince) refusedSince = now;
      if (now - *refusedSince >= kRefusing) return {true, true, refusedFor()};
    }
    // Tested after the probe, so a limit of zero still gets one full pass.
    if (clock.Now() >= deadline) return {false, false, refusedFor()};
    if (clock.Sleep(stop, kPass)) return {false, false, refusedFor()};
  }
}

void forgetWatchClassForTests() {
  std::lock_guard lk(classMu);
  classOK.reset();
}

}  // namespace velkor::ui
