// A stand-in WebView2Loader.dll for the host's tests: its environment,
// controller, web view and settings record what the host does, complete the
// creations through the calling thread's message loop as the runtime does, and
// count their references so a test sees every one given back.
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "platform/winapi/webview2.h"
#include "platform/win32/testloader/fake.h"
#include "platform/win32/system.h"
#include <objbase.h>

namespace velkor::win32::fakewebview2 {
namespace {

namespace wv2 = winapi::webview2;
using HR = winapi::HRESULT;
constexpr HR kOK = 0;
// The top bit marks an HRESULT as failed and makes the literal unsigned, hence the cast.
constexpr HR kFailed = static_cast<HR>(0x80004005);
constexpr HR kNotImpl = static_cast<HR>(0x80004001);
constexpr HR kNoInterface = static_cast<HR>(0x80004002);
constexpr HR kNoRuntime = static_cast<HR>(0x80070002);  // what the real loader answers without a runtime

// Built on first use and shared by every object in the library. VelkorFakeRecord hands out its
// address, so a test's pointer is good only while the library stays loaded.
Record& rec() {
  static Record r;
  return r;
}

// The system returns the length without the terminator when the value fits, and the needed size
// when it does not. So 1 to 63 is a whole value ("controller" gives 10), while an unset, empty or
// too long variable yields an empty string, which matches no failure.
std::wstring failing() {
  wchar_t buf[64];
  DWORD n = GetEnvironmentVariableW(W(kFail), buf, 64);
  return n > 0 && n < 64 ? std::wstring(buf, n) : std::wstring();
}

// Later, through the thread's message loop.
std::map<UINT_PTR, std::function<void()>>& later() {
  static std::map<UINT_PTR, std::function<void()>> m;
  return m;
}
// A timer repeats until killed, so it is killed first to make the call happen once. The function
// is moved out and its entry erased before it runs, because it may reach runLater again and change
// the map.
void CALLBACK fireLater(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto it = later().find(id);
  if (it == later().end()) return;
  auto fn = std::move(it->second);
  later().erase(it);
  fn();
}
// Without a window the system picks the timer's id and returns it, and that id is the key
// fireLater looks up. Nothing runs until the calling thread dispatches its messages, so a
// completion cannot arrive inside the call that asked for it.
void runLater(std::function<void()> fn) { later()[SetTimer(nullptr, 0, 1, &fireLater)] = std::move(fn); }

// A handler of the host's, held by the fake until it has been called; the
// object it is lent goes with the call (a reference the fake drops after).
template <class H, class T>
void invokeLater(H* handler, winapi::HRESULT hr, T arg, winapi::webview2::IUnknown* lent = nullptr) {
  // With nobody to call, the lent object's creation reference must still be dropped, or it would
  // stay in the live count.
  if (!handler) {
    if (lent) lent->Release();
    return;
  }
  // The caller may release its handler as soon as the creating call returns, so this reference
  // keeps it alive until the timer fires.
  handler->AddRef();
  ++rec().handlers;
  runLater([handler, hr, arg, lent] {
    // The lent object is released only after Invoke. A host that keeps it adds its own reference
    // inside: the count goes from 1 to 2, then back to 1 here. If the host adds none, the object
    // is deleted.
    handler->Invoke(hr, arg);
    handler->Release();
    --rec().handlers;
    if (lent) lent->Release();
  });
}

// Gives each fake object its COM identity and lifetime. The constructor and destructor keep the
// record's live count, and the reference count is a plain integer, so an object is to be used from
// one thread.
template <class I>
class Obj : public I {
 public:
  Obj() { ++rec().live; }
  virtual ~Obj() { --rec().live; }
  HR QueryInterface(const winapi::IID& iid, void** out) override {
    // A successful query hands out a new reference, which the caller must release; a refused one
    // nulls the output and leaves the count alone.
    if (iid == winapi::IID_IUnknown || answers(iid)) {
      this->AddRef();
      *out = static_cast<I*>(this);
      return kOK;
    }
    *out = nullptr;
    return kNoInterface;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // The new count is copied first because refs_ no longer exists after the delete.
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Names the interfaces a derived class supports; IUnknown is already handled by QueryInterface.
  virtual bool answers(const winapi::IID& iid) = 0;

 private:
  // The first reference belongs to whoever made the object, so new needs no AddRef after it.
  uint32_t refs_ = 1;
};

// Each pure virtual method needs a body before the class can be created. Methods that are not
// simulated fail and leave their outputs unwritten.
#define FAKE_NOTIMPL(name, params) \
  HR name params override { return kNotImpl; }
#define FAKE_NOEVENT(name)                                                                             \
  HR add_##name(void*, wv2::EventRegistrationToken*) override { return kNotImpl; }                    \
  HR remove_##name(wv2::EventRegistrationToken) override { return kNotImpl; }

// A string cannot be built from a null pointer, so null is recorded as empty text.
std::u16string text(winapi::PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Keeps no values of its own: the three simulated setters write to the shared record, so the
// values outlast this object and a later put overwrites an earlier one.
class Settings final : public Obj<wv2::ICoreWebView2Settings3> {
  bool answers(const winapi::IID& iid) override {
    return iid == wv2::IID_ICoreWebView2Settings || iid == wv2::IID_ICoreWebView2Settings2 ||
           iid == wv2::IID_ICoreWebView2Settings3;
  }
  FAKE_NOTIMPL(get_IsScriptEnabled, (BOOL*))
  FAKE_NOTIMPL(put_IsScriptEnabled, (BOOL))
  FAKE_NOTIMPL(get_IsWebMessageEnabled, (BOOL*))
  FAKE_NOTIMPL(put_IsWebMessageEnabled, (BOOL))
  FAKE_NOTIMPL(get_AreDefaultScriptDialogsEnabled, (BOOL*))
  FAKE_NOTIMPL(put_AreDefaultScriptDialogsEnabled, (BOOL))
  FAKE_NOTIMPL(get_IsStatusBarEnabled, (BOOL*))
  FAKE_NOTIMPL(put_IsStatusBarEnabled, (BOOL))
  FAKE_NOTIMPL(get_AreDevToolsEnabled, (BOOL*))
  HR put_AreDevToolsEnabled(BOOL v) override {
    // The record starts at -1, so a stored 0 shows that the host switched this off rather than
    // never setting it.
    rec().devTools = v;
    return kOK;
  }
  FAKE_NOTIMPL(get_AreDefaultContextMenusEnabled, (BOOL*))
  HR put_AreDefaultContextMenusEnabled(BOOL v) override {
    rec().contextMenus = v;
    return kOK;
  }
  FAKE_NOTIMPL(get_AreHostObjectsAllowed, (BOOL*))
  FAKE_NOTIMPL(put_AreHostObjectsAllowed, (BOOL))
  FAKE_NOTIMPL(get_IsZoomControlEnabled, (BOOL*))
  FAKE_NOTIMPL(put_IsZoomControlEnabled, (BOOL))
  FAKE_NOTIMPL(get_IsBuiltInErrorPageEnabled, (BOOL*))
  FAKE_NOTIMPL(put_IsBuiltInErrorPageEnabled, (BOOL))
  FAKE_NOTIMPL(get_UserAgent, (winapi::PWSTR*))
  FAKE_NOTIMPL(put_UserAgent, (winapi::PCWSTR))
  FAKE_NOTIMPL(get_AreBrowserAcceleratorKeysEnabled, (BOOL*))
  HR put_AreBrowserAcceleratorKeysEnabled(BOOL v) override {
    rec().accelerators = v;
    return kOK;
  }
};

class MessageArgs final : public Obj<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit MessageArgs(std::u16string json) : json_(std::move(json)) {}

 private:
  bool answers(const winapi::IID& iid) override { return iid == wv2::IID_ICoreWebView2WebMessageReceivedEventArgs; }
  FAKE_NOTIMPL(get_Source, (winapi::PWSTR*))
  HR get_WebMessageAsJson(winapi::PWSTR* out) override {
    // The size covers the terminator: a text of 2 units needs (2 + 1) * 2 = 6 bytes. The copy
    // comes from the COM task allocator because the receiver frees it with CoTaskMemFree.
    size_t bytes = (json_.size() + 1) * sizeof(char16_t);
    *out = static_cast<winapi::PWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*out, json_.c_str(), bytes);
    return kOK;
  }
  FAKE_NOTIMPL(TryGetWebMessageAsString, (winapi::PWSTR*))
  std::u16string json_;
};

class View;
// Holds no reference. The newest View sets it, and its destructor clears it, so it does not
// dangle.
View* current = nullptr;  // the live view, for Deliver

class View final : public Obj<wv2::ICoreWebView2> {
 public:
  View() { current = this; }
  ~View() override {
    // An older view may die after a newer one was made, and must not clear the newer one's entry.
    if (current == this) current = nullptr;
    dropHandler();
  }
  // Shared by removal, the controller's Close and the destructor. Clearing the pointer makes a
  // repeat call harmless, so the reference and the handlers count are given back once.
  void dropHandler() {
    if (onMessage_) {
      onMessage_->Release();
      --rec().handlers;
      onMessage_ = nullptr;
    }
  }
  // Answers 1 when no handler is registered and 0 once one has been called, whatever that handler
  // returned. The arguments die after the call unless the handler added a reference.
  int32_t deliver(const char16_t* json) {
    if (!onMessage_) return 1;
    auto* args = new MessageArgs(json);
    onMessage_->Invoke(this, args);
    args->Release();
    return 0;
  }

 private:
  bool answers(const winapi::IID& iid) override { return iid == wv2::IID_ICoreWebView2; }
  // Makes a new object at each call and passes its first reference to the caller, who must release
  // it.
  HR get_Settings(wv2::ICoreWebView2Settings** out) override {
    *out = new Settings();
    return kOK;
  }
  FAKE_NOTIMPL(get_Source, (winapi::PWSTR*))
  FAKE_NOTIMPL(Navigate, (winapi::PCWSTR))
  HR NavigateToString(winapi::PCWSTR html) override {
    rec().navigated = text(html);
    return kOK;
  }
  FAKE_NOEVENT(NavigationStarting)
  FAKE_NOEVENT(ContentLoading)
  FAKE_NOEVENT(SourceChanged)
  FAKE_NOEVENT(HistoryChanged)
  FAKE_NOEVENT(NavigationCompleted)
  FAKE_NOEVENT(FrameNavigationStarting)
  FAKE_NOEVENT(FrameNavigationCompleted)
  FAKE_NOEVENT(ScriptDialogOpening)
  FAKE_NOEVENT(PermissionRequested)
  FAKE_NOEVENT(ProcessFailed)
  HR AddScriptToExecuteOnDocumentCreated(
      winapi::PCWSTR script, wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    // The text is copied at once, while the handler runs later. The id given to it is a literal,
    // so the pointer is still valid then, and it is the same for every script.
    rec().scripts.push_back(text(script));
    invokeLater(done, kOK, static_cast<winapi::PCWSTR>(u"script"));
    return kOK;
  }
  FAKE_NOTIMPL(RemoveScriptToExecuteOnDocumentCreated, (winapi::PCWSTR))
  HR ExecuteScript(winapi::PCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    rec().executed.push_back(text(script));
    // Nothing is executed: the handler gets success with the JSON text null as the result.
    invokeLater(done, kOK, static_cast<winapi::PCWSTR>(u"null"));
    return kOK;
  }
  FAKE_NOTIMPL(CapturePreview, (int32_t, void*, void*))
  FAKE_NOTIMPL(Reload, ())
  HR PostWebMessageAsJson(winapi::PCWSTR json) override {
    rec().posted.push_back(text(json));
    return kOK;
  }
  FAKE_NOTIMPL(PostWebMessageAsString, (winapi::PCWSTR))
  HR add_WebMessageReceived(wv2::ICoreWebView2WebMessageReceivedEventHandler* handler,
                            wv2::EventRegistrationToken* token) override {
    if (onMessage_ || !handler) return kFailed;  // one is all the host ever adds
    onMessage_ = handler;
    // Held until dropHandler, and counted so that a handler left registered shows up in the
    // record.
    handler->AddRef();
    ++rec().handlers;
    token->value = 42;
    return kOK;
  }
  HR remove_WebMessageReceived(wv2::EventRegistrationToken token) override {
    // Only the token given out by add_WebMessageReceived is accepted. Removing again with it, or
    // after Close, still succeeds because dropHandler then does nothing.
    if (token.value != 42) return kFailed;
    dropHandler();
    return kOK;
  }
  FAKE_NOTIMPL(CallDevToolsProtocolMethod, (winapi::PCWSTR, winapi::PCWSTR, void*))
  FAKE_NOTIMPL(get_BrowserProcessId, (uint32_t*))
  FAKE_NOTIMPL(get_CanGoBack, (BOOL*))
  FAKE_NOTIMPL(get_CanGoForward, (BOOL*))
  FAKE_NOTIMPL(GoBack, ())
  FAKE_NOTIMPL(GoForward, ())
  FAKE_NOTIMPL(GetDevToolsProtocolEventReceiver, (winapi::PCWSTR, void**))
  FAKE_NOTIMPL(Stop, ())
  FAKE_NOEVENT(NewWindowRequested)
  FAKE_NOEVENT(DocumentTitleChanged)
  FAKE_NOTIMPL(get_DocumentTitle, (winapi::PWSTR*))
  FAKE_NOTIMPL(AddHostObjectToScript, (winapi::PCWSTR, void*))
  FAKE_NOTIMPL(RemoveHostObjectFromScript, (winapi::PCWSTR))
  FAKE_NOTIMPL(OpenDevToolsWindow, ())
  FAKE_NOEVENT(ContainsFullScreenElementChanged)
  FAKE_NOTIMPL(get_ContainsFullScreenElement, (BOOL*))
  FAKE_NOEVENT(WebResourceRequested)
  FAKE_NOTIMPL(AddWebResourceRequestedFilter, (winapi::PCWSTR, int32_t))
  FAKE_NOTIMPL(RemoveWebResourceRequestedFilter, (winapi::PCWSTR, int32_t))
  FAKE_NOEVENT(WindowCloseRequested)

  wv2::ICoreWebView2WebMessageReceivedEventHandler* onMessage_ = nullptr;
};

// Owns the view's first reference and gives it up on destruction. The view lives on if the host
// still holds a reference from get_CoreWebView2.
class Controller final : public Obj<wv2::ICoreWebView2Controller> {
 public:
  Controller() : view_(new View()) {}
  ~Controller() override {
    if (view_) view_->Release();
  }

 private:
  bool answers(const winapi::IID& iid) override { return iid == wv2::IID_ICoreWebView2Controller; }
  FAKE_NOTIMPL(get_IsVisible, (BOOL*))
  FAKE_NOTIMPL(put_IsVisible, (BOOL))
  FAKE_NOTIMPL(get_Bounds, (winapi::RECT*))
  HR put_Bounds(winapi::RECT r) override {
    rec().bounds[0] = r.left;
    rec().bounds[1] = r.top;
    rec().bounds[2] = r.right;
    rec().bounds[3] = r.bottom;
    return kOK;
  }
  FAKE_NOTIMPL(get_ZoomFactor, (double*))
  FAKE_NOTIMPL(put_ZoomFactor, (double))
  FAKE_NOEVENT(ZoomFactorChanged)
  FAKE_NOTIMPL(SetBoundsAndZoomFactor, (winapi::RECT, double))
  HR MoveFocus(int32_t) override {
    ++rec().focused;
    return kOK;
  }
  FAKE_NOEVENT(MoveFocusRequested)
  FAKE_NOEVENT(GotFocus)
  FAKE_NOEVENT(LostFocus)
  FAKE_NOEVENT(AcceleratorKeyPressed)
  FAKE_NOTIMPL(get_ParentWindow, (winapi::HWND*))
  FAKE_NOTIMPL(put_ParentWindow, (winapi::HWND))
  HR NotifyParentWindowPositionChanged() override { return kOK; }
  // As the runtime: a closed controller lets go of the page and its handlers.
  HR Close() override {
    ++rec().closed;
    // Only the handler goes; the view itself stays until its references are released, and a
    // message delivered to it now answers 1. Each further Close is counted again.
    if (view_) view_->dropHandler();
    return kOK;
  }
  HR get_CoreWebView2(wv2::ICoreWebView2** out) override {
    // The controller keeps its own reference, so the one handed out needs another.
    view_->AddRef();
    *out = view_;
    return kOK;
  }
  View* view_;
};

class Environment final : public Obj<wv2::ICoreWebView2Environment> {
  bool answers(const winapi::IID& iid) override { return iid == wv2::IID_ICoreWebView2Environment; }
  HR CreateCoreWebView2Controller(winapi::HWND parent,
                                  wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // Recorded before the failure check, so a creation that is made to fail still shows its parent
    // window.
    rec().parent = parent;
    if (failing() == L"controller") {
      // The call itself succeeds and the error arrives later through the handler, so the host's
      // asynchronous failure path is the one that runs.
      invokeLater(done, kFailed, static_cast<wv2::ICoreWebView2Controller*>(nullptr));
      return kOK;
    }
    wv2::ICoreWebView2Controller* c = new Controller();
    // The object is passed twice: once as the handler's argument, once as the reference to drop
    // after the call.
    invokeLater(done, kOK, c, c);
    return kOK;
  }
  FAKE_NOTIMPL(CreateWebResourceResponse, (void*, int32_t, winapi::PCWSTR, winapi::PCWSTR, void**))
  FAKE_NOTIMPL(get_BrowserVersionString, (winapi::PWSTR*))
  FAKE_NOEVENT(NewBrowserVersionAvailable)
};

}  // namespace
}  // namespace velkor::win32::fakewebview2

using namespace velkor::win32::fakewebview2;

// The entry the host finds by name. It marks the call in the process's environment before any
// failure is chosen, so a failed attempt is visible too, and that mark can be read without loading
// the library.
extern "C" __declspec(dllexport) velkor::winapi::HRESULT CreateCoreWebView2EnvironmentWithOptions(
    velkor::winapi::PCWSTR, velkor::winapi::PCWSTR userDataFolder, void*,
    velkor::winapi::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  SetEnvironmentVariableW(velkor::win32::W(kCalled), L"1");
  rec().userDataFolder = text(userDataFolder);
  // Fails straight away and the handler is never called, unlike the next case, where the call
  // succeeds and the handler receives the error.
  if (failing() == L"environment-call") return kNoRuntime;
  if (failing() == L"environment") {
    invokeLater(done, kNoRuntime, static_cast<velkor::winapi::webview2::ICoreWebView2Environment*>(nullptr));
    return kOK;
  }
  velkor::winapi::webview2::ICoreWebView2Environment* env = new Environment();
  invokeLater(done, kOK, env, env);
  return kOK;
}

extern "C" __declspec(dllexport) Record* VelkorFakeRecord() { return &rec(); }

extern "C" __declspec(dllexport) int32_t VelkorFakeDeliver(const char16_t* json) {
  // With no live view the answer is 1, the same as for a view without a handler.
  return current ? current->deliver(json) : 1;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    // Leaves the remainder where it can be read after the library is gone. A controller and its
    // view still alive plus one held handler give "3"; a host that released everything gives "0".
    SetEnvironmentVariableW(velkor::win32::W(kLeft), std::to_wstring(rec().live + rec().handlers).c_str());
  }
  return TRUE;
}
