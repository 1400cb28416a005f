#include "windows/ui/window.h"

#include <fmt/format.h>

#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/registry.h"
#include "windows/ui/pages.h"

namespace velkor::ui {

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
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

namespace {

// Dark when the user's apps use the dark theme; unreadable counts as light.
bool systemDark() {
  using namespace winapi;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                    KEY_READ, &key) != 0) {
    return false;
  }
  uint32_t type = 0, value = 1, size = sizeof value;
  LSTATUS rc = RegQueryValueExW(key, u"AppsUseLightTheme", nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size);
  RegCloseKey(key);
  return rc == 0 && type == REG_DWORD && size == sizeof value && value == 0;
}

base::Error checkBindings(const Bindings& bindings) {
  for (const auto& [name, fn] : bindings) {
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

bool Window::onThread() const { return tid_.load() == std::this_thread::get_id(); }

void Window::Eval(std::string script) {
  started_.Wait();
  if (!Alive()) return;
  wv_->Dispatch([this, script = std::move(script)]() mutable { evalHere(std::move(script)); });
}

base::Error Window::Call(std::string_view name, const std::vector<nlohmann::json>& args) {
  auto text = Script(name, args);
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
      wantActivate_ = wantActivate_ || activate;
    }
  });
}

void Window::Close() {
  started_.Wait();
  if (!Alive()) return;
  closing_ = true;
  wv_->PostClose();
}

void Window::evalHere(std::string script) {
  if (closing_) return;
  if (ready_) {
    wv_->Eval(script);
    return;
  }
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
  ready_ = true;
  auto scripts = std::move(pending_);
  pending_.clear();
  for (auto& s : scripts) wv_->Eval(s);
  firstShow("page");
}

void Window::firstShow(const char*) {
  if (shown_ || closing_) return;
  shown_ = true;
  showNow(wantActivate_);
}

void Window::showNow(bool activate) { wv_->Show(true, activate); }

void Window::setTheme(bool dark) {
  if (dark == dark_) return;
  dark_ = dark;
  evalHere(dark ? "document.documentElement.setAttribute('data-theme','dark');"
                : "document.documentElement.removeAttribute('data-theme');");
}

void Window::thread(std::string html, Bindings bindings, Options options, base::Error* slot) {
  tid_ = std::this_thread::get_id();
  bool dark = owner_->dark();
  // The web view paints this before the page draws; the variable belongs to
  // the process, so each window thread sets it right before making its view.
  winapi::SetEnvironmentVariableW(u"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", dark ? u"FF0E1513" : u"FFF7F4EE");
  winapi::WebViewCreate create{options.Title, options.Width, options.Height, owner_->config_.dataFolder, false};
  auto wv = winapi::CreateWebView(create);
  if (!wv) {
    *slot = base::Error::New("не удалось открыть окно: WebView2 не запустился");
    started_.Close();
    owner_->forget(this);
    return;
  }
  wv->Show(false, false);
  bindings[ReadyHook] = [this](const nlohmann::json&) -> base::Result<nlohmann::json> {
    wv_->Dispatch([this] { flush(); });
    return nlohmann::json();
  };
  for (auto& [name, fn] : bindings) {
    auto err = wv->Bind(name, [fn](const std::string& argsJSON) -> base::Result<std::string> {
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
  wv->Init(std::string(StartScript));
  wv_ = std::move(wv);
  hwnd_ = wv_->Window();
  dark_ = dark;
  wv_->onClose = [this] { closing_ = true; };
  wv_->SetHTML(Themed(html, dark_));
  started_.Close();
  if (shown_) {
    showNow(options.Activate);
  } else {
    wantActivate_ = wantActivate_ || options.Activate;
  }
  wv_->Dispatch([this] { firstShow("fallback"); }, owner_->config_.fallbackShow);
  wv_->Run();
  pending_.clear();
  owner_->forget(this);
}

// ---- Windows ----

Windows::Windows(Config config) : config_(std::move(config)) {}

Windows::~Windows() { CloseAll(); }

bool Windows::dark() const { return config_.darkTheme ? config_.darkTheme() : systemDark(); }

base::Result<std::shared_ptr<Window>> Windows::Open(const std::string& kind, const std::string& html,
                                                    const Bindings& bindings, const Options& options) {
  if (auto err = checkBindings(bindings)) return std::unexpected(err);
  std::shared_ptr<Window> w;
  for (;;) {
    std::unique_lock lock(mu_);
    auto it = windows_.find(kind);
    if (it == windows_.end()) break;
    auto old = it->second;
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
  w.reset(new Window(this, kind));
  windows_[kind] = w;
  // Threads of windows already gone are joined here, so the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->first->done_.IsClosed()) {
      it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto slot = std::make_shared<base::Error>();
  threads_.emplace_back(w, std::thread([w, html, bindings, options, slot] {
                          w->thread(html, bindings, options, slot.get());
                        }));
  lock.unlock();
  w->started_.Wait();
  if (*slot) return std::unexpected(*slot);
  return w;
}

void Windows::ThemeChanged() {
  bool d = dark();
  std::vector<std::shared_ptr<Window>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    w->started_.Wait();
    if (!w->Alive()) continue;
    w->wv_->Dispatch([w = w.get(), d] { w->setTheme(d); });
  }
}

void Windows::forget(Window* w) {
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(w->kind_);
    if (it != windows_.end() && it->second.get() == w) windows_.erase(it);
  }
  w->done_.Close();
}

void Windows::CloseAll() {
  std::vector<std::pair<std::shared_ptr<Window>, std::thread>> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [w, t] : threads) w->Close();
  for (auto& [w, t] : threads) t.join();
}

}  // namespace velkor::ui
