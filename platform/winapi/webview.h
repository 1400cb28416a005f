// The web-view host: a top-level window of its own with an embedded web view
// and the message loop of the thread that made it. On Windows it sits on the
// WebView2 runtime (WebView2Loader.dll); on Linux the substitute serves it with
// headless Chromium, or with a scripted page for tests where Chromium is absent.
// Every operation but Dispatch and PostClose runs on the window's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/winapi/window.h"

namespace velkor::winapi {

struct WebViewCreate {
  std::string title;
  int width = 0, height = 0;  // the whole window, device-independent pixels
  std::string dataFolder;     // the web view's user-data folder (a Windows path)
  bool debug = false;
  // The view's own right-click menu (reload, save, print, inspect) and its
  // browser keys (reload, print, find, zoom, history): WebView2's settings
  // AreDefaultContextMenusEnabled and AreBrowserAcceleratorKeysEnabled.
  bool contextMenus = true;
  bool browserAccelerators = true;
};

class WebView {
 public:
  virtual ~WebView() = default;
  virtual HWND Window() = 0;
  // Exposes window.<name>(...args) on every page; a call reaches fn on the
  // window thread with the arguments as a JSON array text; fn's result (JSON
  // text) or error settles the promise the page gets.
  using BindFn = std::function<base::Result<std::string>(const std::string& argsJSON)>;
  virtual base::Error Bind(const std::string& name, BindFn fn) = 0;
  virtual void Init(const std::string& script) = 0;   // runs at the start of every document
  virtual void SetHTML(const std::string& html) = 0;  // loads the document text
  virtual void Eval(const std::string& script) = 0;   // no result
  // Runs fn on the window thread through its message queue; from any thread,
  // after an optional delay. Dropped once the window is gone.
  virtual void Dispatch(std::function<void()> fn, std::chrono::milliseconds after = {}) = 0;
  // The message loop, until the window is destroyed (WM_CLOSE destroys it).
  virtual void Run() = 0;
  virtual void Destroy() = 0;  // destroys the window; Run returns
};

// Makes the host on the calling thread: a top-level window of its own, shown
// while the web view is made, centred, without an icon; nothing when the
// runtime cannot start.
std::unique_ptr<WebView> CreateWebView(const WebViewCreate& options);

}  // namespace velkor::winapi
