// The web-view host under Wine, which has no WebView2 runtime: without a loader
// it makes nothing; with the stand-in loader (testloader/) its own logic runs
// for real: window, settings, scripts, page calls, dispatch, closing, and every
// object of the runtime given back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf16.h"
#include "platform/winapi/webview.h"
#include "platform/win32/testloader/fake.h"
#include "platform/win32/system.h"
#include <objbase.h>

namespace velkor::win32 {
namespace {

using namespace std::chrono_literals;
namespace fake = fakewebview2;
using json = nlohmann::json;

std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}
std::wstring BuiltStandIn() { return ProgramFolder() + L"testloader\\WebView2Loader.dll"; }
std::wstring BesideProgram() { return ProgramFolder() + L"WebView2Loader.dll"; }

int ThreadWindows() {
  int n = 0;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND, LPARAM l) {
        ++*reinterpret_cast<int*>(l);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&n));
  return n;
}

std::wstring Env(const char16_t* name) {
  wchar_t buf[64];
  DWORD n = GetEnvironmentVariableW(W(name), buf, 64);
  return n > 0 && n < 64 ? std::wstring(buf, n) : std::wstring();
}

// Wine without a display makes top-level windows only with its null display
// driver (scripts/test-windows sets it in the prefix).
bool TopLevelWindows() {
  HWND w = CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}
#define ASSERT_TOP_LEVEL_WINDOWS() \
  ASSERT_TRUE(TopLevelWindows()) << "no top-level windows: HKCU\\Software\\Wine\\Drivers Graphics=null"

void Pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

winapi::WebViewCreate Options() {
  // As the program's windows ask: no menu of the view's own, no browser keys.
  return {.title = "Вход — Velkor",
          .width = 460,
          .height = 620,
          .dataFolder = "C:\\velkor-test\\WebView2",
          .debug = false,
          .contextMenus = false,
          .browserAccelerators = false};
}

// The stand-in put beside the test program, where the host looks first, and
// loaded by the test too for its record; taken away again at the end.
class StandInBeside {
 public:
  StandInBeside() {
    if (!CopyFileW(BuiltStandIn().c_str(), BesideProgram().c_str(), FALSE)) return;
    module_ = LoadLibraryW(BesideProgram().c_str());
    if (!module_) return;
    auto record = reinterpret_cast<fake::PFN_VelkorFakeRecord>(
        reinterpret_cast<void*>(GetProcAddress(module_, "VelkorFakeRecord")));
    deliver_ = reinterpret_cast<fake::PFN_VelkorFakeDeliver>(
        reinterpret_cast<void*>(GetProcAddress(module_, "VelkorFakeDeliver")));
    if (record) record_ = record();
  }
  ~StandInBeside() {
    if (module_) FreeLibrary(module_);
    DeleteFileW(BesideProgram().c_str());
  }
  fake::Record* record() const { return record_; }
  // A message from the page, raised to the host's handler on this thread.
  int32_t Deliver(const char16_t* msg) const { return deliver_(msg); }
  // Runs the loop until the stand-in holds none of the host's handlers: what
  // it still owes the host (scripts' completions) arrives through the loop.
  void Drain() const {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (record_->handlers > 0 && std::chrono::steady_clock::now() < until) {
      Pump();
      Sleep(5);
    }
  }

 private:
  HMODULE module_ = nullptr;
  fake::Record* record_ = nullptr;
  fake::PFN_VelkorFakeDeliver deliver_ = nullptr;
};

TEST(WebViewHost, NothingWithoutTheLoader) {
  ASSERT_EQ(GetFileAttributesW(BesideProgram().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(winapi::CreateWebView(Options()), nullptr);
  EXPECT_EQ(ThreadWindows(), 0);
}

// The loader found by the system's search (here a folder the process added,
// as the stand-in is not beside the program), and a runtime that cannot start
// at each of the three steps: nothing is made, no window stays, and the
// library is let go with none of its objects left.
TEST(WebViewHost, NothingWhenTheRuntimeCannotStart) {
  ASSERT_TOP_LEVEL_WINDOWS();
  DLL_DIRECTORY_COOKIE folder = AddDllDirectory((ProgramFolder() + L"testloader").c_str());
  ASSERT_NE(folder, nullptr);
  for (const wchar_t* fail : {L"environment-call", L"environment", L"controller"}) {
    SCOPED_TRACE(base::FromUTF16(reinterpret_cast<const char16_t*>(fail)));
    SetEnvironmentVariableW(W(fake::kFail), fail);
    SetEnvironmentVariableW(W(fake::kCalled), nullptr);
    SetEnvironmentVariableW(W(fake::kLeft), nullptr);
    EXPECT_EQ(winapi::CreateWebView(Options()), nullptr);
    EXPECT_EQ(Env(fake::kCalled), L"1");
    EXPECT_EQ(ThreadWindows(), 0);
    EXPECT_EQ(GetModuleHandleW(L"WebView2Loader.dll"), nullptr);
    EXPECT_EQ(Env(fake::kLeft), L"0");
  }
  SetEnvironmentVariableW(W(fake::kFail), nullptr);
  RemoveDllDirectory(folder);
}

TEST(WebViewHost, RunsThePageThroughTheRuntime) {
  ASSERT_TOP_LEVEL_WINDOWS();
  StandInBeside standIn;
  fake::Record* rec = standIn.record();
  ASSERT_NE(rec, nullptr);
  auto wv = winapi::CreateWebView(Options());
  ASSERT_NE(wv, nullptr);
  HWND hwnd = static_cast<HWND>(wv->Window());

  // The window: made on this thread, shown while the view was made, centred,
  // the title given; the view made in it with the program's settings.
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
  EXPECT_TRUE(IsWindowVisible(hwnd));
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(base::FromUTF16(reinterpret_cast<const char16_t*>(title)), "Вход — Velkor");
  RECT r{}, work{};
  GetWindowRect(hwnd, &r);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_NEAR((r.left + r.right) / 2, (work.left + work.right) / 2, 1);
  EXPECT_NEAR((r.top + r.bottom) / 2, (work.top + work.bottom) / 2, 1);
  EXPECT_EQ(rec->parent, static_cast<void*>(hwnd));
  EXPECT_EQ(rec->userDataFolder, u"C:\\velkor-test\\WebView2");
  EXPECT_EQ(rec->contextMenus, FALSE);
  EXPECT_EQ(rec->accelerators, FALSE);
  EXPECT_EQ(rec->devTools, FALSE);
  // The view fills the client area as the window is resized, and takes the
  // keyboard focus the window gets.
  auto client = [&] {
    RECT c{};
    GetClientRect(hwnd, &c);
    return std::vector<int>{c.left, c.top, c.right, c.bottom};
  };
  auto bounds = [&] { return std::vector<int>(rec->bounds, rec->bounds + 4); };
  EXPECT_EQ(bounds(), client());
  SetWindowPos(hwnd, nullptr, 0, 0, 700, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(bounds(), client());
  EXPECT_GT(rec->bounds[2], 0);
  int focused = rec->focused;
  SetFocus(nullptr);
  SetFocus(hwnd);
  EXPECT_GT(rec->focused, focused);

  DWORD windowThread = GetCurrentThreadId();
  std::vector<std::string> sums;
  DWORD sumThread = 0;
  ASSERT_FALSE(wv->Bind("sum", [&](const std::string& args) -> base::Result<std::string> {
    sums.push_back(args);
    sumThread = GetCurrentThreadId();
    return std::string("5");
  }));
  ASSERT_FALSE(wv->Bind("refuse", [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("отказано"));
  }));
  ASSERT_FALSE(wv->Bind("nothing", [](const std::string&) -> base::Result<std::string> { return std::string(); }));
  EXPECT_TRUE(wv->Bind("sum", [](const std::string&) -> base::Result<std::string> { return std::string("1"); }));
  wv->Init("window.started = true;");
  wv->SetHTML("<html><body>страница</body></html>");
  wv->Eval("document.title");

  // The bridge first, then each binding, then the caller's start script.
  ASSERT_EQ(rec->scripts.size(), 5u);
  EXPECT_NE(rec->scripts[0].find(u"chrome.webview"), std::u16string::npos);
  EXPECT_EQ(rec->scripts[1], u"window.__velkorBind(\"sum\");");
  EXPECT_EQ(rec->scripts[2], u"window.__velkorBind(\"refuse\");");
  EXPECT_EQ(rec->scripts[3], u"window.__velkorBind(\"nothing\");");
  EXPECT_EQ(rec->scripts[4], u"window.started = true;");
  EXPECT_EQ(rec->navigated, u"<html><body>страница</body></html>");
  EXPECT_EQ(rec->executed, std::vector<std::u16string>{u"document.title"});

  std::vector<std::string> order;
  DWORD otherThread = 0, delayedThread = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayedAfter{};
  wv->Dispatch(
      [&] {
        order.push_back("now");
        // The page calls, as the bridge posts them; and a message that is not a call.
        EXPECT_EQ(standIn.Deliver(u"{\"velkorCall\":7,\"name\":\"sum\",\"args\":[2,3]}"), 0);
        EXPECT_EQ(standIn.Deliver(u"{\"velkorCall\":8,\"name\":\"absent\",\"args\":[]}"), 0);
        EXPECT_EQ(standIn.Deliver(u"{\"velkorCall\":9,\"name\":\"refuse\",\"args\":[]}"), 0);
        EXPECT_EQ(standIn.Deliver(u"{\"velkorCall\":10,\"name\":\"nothing\",\"args\":[]}"), 0);
        EXPECT_EQ(standIn.Deliver(u"\"не вызов\""), 0);
      },
      {});
  std::thread other([&] { wv->Dispatch([&] { otherThread = GetCurrentThreadId(); }, {}); });
  other.join();
  wv->Dispatch(
      [&] {
        order.push_back("delayed");
        delayedThread = GetCurrentThreadId();
        delayedAfter = std::chrono::steady_clock::now() - start;
        wv->Destroy();
      },
      150ms);
  wv->Run();

  EXPECT_EQ(order, (std::vector<std::string>{"now", "delayed"}));
  EXPECT_EQ(otherThread, windowThread);
  EXPECT_EQ(delayedThread, windowThread);
  EXPECT_GE(delayedAfter, 140ms);
  EXPECT_EQ(sums, std::vector<std::string>{"[2,3]"});
  EXPECT_EQ(sumThread, windowThread);
  // Each call's answer went back to the page as a posted message, in order.
  ASSERT_EQ(rec->posted.size(), 4u);
  std::vector<json> replies;
  for (auto& p : rec->posted) replies.push_back(json::parse(base::FromUTF16(p)));
  EXPECT_EQ(replies[0], json::parse(R"({"velkorReply":true,"id":7,"ok":true,"value":5})"));
  EXPECT_EQ(replies[1], json::parse(R"({"velkorReply":true,"id":8,"ok":false,"error":"нет функции absent"})"));
  EXPECT_EQ(replies[2], json::parse(R"({"velkorReply":true,"id":9,"ok":false,"error":"отказано"})"));
  EXPECT_EQ(replies[3], json::parse(R"({"velkorReply":true,"id":10,"ok":true,"value":null})"));

  // Gone: the runtime's controller closed, later calls do nothing.
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(rec->closed, 1);
  bool late = false;
  wv->Dispatch([&] { late = true; }, {});
  wv->Dispatch([&] { late = true; }, 10ms);
  wv->Eval("late");
  wv->SetHTML("late");
  EXPECT_TRUE(wv->Bind("late", [](const std::string&) -> base::Result<std::string> { return std::string(); }));
  Sleep(30);
  Pump();
  EXPECT_FALSE(late);
  EXPECT_EQ(rec->executed.size(), 1u);
  // Dropped on another thread, as the program's windows drop theirs; the
  // window thread's apartment ended with the window (a new one starts afresh).
  std::thread([&] { wv.reset(); }).join();
  HRESULT fresh = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_EQ(fresh, S_OK);
  if (SUCCEEDED(fresh)) CoUninitialize();
  standIn.Drain();
  EXPECT_EQ(rec->handlers, 0);
  EXPECT_EQ(rec->live, 0);
  EXPECT_EQ(ThreadWindows(), 0);
}

// WM_CLOSE (the caption's button, or another thread's Close) destroys the
// window and ends the loop; a page call that closes its own window ends it too,
// its answer dropped. A delayed dispatch still waiting dies with the window.
TEST(WebViewHost, ClosingEndsTheLoop) {
  ASSERT_TOP_LEVEL_WINDOWS();
  StandInBeside standIn;
  fake::Record* rec = standIn.record();
  ASSERT_NE(rec, nullptr);
  for (bool fromPage : {false, true}) {
    SCOPED_TRACE(fromPage ? "page" : "WM_CLOSE");
    auto wv = winapi::CreateWebView(Options());
    ASSERT_NE(wv, nullptr);
    HWND hwnd = static_cast<HWND>(wv->Window());
    auto before = rec->posted.size();
    ASSERT_FALSE(wv->Bind("close", [&](const std::string&) -> base::Result<std::string> {
      wv->Destroy();
      return std::string("true");
    }));
    bool waited = false;
    wv->Dispatch([&] { waited = true; }, 10s);
    if (fromPage) {
      wv->Dispatch([&] { standIn.Deliver(u"{\"velkorCall\":1,\"name\":\"close\",\"args\":[]}"); }, {});
    } else {
      std::thread([hwnd] { PostMessageW(hwnd, WM_CLOSE, 0, 0); }).join();
    }
    wv->Run();
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(waited);
    EXPECT_EQ(rec->posted.size(), before);
    wv.reset();
    standIn.Drain();
    EXPECT_EQ(rec->handlers, 0);
    EXPECT_EQ(rec->live, 0);
  }
}

}  // namespace
}  // namespace velkor::win32
