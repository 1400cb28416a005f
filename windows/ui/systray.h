// The notification-area icon library the tray host runs over: on one thread it
// owns a hidden window of class "SystrayClass", the notification icon 100 of
// that window and its pop-up menu, and runs the window's message loop. A left
// click calls the tap handler; a right click shows the menu of the visible
// entries, and a chosen entry is sent on its click channel; a new taskbar
// ("TaskbarCreated") gets the icon added again. The menu opens at the mouse
// pointer with the icon window in the foreground, and a message posted after it
// closes lets the next right click open it at once, as Windows expects of a
// notification icon's menu. One instance per process.
// Entries may be changed from any thread; run and its message loop stay on
// the thread that called run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "platform/winapi/window.h"

namespace velkor::ui {

inline constexpr uint32_t kTrayIconID = 100;

// A title as the menu is to show it: every "&" doubled (a single one would
// underline the next character and vanish) and tabs as blanks (a tab would
// open a right-hand accelerator column).
std::u16string MenuText(std::string_view title);

class systray {
 public:
  struct entry {
    uintptr_t id = 0;
    bool separator = false;
    std::string title;
    bool visible = true, enabled = true;
    base::Chan<bool> clicks{16};
  };

  static systray& instance();

  // Registers the class, makes the window, adds the icon, calls onReady and
  // runs the loop until quit. Returns when the loop ends.
  void run(const std::function<void()>& onReady);
  // Ends the loop; only the first call in the process has an effect.
  void quit();
  void setTap(std::function<void()> tap);

  entry* addItem(const std::string& title, const std::string& tooltip);
  void addSeparator();
  void hide(entry* e);
  void show(entry* e);
  void setTitle(entry* e, const std::string& title);
  void enable(entry* e);
  void disable(entry* e);

  // For tests: a new instance state, so a later run in the same process starts afresh.
  void resetForTests();

 private:
  static winapi::LRESULT proc(winapi::HWND hwnd, uint32_t msg, winapi::WPARAM w, winapi::LPARAM l);
  void addIcon();
  void showMenu();

  std::mutex mu_;
  std::vector<std::unique_ptr<entry>> entries_;
  std::function<void()> tap_;
  winapi::HWND hwnd_ = nullptr;
  std::atomic<bool> quitAsked_{false};
  uint32_t taskbarCreated_ = 0;
};

}  // namespace velkor::ui
