// Test side of the substitute's web views: which host CreateWebView makes, and
// what a test (or a person's control program) sees and does in a live one.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/winapi/webview.h"

namespace velkor::winsim {

// Chromium when it is installed (the default), the scripted page, or none (the
// runtime "does not start").
enum class WebViews { Auto, Chromium, Scripted, None };
void UseWebViews(WebViews kind);
// The Chromium program the substitute runs, or "" when none is installed.
std::string ChromiumPath();

// What the host did to a live web view.
struct WebViewState {
  winapi::HWND hwnd = nullptr;
  bool chromium = false;
  std::string title;
  int width = 0, height = 0;
  bool visible = false, activated = false;
  std::vector<std::string> bound, inits, evals;  // evals: in the order run
  std::string html;
  std::string background;  // the default background the view was made with (AARRGGBB)
  bool debug = false, contextMenus = true, browserAccelerators = true;  // the settings it was made with
};
std::vector<WebViewState> LiveWebViews();
base::Result<WebViewState> WebViewOf(winapi::HWND hwnd);

// As the page would: calls a bound function with the arguments (a JSON array
// text) on the window thread and returns its result.
base::Result<std::string> PageCall(winapi::HWND hwnd, const std::string& name, const std::string& argsJSON);
// Chromium only: evaluates an expression in the page (awaiting a promise) and
// returns its value as JSON text.
base::Result<std::string> PageEval(winapi::HWND hwnd, const std::string& expression);

}  // namespace velkor::winsim
