// The web-view host over the WebView2 runtime: a top-level window of its own,
// the runtime's controller filling its client area, and the window thread's
// message loop. Everything the runtime calls back (creation, page messages)
// arrives on the window thread through that loop.
//
// Page calls of bound functions travel as web messages: the bridge script
// (added before any other) gives each bound name a function returning a
// promise, whose call posts {velkorCall, name, args}; the answer goes back as a
// posted JSON message {velkorReply, id, ok, value | error} that settles it.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/utf16.h"
#include "platform/winapi/webview.h"
#include "platform/winapi/webview2.h"
#include "platform/win32/comcallback.h"
#include "platform/win32/system.h"
// COM of ole32, which the lean windows.h leaves out.
#include <objbase.h>

namespace velkor::win32 {
namespace {

namespace wv2 = winapi::webview2;
using json = nlohmann::json;

constexpr UINT kRun = WM_APP + 0x31;  // run what Dispatch queued
constexpr UINT kArm = WM_APP + 0x32;  // start the timers of delayed dispatches
constexpr wchar_t kClass[] = L"VelkorWebViewHost";
constexpr wchar_t kLoader[] = L"WebView2Loader.dll";

// Runs in every document before the page's own scripts.
constexpr char kBridge[] =
    "(function(){var v=window.chrome&&window.chrome.webview;if(!v||window.__velkorBind)return;"
    "var n=0,w={};"
    "v.addEventListener('message',function(e){var m=e.data;if(!m||m.velkorReply!==true)return;"
    "var p=w[m.id];if(!p)return;delete w[m.id];if(m.ok){p[0](m.value);}else{p[1](new Error(m.error));}});"
    "Object.defineProperty(window,'__velkorBind',{value:function(name){window[name]=function(){"
    "var a=Array.prototype.slice.call(arguments),i=++n;return new Promise(function(res,rej){w[i]=[res,rej];"
    "v.postMessage({velkorCall:i,name:name,args:a});});};}});})();";

HWND H(winapi::HWND h) { return static_cast<HWND>(h); }

// The loader ships with an application, not with Windows or the runtime, so
// the system folder alone (where LazyProc looks) would never have it: the copy
// beside the program is taken first. Otherwise the system's safe search (the
// program's folder, the system folder and folders the process added), never
// the current folder, where a planted DLL would run as the program. Each host
// holds the library until its last COM object is released, so a machine
// without it is asked again at the next window.
HMODULE LoadLoader() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n > 0 && n < path.size()) {
    path.resize(n);
    path.resize(path.find_last_of(L'\\') + 1);
    path += kLoader;
    // Its own dependencies are looked for in its folder, not the current one.
    if (HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return m;
  }
  return LoadLibraryExW(kLoader, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// A COM pointer released when it goes.
template <class T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // Takes over the reference the caller holds (a new object's first one).
  void attach(T* p) {
    reset();
    p_ = p;
  }
  // Keeps a pointer that is only lent (a callback's argument).
  void keep(T* p) {
    reset();
    p_ = p;
    if (p_) p_->AddRef();
  }
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

class Host final : public winapi::WebView {
 public:
  static std::unique_ptr<Host> Make(const winapi::WebViewCreate& o);
  ~Host() override;

  winapi::HWND Window() override { return hwnd_; }
  base::Error Bind(const std::string& name, BindFn fn) override;
  void Init(const std::string& script) override { addScript(script); }
  void SetHTML(const std::string& html) override;
  void Eval(const std::string& script) override;
  void Dispatch(std::function<void()> fn, std::chrono::milliseconds after) override;
  void Run() override;
  void Destroy() override {
    if (hwnd_ && !destroyed_) DestroyWindow(H(hwnd_));
  }

 private:
  Host() = default;
  bool start(const winapi::WebViewCreate& o, wv2::PFN_CreateCoreWebView2EnvironmentWithOptions create);
  bool pumpUntil(const bool& done);
  template <class Handler, class T, class Start>
  bool awaitCreated(const winapi::IID& iid, Com<T>& out, Start start);
  HRESULT addScript(const std::string& script);
  void onMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args);
  void call(int64_t id, const std::string& name, const std::string& args);
  void answer(int64_t id, const base::Result<std::string>& r);
  void runReady();
  void arm();
  void fire(UINT_PTR timer);
  void fitBounds();
  void teardown();
  LRESULT proc(UINT msg, WPARAM w, LPARAM l);
  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l);

  HMODULE loader_ = nullptr;
  bool com_ = false;  // the window thread's apartment is ours to end
  DWORD thread_ = 0;
  winapi::HWND hwnd_ = nullptr;
  std::atomic<bool> destroyed_{false};
  Com<wv2::ICoreWebView2Environment> env_;
  Com<wv2::ICoreWebView2Controller> controller_;
  Com<wv2::ICoreWebView2> view_;
  // The callbacks the runtime holds; cut off at teardown, so none reaches a
  // host that is gone however long the runtime keeps them.
  Com<ComCallback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                  wv2::ICoreWebView2WebMessageReceivedEventArgs*>>
      onMessage_;
  Com<ComCallback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, winapi::HRESULT,
                  winapi::PCWSTR>>
      scriptAdded_;
  Com<ComCallback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, winapi::HRESULT, winapi::PCWSTR>> scriptRun_;
  wv2::EventRegistrationToken messageToken_{};
  bool messageAdded_ = false;
  std::map<std::string, BindFn> fns_;  // window thread only

  struct Timed {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  bool gone_ = false;
  std::vector<std::function<void()>> ready_;
  std::vector<Timed> unarmed_;
  std::map<UINT_PTR, std::function<void()>> armed_;
  UINT_PTR nextTimer_ = 1;
};

std::unique_ptr<Host> Host::Make(const winapi::WebViewCreate& o) {
  HMODULE loader = LoadLoader();
  if (!loader) return nullptr;
  std::unique_ptr<Host> h(new Host());
  h->loader_ = loader;
  auto create = reinterpret_cast<wv2::PFN_CreateCoreWebView2EnvironmentWithOptions>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) return nullptr;
  // The runtime's objects live in a single-threaded apartment: the window's.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  h->com_ = SUCCEEDED(hr);
  h->thread_ = GetCurrentThreadId();
  if (!h->start(o, create)) return nullptr;
  return h;
}

bool Host::start(const winapi::WebViewCreate& o, wv2::PFN_CreateCoreWebView2EnvironmentWithOptions create) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = &Host::wndProc;
  c.hInstance = instance;
  c.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  c.lpszClassName = kClass;
  if (!RegisterClassExW(&c) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

  // Centred on the primary monitor's work area at the system's scale; the
  // caller places it again for the monitor it lands on.
  int dpi = 96;
  if (HDC dc = GetDC(nullptr)) {
    dpi = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
  }
  int width = MulDiv(o.width, dpi, 96);
  int height = MulDiv(o.height, dpi, 96);
  ::RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int x = work.left + ((work.right - work.left) - width) / 2;
  int y = work.top + ((work.bottom - work.top) - height) / 2;
  auto title = base::ToUTF16(o.title);
  HWND hwnd = CreateWindowExW(0, kClass, W(title.c_str()), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr,
                              nullptr, instance, this);
  if (!hwnd) return false;
  // The runtime draws into a window that is on screen; a caller that does not
  // want it seen yet cloaks it meanwhile.
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);

  onMessage_.attach(new ComCallback<wv2::ICoreWebView2WebMessageReceivedEventHandler, wv2::ICoreWebView2*,
                                  wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
      wv2::IID_ICoreWebView2WebMessageReceivedEventHandler,
      [this](wv2::ICoreWebView2*, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
        onMessage(args);
        return S_OK;
      }));
  // keep() took its own reference
  scriptAdded_.attach(new ComCallback<wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                                    winapi::HRESULT, winapi::PCWSTR>(
      wv2::IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [](winapi::HRESULT, winapi::PCWSTR) { return S_OK; }));

  scriptRun_.attach(new ComCallback<wv2::ICoreWebView2ExecuteScriptCompletedHandler, winapi::HRESULT, winapi::PCWSTR>(
      wv2::IID_ICoreWebView2ExecuteScriptCompletedHandler, [](winapi::HRESULT, winapi::PCWSTR) { return S_OK; }));

  // The environment, then the controller: each arrives through the loop.
  auto folder = base::ToUTF16(o.dataFolder);
  bool ok = awaitCreated<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      wv2::IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, env_, [&](auto* handler) {
        return create(nullptr, folder.empty() ? nullptr : folder.c_str(), nullptr, handler);
      });
  ok = ok && awaitCreated<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                 wv2::IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, controller_,
                 [&](auto* handler) { return env_->CreateCoreWebView2Controller(hwnd_, handler); });
  ok = ok && SUCCEEDED(controller_->get_CoreWebView2(view_.out())) && view_;
  if (!ok) {
    Destroy();
    return false;
  }

  {
    Com<wv2::ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.out())) && settings) {
      settings->put_AreDevToolsEnabled(o.debug ? TRUE : FALSE);
      settings->put_AreDefaultContextMenusEnabled(o.contextMenus ? TRUE : FALSE);
      Com<wv2::ICoreWebView2Settings3> settings3;
      if (SUCCEEDED(settings->QueryInterface(wv2::IID_ICoreWebView2Settings3,
                                             reinterpret_cast<void**>(settings3.out()))) &&
          settings3) {
        settings3->put_AreBrowserAcceleratorKeysEnabled(o.browserAccelerators ? TRUE : FALSE);
      }
    }
  }
  fitBounds();
  if (FAILED(view_->add_WebMessageReceived(onMessage_.get(), &messageToken_)) || FAILED(addScript(kBridge))) {
    Destroy();
    return false;
  }
  messageAdded_ = true;
  // Keyboard focus goes to the page while the window has it.
  if (GetFocus() == H(hwnd_)) controller_->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  return true;
}

// Runs the loop until a creation callback has come, or the window is gone (the
// user closed it meanwhile) or the thread was told to quit.
bool Host::pumpUntil(const bool& done) {
  MSG m;
  while (!done && !destroyed_) {
    int r = GetMessageW(&m, nullptr, 0, 0);
    if (r <= 0) {
      if (r == 0) PostQuitMessage(static_cast<int>(m.wParam));  // for the loop that owns the quit
      return false;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return done && !destroyed_;
}

// Starts one of the runtime's creations and runs the loop until its handler
// has the object (kept in out) or its failure.
template <class Handler, class T, class Start>
bool Host::awaitCreated(const winapi::IID& iid, Com<T>& out, Start start) {
  bool done = false;
  HRESULT result = E_FAIL;
  auto* handler = new ComCallback<Handler, winapi::HRESULT, T*>(iid, [&](winapi::HRESULT hr, T* created) {
    result = hr;
    if (SUCCEEDED(hr) && !destroyed_) out.keep(created);
    done = true;
    return S_OK;
  });
  bool ok = SUCCEEDED(start(handler)) && pumpUntil(done) && SUCCEEDED(result) && out;
  handler->Detach();  // the locals it refers to end here
  handler->Release();
  return ok;
}

Host::~Host() {
  if (hwnd_ && !destroyed_) DestroyWindow(H(hwnd_));
  teardown();
  onMessage_.reset();
  scriptAdded_.reset();
  scriptRun_.reset();
  if (loader_) FreeLibrary(loader_);
}

// The window is being destroyed: every dispatch still waiting is dropped, the
// callbacks are cut off and every object of the runtime released.
void Host::teardown() {
  std::vector<std::function<void()>> ready;
  std::vector<Timed> unarmed;
  std::map<UINT_PTR, std::function<void()>> armed;
  {
    std::lock_guard lock(mu_);
    gone_ = true;
    ready.swap(ready_);
    unarmed.swap(unarmed_);
    armed.swap(armed_);
  }
  if (hwnd_) {
    for (auto& [id, fn] : armed) KillTimer(H(hwnd_), id);
  }
  if (view_ && messageAdded_) view_->remove_WebMessageReceived(messageToken_);
  messageAdded_ = false;
  if (onMessage_) onMessage_->Detach();
  if (scriptAdded_) scriptAdded_->Detach();
  if (scriptRun_) scriptRun_->Detach();
  view_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
  env_.reset();
  fns_.clear();
  // The apartment ends on its own thread, after the last of the runtime's
  // objects; the host object itself may be dropped later on another thread.
  if (com_ && GetCurrentThreadId() == thread_) {
    CoUninitialize();
    com_ = false;
  }
}

base::Error Host::Bind(const std::string& name, BindFn fn) {
  if (!view_) return base::Error::New("окно закрыто");
  if (fns_.count(name)) return base::Error::New("имя уже привязано");
  if (HRESULT hr = addScript("window.__velkorBind(" + json(name).dump(-1, ' ', false, json::error_handler_t::replace) + ");"); FAILED(hr)) {
    return base::Errorf("WebView2 не принял сценарий привязки: 0x{:08X}", static_cast<uint32_t>(hr));
  }
  fns_[name] = std::move(fn);
  return {};
}

HRESULT Host::addScript(const std::string& script) {
  if (!view_) return E_FAIL;
  auto text = base::ToUTF16(script);
  return view_->AddScriptToExecuteOnDocumentCreated(text.c_str(), scriptAdded_.get());
}

void Host::SetHTML(const std::string& html) {
  if (view_) view_->NavigateToString(base::ToUTF16(html).c_str());
}

void Host::Eval(const std::string& script) {
  if (view_) view_->ExecuteScript(base::ToUTF16(script).c_str(), scriptRun_.get());
}

// A page's message: a call of a bound function, or something else the page
// posted, which is not ours and is left alone.
void Host::onMessage(wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args) return;
  winapi::PWSTR text = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&text)) || !text) return;
  std::string utf8 = base::FromUTF16(std::u16string_view(text));
  CoTaskMemFree(text);
  json msg = json::parse(utf8, nullptr, false);
  if (!msg.is_object() || !msg.contains("velkorCall") || !msg["velkorCall"].is_number_integer() ||
      !msg.contains("name") || !msg["name"].is_string() || !msg.contains("args") || !msg["args"].is_array()) {
    return;
  }
  int64_t id = msg["velkorCall"].get<int64_t>();
  std::string name = msg["name"].get<std::string>();
  std::string argsJSON = msg["args"].dump(-1, ' ', false, json::error_handler_t::replace);
  // Not inside the runtime's event: the function may close the window, which
  // releases the very objects raising it.
  Dispatch([this, id, name = std::move(name), argsJSON = std::move(argsJSON)] { call(id, name, argsJSON); }, {});
}

void Host::call(int64_t id, const std::string& name, const std::string& args) {
  auto it = fns_.find(name);
  if (it == fns_.end()) {
    answer(id, base::Result<std::string>(base::Fail(base::Error::New("нет функции " + name))));
    return;
  }
  BindFn fn = it->second;  // the function may bind or unbind meanwhile
  answer(id, fn(args));
}

void Host::answer(int64_t id, const base::Result<std::string>& r) {
  if (!view_) return;
  json reply = {{"velkorReply", true}, {"id", id}};
  if (r) {
    json value = r->empty() ? json(nullptr) : json::parse(*r, nullptr, false);
    if (value.is_discarded()) {
      reply["ok"] = false;
      reply["error"] = "ответ программы — не JSON";
    } else {
      reply["ok"] = true;
      reply["value"] = std::move(value);
    }
  } else {
    reply["ok"] = false;
    reply["error"] = r.error().Message();
  }
  auto text = base::ToUTF16(reply.dump(-1, ' ', false, json::error_handler_t::replace));
  view_->PostWebMessageAsJson(text.c_str());
}

void Host::Dispatch(std::function<void()> fn, std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  if (gone_ || !hwnd_) return;
  if (after.count() <= 0) {
    ready_.push_back(std::move(fn));
    PostMessageW(H(hwnd_), kRun, 0, 0);
  } else {
    // Timers belong to the window's thread: it starts them when it reads kArm.
    unarmed_.push_back({std::chrono::steady_clock::now() + after, std::move(fn)});
    PostMessageW(H(hwnd_), kArm, 0, 0);
  }
}

void Host::runReady() {
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu_);
    now.swap(ready_);
  }
  for (auto& fn : now) {
    if (destroyed_) break;
    fn();
  }
}

void Host::arm() {
  std::vector<std::pair<UINT_PTR, std::chrono::steady_clock::time_point>> start;
  {
    std::lock_guard lock(mu_);
    for (auto& t : unarmed_) {
      UINT_PTR id = nextTimer_++;
      armed_[id] = std::move(t.fn);
      start.push_back({id, t.at});
    }
    unarmed_.clear();
  }
  auto now = std::chrono::steady_clock::now();
  for (auto& [id, at] : start) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    SetTimer(H(hwnd_), id, static_cast<UINT>(std::max<int64_t>(left, USER_TIMER_MINIMUM)), nullptr);
  }
}

void Host::fire(UINT_PTR timer) {
  KillTimer(H(hwnd_), timer);
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    auto it = armed_.find(timer);
    if (it == armed_.end()) return;
    fn = std::move(it->second);
    armed_.erase(it);
  }
  fn();
}

void Host::fitBounds() {
  if (!controller_) return;
  ::RECT r{};
  GetClientRect(H(hwnd_), &r);
  controller_->put_Bounds(winapi::RECT{r.left, r.top, r.right, r.bottom});
}

void Host::Run() {
  MSG m;
  while (!destroyed_ && GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

LRESULT Host::proc(UINT msg, WPARAM w, LPARAM l) {
  HWND hwnd = H(hwnd_);
  switch (msg) {
    case kRun:
      runReady();
      return 0;
    case kArm:
      arm();
      return 0;
    case WM_TIMER:
      fire(w);
      return 0;
    case WM_SIZE:
      fitBounds();
      return 0;
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(wv2::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      teardown();
      destroyed_ = true;
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, w, l);
  }
}

LRESULT CALLBACK Host::wndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_NCCREATE) {
    auto* host = static_cast<Host*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
    host->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  }
  auto* host = reinterpret_cast<Host*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!host) return DefWindowProcW(hwnd, msg, w, l);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return DefWindowProcW(hwnd, msg, w, l);
  }
  return host->proc(msg, w, l);
}

}  // namespace
}  // namespace velkor::win32

namespace velkor::winapi {

std::unique_ptr<WebView> CreateWebView(const WebViewCreate& options) { return win32::Host::Make(options); }

}  // namespace velkor::winapi
