// The tray icon host: the engine process's one notification-area icon with its
// tooltip and menu, following the shell's status record. It starts the icon
// over the notification-area icon library (systray.h) on a thread of its own,
// applies the icon, tooltip and menu entries that MenuOf gives for a status,
// runs the menu's actions on tasks of their own (a failing action is reported,
// never the end of the process), gets the icon back at the current DPI when
// Explorer restarts, and removes a dead icon that a killed process left behind
// (through the marker file "tray-icon" in the data folder).
// Thread-safety: Set, Stop and Remember may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/winapi/window.h"
#include "windows/ui/systray.h"
#include "windows/ui/views.h"

namespace velkor::ui {

// What the menu entries and the icon call; any may be absent.
struct TrayActions {
  std::function<void()> OpenFolder;   // "openFolder"
  std::function<void()> OpenSite;     // "openSite"
  std::function<void()> OpenTrash;    // "trash"
  std::function<void()> OpenWindow;   // "unsent", "settings", a left click on the icon
  std::function<void()> SignIn;       // "signIn"
  std::function<void()> SignInAgain;  // "signInAgain"
  std::function<void()> SignOut;      // "signOut"
};

class Tray {
 public:
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Applies icon, tooltip and menu for the status; nothing once stopping.
  void Set(const ShellStatus& status);
  // Removes the icon and ends the library's loop (waiting at most 2 s); runs once.
  void Stop();
  // Writes the marker file for this icon and keeps its path for Stop.
  base::Error Remember(const std::string& path);

  winapi::HWND Window() const { return hwnd_; }
  // The error of the last attempt to apply picture and tooltip (none after a success).
  base::Error NotifyError();

 private:
  friend base::Result<std::shared_ptr<Tray>> StartTray(TrayActions actions, base::LogFn log, base::Clock& clock);
  Tray(TrayActions actions, base::LogFn log);
  static winapi::LRESULT trayProc(winapi::HWND, uint32_t, winapi::WPARAM, winapi::LPARAM);
  void build();
  void applyNotify();  // mu_ held
  void reapply();
  void guard(const std::function<void()>& action);
  void runAction(std::function<void()> action);
  std::function<void()> actionFor(const std::string& key) const;

  TrayActions actions_;
  base::LogFn log_;
  winapi::HWND hwnd_ = nullptr;
  uint32_t wmTaskbarCreated_ = 0;
  winapi::WNDPROC oldProc_ = nullptr;
  base::Context done_;
  base::CancelFunc closeDone_;
  std::once_flag stopOnce_;
  std::thread thread_;
  std::mutex endedMu_;
  std::condition_variable endedCv_;
  bool ended_ = false;
  base::Group waiters_, tasks_;

  std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, winapi::HICON> icons_;
  std::map<std::string, systray::entry*> items_;
  std::map<std::string, MenuItem> shown_;
  std::string icon_, tooltip_, wantIcon_, wantTip_;
  base::Error notifyErr_;
  std::string mark_;
};

// The icon did not appear in the notification area in time.
inline const base::Error ErrTrayNotShown = base::Error::New("значок у часов не появился");

// Starts the icon and its menu; once per process (a second call fails with
// "значок уже запущен в этом процессе", also after a failed start). A menu not
// built within 5 s of clock gives up with ErrTrayNotShown.
base::Result<std::shared_ptr<Tray>> StartTray(TrayActions actions, base::LogFn log,
                                              base::Clock& clock = base::RealClock());

// The marker file's window handle and icon id; none when it cannot be read or
// names no window.
struct TrayMarkRecord {
  uint64_t hwnd = 0;
  uint32_t id = 0;
};
std::optional<TrayMarkRecord> TrayMark(const std::string& path);
// Removes the icon a marker names (when it names one), then the marker.
base::Error ForgetGhost(const std::string& path);

// Lets the process's menus follow the dark theme where the system can.
void darkMenus();

// For tests: forget that this process started a tray.
void forgetTrayStartedForTests();

}  // namespace velkor::ui
