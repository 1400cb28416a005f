// The web-view windows of the program (sign-in, status, sign-out): at most one
// window per kind in a process, each on its own thread running the web-view
// host's message loop. Scripts sent before the page is ready are held (at most
// 256, the newest) and run in order when the page's ready hook fires; the
// window shows then, or 3 s after it was made, whichever comes first.
// Windows follow the system theme and their monitor's DPI through the messages
// the system sends them. Every operation may be called from any thread; bound functions run on the
// window's own thread and must not wait for their own window to be gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/result.h"
#include "platform/winapi/webview.h"

namespace velkor::ui {

// What a caller asks of a new window.
struct Options {
  std::string Title;
  int Width = 0, Height = 0;  // the whole window, device-independent pixels
  bool Activate = false;      // take the foreground when shown
};

// A function the page may call by name: the arguments as a JSON array.
using Binding = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;
using Bindings = std::map<std::string, Binding>;

// The name of the ready hook every page calls once its document is loaded.
inline constexpr const char* ReadyHook = "__velkorReady";
// The script the host registers in every document: the ready hook on
// DOMContentLoaded, and no reload, print, save, search or zoom.
extern const std::string_view StartScript;
// The page text as a window wears it: with dark, the first "<html" gains
// data-theme="dark".
std::string Themed(std::string_view html, bool dark);

// A one-shot signal: closed once, waited for by any number of threads.
class OneShot {
 public:
  void Close();
  bool IsClosed() const;
  void Wait() const;
  bool WaitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class Windows;

class Window {
 public:
  // Runs the script in the page on the window thread; held while the page is
  // not ready; ignored when the window is not alive.
  void Eval(std::string script);
  // Eval of the call text of Script(name, args); fails only when Script fails.
  base::Error Call(std::string_view name, const std::vector<nlohmann::json>& args = {});
  // Shows the window or brings it forward; before the first show it only
  // remembers a wish to activate.
  void Show(bool activate);
  // Asks the window to close and returns at once.
  void Close();
  // Closed once the window is gone.
  const OneShot& Done() const { return done_; }

  const std::string& Kind() const { return kind_; }
  // The host window, for tests and the shell; null once creation failed.
  winapi::HWND Native() const { return hwnd_; }
  bool Alive() const;

 private:
  friend class Windows;
  explicit Window(Windows* owner, std::string kind) : owner_(owner), kind_(std::move(kind)) {}
  void thread(std::string html, Bindings bindings, Options options, base::Error* slot);
  void evalHere(std::string script);
  void flush();
  void firstShow(const char* reason);
  void showNow(bool activate);
  bool onThread() const;
  static winapi::LRESULT subclassProc(winapi::HWND hwnd, uint32_t msg, winapi::WPARAM w, winapi::LPARAM l);

  Windows* owner_;
  std::string kind_;
  OneShot started_, done_;
  std::unique_ptr<winapi::WebView> wv_;
  winapi::HWND hwnd_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<std::thread::id> tid_{};
  // Only on the window thread:
  bool dark_ = false, ready_ = false, dropped_ = false, shown_ = false, wantActivate_ = false;
  std::deque<std::string> pending_;
  winapi::WNDPROC oldProc_ = nullptr;
};

// The process's window registry.
class Windows {
 public:
  struct Config {
    std::string dataFolder;                             // the web views' user-data folder
    base::LogFn log;                                    // the process's standard logger
    std::chrono::milliseconds fallbackShow{3000};       // show even when the page never says ready
  };
  explicit Windows(Config config);
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // The live window of the kind, shown as asked, or a new one with the page.
  base::Result<std::shared_ptr<Window>> Open(const std::string& kind, const std::string& html,
                                             const Bindings& bindings, const Options& options);
  // Closes every window and waits for their threads.
  void CloseAll();

  static constexpr size_t MaxPending = 256;

 private:
  friend class Window;
  void forget(Window* w);

  Config config_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::vector<std::pair<std::shared_ptr<Window>, std::thread>> threads_;
};

}  // namespace velkor::ui
