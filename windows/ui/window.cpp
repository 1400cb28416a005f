/*
 * Runs each web-view window on its own thread and carries requests from other threads to it.
 * Windows::Open registers a Window and starts its thread, which makes the view, binds the
 * functions, hooks the host window's procedure, closes started_ and runs the message loop. Callers
 * wait for started_ before they use wv_ or hwnd_, then hand work over with Dispatch. When the loop
 * ends, forget() frees the kind and closes done_, which lets a waiting Open go on.
 */
#include "windows/ui/window.h"

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/window.h"
#include "windows/ui/dress.h"
#include "windows/ui/pages.h"

namespace velkor::ui {

// Both input listeners capture at the window, so they run before the page's own handlers. The
// wheel listener asks for passive:false because Chromium takes wheel listeners on the window as
// passive by default, and preventDefault does nothing there.
const std::string_view StartScript =
    "(function(){"
    "document.addEventListener('DOMContentLoaded',function(){window.__velkorReady();});"
    "var blocked=['r','p','s','f','+','=','-','_','0'];"
    "window.addEventListener('keydown',function(e){var k=String(e.key||'').toLowerCase();"
    "if(e.key==='F5'||((e.ctrlKey||e.metaKey)&&blocked.indexOf(k)>=0)){e.preventDefault();}},true);"
    "window.addEventListener('wheel',function(e){if(e.ctrlKey){e.preventDefault();}},{capture:true,passive:false});"
    "})();";

std::string Themed(std::string_view html, bool dark) {
  std::string out(html);
  if (!dark) return out;
  auto at = out.find("<html");
  // 5 is the length of "<html", so the attribute lands before any others: <html lang="ru"> becomes
  // <html data-theme="dark" lang="ru">. Text without the tag is returned unchanged.
  if (at != std::string::npos) out.insert(at + 5, " data-theme=\"dark\"");
  return out;
}

void OneShot::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}
bool OneShot::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
void OneShot::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}
bool OneShot::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // True when the signal was closed in time, false on timeout. The predicate also covers a signal
  // closed before the wait and spurious wake-ups.
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

namespace {

// The subclass table: the windows by their host window, for subclassProc.
struct Subclassed {
  std::mutex mu;
  std::map<winapi::HWND, Window*> windows;
};
Subclassed& subclassed() {
  static Subclassed t;
  return t;
}

constexpr uint32_t WM_SETTINGCHANGE = 0x1A;
constexpr uint32_t WM_DPICHANGED = 0x2E0;
constexpr int32_t SW_HIDE = 0;

base::Error checkBindings(const Bindings& bindings) {
  for (const auto& [name, fn] : bindings) {
    // The window thread later stores its own function under this name and would silently replace
    // the caller's.
    if (name == ReadyHook) {
      return base::Errorf("не удалось открыть окно: имя привязки {} занято окном", name);
    }
    if (!fn) return base::Errorf("не удалось открыть окно: привязка {} — не функция", name);
  }
  return {};
}

}  // namespace

// ---- Window ----

bool Window::Alive() const { return wv_ != nullptr && !closing_ && !done_.IsClosed(); }

// Lets Open recognise a call made from one of the window's own bindings, where waiting for done_
// would block the thread that has to close it.
bool Window::onThread() const { return tid_.load() == std::this_thread::get_id(); }

void Window::Eval(std::string script) {
  started_.Wait();
  if (!Alive()) return;
  wv_->Dispatch([this, script = std::move(script)]() mutable { evalHere(std::move(script)); });
}

base::Error Window::Call(std::string_view name, const std::vector<nlohmann::json>& args) {
  auto text = Script(name, args);
  // A bad name or argument is reported here, before anything is queued.
  if (!text) return text.error();
  Eval(std::move(*text));
  return {};
}

void Window::Show(bool activate) {
  started_.Wait();
  if (!Alive()) return;
  wv_->Dispatch([this, activate] {
    if (shown_) {
      showNow(activate);
    } else {
      // Wishes add up: one Show(true) before the first show is kept even if Show(false) follows.
      wantActivate_ = wantActivate_ || activate;
    }
  });
}

void Window::Close() {
  started_.Wait();
  if (!Alive()) return;
  // Set before the message is posted, so that calls arriving before WM_CLOSE is handled are
  // already refused by Alive(). Posting also lets a binding close its own window, since the
  // message waits until the binding returns.
  closing_ = true;
  winapi::PostMessageW(hwnd_, winapi::WM_CLOSE, 0, 0);
}

void Window::evalHere(std::string script) {
  // The window may have begun closing after this call was dispatched.
  if (closing_) return;
  if (ready_) {
    wv_->Eval(script);
    return;
  }
  // Making room before the push keeps the queue at 256: of 300 scripts, numbers 0 to 43 go and 44
  // becomes the oldest. dropped_ limits the log to one line per window.
  if (pending_.size() >= Windows::MaxPending) {
    pending_.pop_front();
    if (!dropped_) {
      dropped_ = true;
      base::Log(owner_->config_.log, fmt::format("Окно {}: страница не готова, старые сценарии отброшены (очередь {})",
                                                 kind_, Windows::MaxPending));
    }
  }
  pending_.push_back(std::move(script));
}

void Window::flush() {
  // The scripts run before the first show, so the window appears with its data in place. A second
  // ready call finds an empty queue and a window already shown.
  ready_ = true;
  auto scripts = std::move(pending_);
  pending_.clear();
  for (auto& s : scripts) wv_->Eval(s);
  firstShow("page");
}

void Window::firstShow(const char*) {
  // Both the page's ready hook and the fallback timer lead here; shown_ lets the first of them
  // through.
  if (shown_ || closing_) return;
  shown_ = true;
  showRepainted(hwnd_, [this] { showNow(wantActivate_); });
}

void Window::showNow(bool activate) {
  if (activate) {
    front(hwnd_);
  } else {
    present(hwnd_);
  }
}

winapi::LRESULT Window::subclassProc(winapi::HWND hwnd, uint32_t msg, winapi::WPARAM w, winapi::LPARAM l) {
  Window* win;
  {
    // The lock covers the lookup alone. Handling a message can send further messages to the same
    // window, which enter this procedure again on this thread, and the mutex is not recursive.
    std::lock_guard lock(subclassed().mu);
    auto it = subclassed().windows.find(hwnd);
    if (it == subclassed().windows.end()) return 0;
    win = it->second;
  }
  switch (msg) {
    case winapi::WM_CLOSE:
      // A close from the title bar arrives here without passing through Close(), so the flag is
      // set here as well.
      win->closing_ = true;
      break;
    case WM_SETTINGCHANGE:
      // For this message l may point to the name of the changed setting, or be null. The same name
      // can arrive without a change between dark and light, hence the comparison with dark_.
      if (l != 0 && std::u16string_view(reinterpret_cast<const char16_t*>(l)) == u"ImmersiveColorSet") {
        bool dark = darkTheme();
        if (dark != win->dark_) {
          win->dark_ = dark;
          dress(hwnd, dark);
          win->evalHere(dark ? "document.documentElement.setAttribute('data-theme','dark');"
                             : "document.documentElement.removeAttribute('data-theme');");
        }
      }
      break;
    case WM_DPICHANGED: {
      auto* r = reinterpret_cast<const winapi::RECT*>(l);
      if (r) {
        // l carries the rectangle the system suggests for the new DPI. Taking it whole keeps the
        // window's apparent size.
        winapi::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                             winapi::SWP_NOZORDER | winapi::SWP_NOACTIVATE);
      }
      return 0;
    }
    default:
      break;
  }
  return winapi::CallWindowProcW(win->oldProc_, hwnd, msg, w, l);
}

void Window::thread(std::string html, Bindings bindings, Options options, base::Error* slot) {
  tid_ = std::this_thread::get_id();
  // The web view paints this before the page draws; the variable belongs to
  // the process, so each window thread sets it right before making its view.
  winapi::SetEnvironmentVariableW(u"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", darkTheme() ? u"FF0E1513" : u"FFF7F4EE");
  // The view's own menu (reload, print, save) and browser keys would let a page
  // of the program be reloaded and lose its state; the start script cancels
  // the keys too, for a runtime that ignores the setting.
  winapi::WebViewCreate create{.title = options.Title,
                               .width = options.Width,
                               .height = options.Height,
                               .dataFolder = owner_->config_.dataFolder,
                               .debug = false,
                               .contextMenus = false,
                               .browserAccelerators = false};
  auto uncloak = cloakedWhileMade();
  auto wv = winapi::CreateWebView(create);
  uncloak();
  if (!wv) {
    *slot = base::Error::New("не удалось открыть окно: WebView2 не запустился");
    // *slot must be written before this, because Open reads it as soon as started_ closes. A
    // failed creation has to close started_ too, or Open would wait forever.
    started_.Close();
    owner_->forget(this);
    return;
  }
  winapi::HWND hwnd = wv->Window();
  winapi::ShowWindow(hwnd, SW_HIDE);  // cloaked until the first show
  place(hwnd, options.Width, options.Height);
  bindings[ReadyHook] = [this](const nlohmann::json&) -> base::Result<nlohmann::json> {
    // Queued and not called directly, so the hook's own call can return to the page first.
    wv_->Dispatch([this] { flush(); });
    return nlohmann::json();
  };
  for (auto& [name, fn] : bindings) {
    auto err = wv->Bind(name, [fn](const std::string& argsJSON) -> base::Result<std::string> {
      // Parsing without exceptions: malformed text, or JSON that is not an array, reaches the
      // binding as an empty array.
      auto args = nlohmann::json::parse(argsJSON, nullptr, false);
      if (args.is_discarded() || !args.is_array()) args = nlohmann::json::array();
      auto r = fn(args);
      if (!r) return std::unexpected(r.error());
      return JSONText(*r);
    });
    if (err) {
      *slot = base::Errorf("не удалось открыть окно: {}: {}", name, err.Message());
      started_.Close();
      wv->Destroy();
      wv->Run();
      wv.reset();
      owner_->forget(this);
      return;
    }
  }
  // Must come before SetHTML, since the script applies to documents loaded after it is registered.
  wv->Init(std::string(StartScript));
  wv_ = std::move(wv);
  hwnd_ = hwnd;
  dark_ = darkTheme();
  dress(hwnd_, dark_);
  auto icons = setIcons(hwnd_);
  {
    std::lock_guard lock(subclassed().mu);
    // The entry goes in before the procedure is swapped, because a message that finds no entry is
    // answered with 0 and dropped.
    subclassed().windows[hwnd_] = this;
  }
  oldProc_ = reinterpret_cast<winapi::WNDPROC>(
      winapi::SetWindowLongPtrW(hwnd_, winapi::GWLP_WNDPROC, reinterpret_cast<intptr_t>(&Window::subclassProc)));
  wv_->SetHTML(Themed(html, dark_));
  // Closed after wv_, hwnd_ and oldProc_ are set, as other threads read the first two once this
  // wait ends.
  started_.Close();
  if (shown_) {
    showNow(options.Activate);
  } else {
    wantActivate_ = wantActivate_ || options.Activate;
  }
  wv_->Dispatch([this] { firstShow("fallback"); }, owner_->config_.fallbackShow);
  wv_->Run();
  pending_.clear();
  destroyIcons(icons);
  owner_->forget(this);
}

// ---- Windows ----

Windows::Windows(Config config) : config_(std::move(config)) {}

Windows::~Windows() { CloseAll(); }

base::Result<std::shared_ptr<Window>> Windows::Open(const std::string& kind, const std::string& html,
                                                    const Bindings& bindings, const Options& options) {
  if (auto err = checkBindings(bindings)) return std::unexpected(err);
  std::shared_ptr<Window> w;
  for (;;) {
    std::unique_lock lock(mu_);
    auto it = windows_.find(kind);
    if (it == windows_.end()) break;
    auto old = it->second;
    // Released before waiting: the closing window needs mu_ in forget() to give up its kind.
    lock.unlock();
    old->started_.Wait();
    if (old->Alive()) {
      old->Show(options.Activate);
      return old;
    }
    if (old->onThread()) {
      return std::unexpected(base::Error::New("не удалось открыть окно: окно этого вида закрывается"));
    }
    old->done_.Wait();
  }
  // Still holding nothing: the loop above left with the kind free; take it now
  // or start over when another caller took it meanwhile.
  std::unique_lock lock(mu_);
  if (windows_.count(kind)) {
    lock.unlock();
    return Open(kind, html, bindings, options);
  }
  // The constructor is private, so make_shared cannot reach it.
  w.reset(new Window(this, kind));
  windows_[kind] = w;
  // Threads of windows already gone are joined here, so the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->first->done_.IsClosed()) {
      // forget() lets go of mu_ before it closes done_, so the thread joined here no longer needs
      // the lock this caller holds.
      it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto slot = std::make_shared<base::Error>();
  // The thread keeps its own reference to the window and the slot, so both outlive a caller that
  // drops its pointer.
  threads_.emplace_back(w, std::thread([w, html, bindings, options, slot] {
                          w->thread(html, bindings, options, slot.get());
                        }));
  // Unlocked before the wait, so that other kinds can be opened while this view is being made.
  lock.unlock();
  w->started_.Wait();
  if (*slot) return std::unexpected(*slot);
  return w;
}

void Windows::forget(Window* w) {
  if (w->hwnd_) {
    std::lock_guard lock(subclassed().mu);
    subclassed().windows.erase(w->hwnd_);
  }
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(w->kind_);
    // The kind is freed before done_ closes, so an Open waiting on done_ finds it gone when it
    // looks again. The pointer check spares a different window registered under the same kind.
    if (it != windows_.end() && it->second.get() == w) windows_.erase(it);
  }
  w->done_.Close();
}

void Windows::CloseAll() {
  std::vector<std::pair<std::shared_ptr<Window>, std::thread>> threads;
  {
    std::lock_guard lock(mu_);
    // The list is taken out under the lock and joined without it, because each ending thread locks
    // mu_ in forget(). All windows are asked to close before the first join, so they shut down
    // side by side.
    threads.swap(threads_);
  }
  for (auto& [w, t] : threads) w->Close();
  for (auto& [w, t] : threads) t.join();
}

}  // namespace velkor::ui
