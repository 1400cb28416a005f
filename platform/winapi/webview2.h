// The COM interfaces of the Microsoft Edge WebView2 runtime that the web-view
// host uses, and the loader's entry point. mingw-w64 ships no WebView2 header,
// so they are declared here from their published definitions: each interface's
// methods in the published order (a method's place in the table is its
// identity, so the ones the host never calls are declared too), each with its
// published interface id. Handlers the host never passes are opaque (void*).
//
// The loader, WebView2Loader.dll, comes with the program rather than with
// Windows: CreateCoreWebView2EnvironmentWithOptions is found by name at run time
// (platform/win32/webview.cpp says where it is looked for).
#pragma once

#include <cstdint>

#include "platform/winapi/types.h"
#include "platform/winapi/window.h"
#include "platform/winapi/winrt.h"

namespace velkor::winapi::webview2 {

// COM's calling convention is the platform's only one on 64-bit Windows, and
// an interface of pure virtual methods without a virtual destructor has the
// table COM expects.
static_assert(sizeof(void*) == 8, "the interfaces are declared for 64-bit Windows only");

// An add_ method fills one in and the matching remove_ method takes it back by value, so a host
// that means to unsubscribe has to keep it. It is a single 64-bit number, which the 64-bit calling
// convention passes in a register like a plain integer.
struct EventRegistrationToken {
  int64_t value;
};

// These three methods take slots 0 to 2 of the table. An interface that derives directly from this
// one starts its own methods at slot 3, so a method added here would shift every call made through
// those interfaces.
struct IUnknown {
  // By COM's rules a success hands back a pointer that already carries a reference, which the
  // caller must Release; an id the object does not know gives E_NOINTERFACE and a null pointer.
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;

// ParseGUID runs during compilation here, so a wrong digit or a misplaced dash reaches its throw
// and stops the build. This text gives Data1 0x4E8A3389, Data2 0xC9D8, Data3 0x4BD2 and a Data4
// that starts B6 B5 12.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler =
    ParseGUID("{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}");
// Handlers run the other way from the rest: the host implements the object and the runtime calls
// it. The runtime holds it by its reference count, so it must answer QueryInterface for IUnknown
// and for its own id, and must stay alive until the last Release.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // errorCode is tested before created is touched, since a failure brings no environment. The
  // pointer is lent for the length of the call, so a host that keeps it has to AddRef it before
  // returning.
  virtual HRESULT Invoke(HRESULT errorCode, ICoreWebView2Environment* created) = 0;
};

inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler =
    ParseGUID("{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}");
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT Invoke(HRESULT errorCode, ICoreWebView2Controller* created) = 0;
};

inline constexpr IID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler =
    ParseGUID("{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}");
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // id names the registered script for RemoveScriptToExecuteOnDocumentCreated. The text belongs to
  // the runtime, so it must be copied if it is needed after the call.
  virtual HRESULT Invoke(HRESULT errorCode, PCWSTR id) = 0;
};

inline constexpr IID IID_ICoreWebView2ExecuteScriptCompletedHandler =
    ParseGUID("{49511172-CC67-4BCA-9923-137112F4C4CC}");
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value arrives as JSON text: 1 + 1 gives 2, and a string arrives with its quotes.
  // A value that JSON cannot express, such as undefined, arrives as the text null.
  virtual HRESULT Invoke(HRESULT errorCode, PCWSTR resultObjectAsJson) = 0;
};

inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler =
    ParseGUID("{57213F19-00E6-49FA-8E07-898EA01ECBD2}");
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  // Unlike the completion handlers, which answer one request each, this one is invoked for each
  // message a page posts until its token is removed. args is lent for the call.
  virtual HRESULT Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventArgs =
    ParseGUID("{0F99A40C-E962-4207-9E92-E3D542EFF849}");
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // Out-texts are allocated by the runtime and freed with CoTaskMemFree.
  virtual HRESULT get_Source(PWSTR* source) = 0;
  virtual HRESULT get_WebMessageAsJson(PWSTR* json) = 0;
  // Succeeds only when the page posted a string, and gives it without quotes, where
  // get_WebMessageAsJson gives the same string quoted. Any other value gives a failure code, so
  // the HRESULT must be tested before the text is used.
  virtual HRESULT TryGetWebMessageAsString(PWSTR* text) = 0;
};

inline constexpr IID IID_ICoreWebView2Environment = ParseGUID("{B96D755E-0319-4E92-A296-23436F46A1FC}");
struct ICoreWebView2Environment : IUnknown {
  // The HRESULT says only whether the request was accepted; the controller, or the reason there is
  // none, comes later through handler. The thread must keep pumping messages, or the handler is
  // not called.
  virtual HRESULT CreateCoreWebView2Controller(HWND parent,
                                               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // Interfaces the host has no use for appear as void*. They are pointers in the real signature
  // too, so neither the table nor the way the arguments are passed changes.
  virtual HRESULT CreateWebResourceResponse(void* content, int32_t statusCode, PCWSTR reasonPhrase, PCWSTR headers,
                                            void** response) = 0;
  virtual HRESULT get_BrowserVersionString(PWSTR* version) = 0;
  virtual HRESULT add_NewBrowserVersionAvailable(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_NewBrowserVersionAvailable(EventRegistrationToken token) = 0;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON
inline constexpr int32_t COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0;

inline constexpr IID IID_ICoreWebView2Controller = ParseGUID("{4D00C0D1-9434-4EB6-8078-8697A560334F}");
// Controls the place of the view in its window; the page itself is reached through
// get_CoreWebView2. Its methods fill slots 3 to 25, so inserting, dropping or reordering a line
// makes the later calls land on the wrong method.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT put_IsVisible(BOOL visible) = 0;
  virtual HRESULT get_Bounds(RECT* bounds) = 0;
  // The rectangle is in the parent's client coordinates. The view does not follow its parent's
  // size by itself, so the host sets the bounds again whenever the client area changes.
  virtual HRESULT put_Bounds(RECT bounds) = 0;
  virtual HRESULT get_ZoomFactor(double* factor) = 0;
  virtual HRESULT put_ZoomFactor(double factor) = 0;
  virtual HRESULT add_ZoomFactorChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT MoveFocus(int32_t reason) = 0;
  virtual HRESULT add_MoveFocusRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT add_GotFocus(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT add_LostFocus(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT add_AcceleratorKeyPressed(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT put_ParentWindow(HWND parent) = 0;
  virtual HRESULT NotifyParentWindowPositionChanged() = 0;
  // Shuts the view down even while references to it are still held. Calls on the controller or its
  // view fail afterwards, so this comes last, just before the references are released.
  virtual HRESULT Close() = 0;
  virtual HRESULT get_CoreWebView2(ICoreWebView2** webview) = 0;
};

inline constexpr IID IID_ICoreWebView2Settings = ParseGUID("{E562E4F0-D7FA-43AC-8D71-C05150499F00}");
// The getter and setter pairs take slots 3 to 20. A changed setting applies from the next
// navigation, so settings meant for the first document are put before it is loaded.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT get_IsScriptEnabled(BOOL* v) = 0;
  virtual HRESULT put_IsScriptEnabled(BOOL v) = 0;
  virtual HRESULT get_IsWebMessageEnabled(BOOL* v) = 0;
  virtual HRESULT put_IsWebMessageEnabled(BOOL v) = 0;
  virtual HRESULT get_AreDefaultScriptDialogsEnabled(BOOL* v) = 0;
  virtual HRESULT put_AreDefaultScriptDialogsEnabled(BOOL v) = 0;
  virtual HRESULT get_IsStatusBarEnabled(BOOL* v) = 0;
  virtual HRESULT put_IsStatusBarEnabled(BOOL v) = 0;
  virtual HRESULT get_AreDevToolsEnabled(BOOL* v) = 0;
  virtual HRESULT put_AreDevToolsEnabled(BOOL v) = 0;
  virtual HRESULT get_AreDefaultContextMenusEnabled(BOOL* v) = 0;
  virtual HRESULT put_AreDefaultContextMenusEnabled(BOOL v) = 0;
  virtual HRESULT get_AreHostObjectsAllowed(BOOL* v) = 0;
  virtual HRESULT put_AreHostObjectsAllowed(BOOL v) = 0;
  virtual HRESULT get_IsZoomControlEnabled(BOOL* v) = 0;
  virtual HRESULT put_IsZoomControlEnabled(BOOL v) = 0;
  virtual HRESULT get_IsBuiltInErrorPageEnabled(BOOL* v) = 0;
  virtual HRESULT put_IsBuiltInErrorPageEnabled(BOOL v) = 0;
};

inline constexpr IID IID_ICoreWebView2Settings2 = ParseGUID("{EE9A0F68-F46C-4E32-AC23-EF8CAC224D2A}");
// Continues the table of ICoreWebView2Settings with slots 21 and 22. An object that knows only the
// base ends at slot 20, so the pointer must come from QueryInterface with this id; a cast from the
// base could call past the end of the table.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT get_UserAgent(PWSTR* agent) = 0;
  virtual HRESULT put_UserAgent(PCWSTR agent) = 0;
};

// Runtimes from 1.0.864.35 on; an older one answers E_NOINTERFACE and keeps
// its browser keys (the pages' start script cancels them too).
inline constexpr IID IID_ICoreWebView2Settings3 = ParseGUID("{FDB5AB74-AF33-4854-84F0-0A631DEB5EBA}");
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  virtual HRESULT get_AreBrowserAcceleratorKeysEnabled(BOOL* v) = 0;
  virtual HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL v) = 0;
};

inline constexpr IID IID_ICoreWebView2 = ParseGUID("{76ECEACB-0462-4D94-AC83-423A6793775E}");
struct ICoreWebView2 : IUnknown {
  virtual HRESULT get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT get_Source(PWSTR* uri) = 0;
  virtual HRESULT Navigate(PCWSTR uri) = 0;
  virtual HRESULT NavigateToString(PCWSTR html) = 0;
  virtual HRESULT add_NavigationStarting(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_NavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT add_ContentLoading(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ContentLoading(EventRegistrationToken token) = 0;
  virtual HRESULT add_SourceChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_SourceChanged(EventRegistrationToken token) = 0;
  virtual HRESULT add_HistoryChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_HistoryChanged(EventRegistrationToken token) = 0;
  virtual HRESULT add_NavigationCompleted(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_NavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT add_FrameNavigationStarting(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT add_FrameNavigationCompleted(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT add_ScriptDialogOpening(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
  virtual HRESULT add_PermissionRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_PermissionRequested(EventRegistrationToken token) = 0;
  virtual HRESULT add_ProcessFailed(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ProcessFailed(EventRegistrationToken token) = 0;
  // The script runs only in documents created after the registration has finished, and there
  // before the page's own scripts. When the first document must have it, navigation has to wait
  // for the handler.
  virtual HRESULT AddScriptToExecuteOnDocumentCreated(
      PCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT RemoveScriptToExecuteOnDocumentCreated(PCWSTR id) = 0;
  // Runs in the current top-level document and returns before the script has finished. handler may
  // be null when the value is not wanted.
  virtual HRESULT ExecuteScript(PCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT CapturePreview(int32_t format, void* stream, void* handler) = 0;
  virtual HRESULT Reload() = 0;
  virtual HRESULT PostWebMessageAsJson(PCWSTR json) = 0;
  virtual HRESULT PostWebMessageAsString(PCWSTR text) = 0;
  virtual HRESULT add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                         EventRegistrationToken* token) = 0;
  virtual HRESULT remove_WebMessageReceived(EventRegistrationToken token) = 0;
  virtual HRESULT CallDevToolsProtocolMethod(PCWSTR method, PCWSTR paramsAsJson, void* handler) = 0;
  virtual HRESULT get_BrowserProcessId(uint32_t* pid) = 0;
  virtual HRESULT get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT GoBack() = 0;
  virtual HRESULT GoForward() = 0;
  virtual HRESULT GetDevToolsProtocolEventReceiver(PCWSTR eventName, void** receiver) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT add_NewWindowRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_NewWindowRequested(EventRegistrationToken token) = 0;
  virtual HRESULT add_DocumentTitleChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_DocumentTitleChanged(EventRegistrationToken token) = 0;
  virtual HRESULT get_DocumentTitle(PWSTR* title) = 0;
  virtual HRESULT AddHostObjectToScript(PCWSTR name, void* object) = 0;
  virtual HRESULT RemoveHostObjectFromScript(PCWSTR name) = 0;
  virtual HRESULT OpenDevToolsWindow() = 0;
  virtual HRESULT add_ContainsFullScreenElementChanged(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_ContainsFullScreenElementChanged(EventRegistrationToken token) = 0;
  virtual HRESULT get_ContainsFullScreenElement(BOOL* contains) = 0;
  virtual HRESULT add_WebResourceRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_WebResourceRequested(EventRegistrationToken token) = 0;
  virtual HRESULT AddWebResourceRequestedFilter(PCWSTR uri, int32_t context) = 0;
  virtual HRESULT RemoveWebResourceRequestedFilter(PCWSTR uri, int32_t context) = 0;
  virtual HRESULT add_WindowCloseRequested(void* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT remove_WindowCloseRequested(EventRegistrationToken token) = 0;
};

// The loader's export. browserFolder null: the installed Evergreen runtime;
// options null: the defaults. The handler is called on the calling thread,
// through its message loop.
using PFN_CreateCoreWebView2EnvironmentWithOptions =
    HRESULT (*)(PCWSTR browserFolder, PCWSTR userDataFolder, void* options,
                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace velkor::winapi::webview2
