// What the tests see of the stand-in WebView2 loader (fake.cpp): a record of
// what the host asked of the runtime's objects, and the page's side of the web
// messages. Wine has no WebView2 runtime; this lets the host's own logic run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::win32::fakewebview2 {

// The process's environment speaks to a stand-in the test has not loaded itself
// (it must be found by the host's own search, and let go by it):
// kFail, read at each environment's creation: "environment-call" (the loader's
// call fails, as without an installed runtime), "environment" (the environment's
// handler gets an error) or "controller" (the controller's handler does).
// kCalled is set to "1" once the loader's export has been called; kLeft, when the
// library is unloaded, to how many of its objects and held handlers remain.
inline constexpr char16_t kFail[] = u"VELKOR_FAKE_WEBVIEW2_FAIL";
inline constexpr char16_t kCalled[] = u"VELKOR_FAKE_WEBVIEW2_CALLED";
inline constexpr char16_t kLeft[] = u"VELKOR_FAKE_WEBVIEW2_LEFT";

struct Record {
  int live = 0;      // the fake's objects alive now
  int handlers = 0;  // references the fake holds on the host's handlers
  int closed = 0;    // controller Close calls
  int focused = 0;   // controller MoveFocus calls
  int bounds[4] = {};  // the controller's last bounds: left, top, right, bottom
  int devTools = -1, contextMenus = -1, accelerators = -1;  // the value put; -1 when never put
  std::u16string userDataFolder;
  void* parent = nullptr;  // the window the controller was made in
  std::vector<std::u16string> scripts;   // added to run at document creation, in order
  std::vector<std::u16string> executed;  // run in the page
  std::vector<std::u16string> posted;    // posted to the page as JSON
  std::u16string navigated;              // the last document text loaded
};

// Exported by the fake: its record, and a web message from the page (raised
// to the host's handler on the calling thread, as the runtime raises it on the
// window's). Deliver answers 0 when a handler was there to take it.
using PFN_VelkorFakeRecord = Record* (*)();
using PFN_VelkorFakeDeliver = int32_t (*)(const char16_t* json);

}  // namespace velkor::win32::fakewebview2
