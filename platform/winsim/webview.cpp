// The substitute's web-view host. Each view runs a message loop (a queue of
// functions and delayed functions) on the thread that made it. The Chromium
// view starts a headless Chromium of its own and drives it over the DevTools
// protocol on a pipe (fd 3 in, fd 4 out, messages ending in a zero byte); page
// calls of bound functions come back as binding events, read by a reader
// thread and dispatched to the window thread. The scripted view only records
// what the host did, and a test plays the page.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/window.h"
#include "platform/winsim/desktop.h"
#include "platform/winsim/environment.h"
#include "platform/winsim/webviews.h"

namespace velkor::winsim {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Atomic because UseWebViews may run on another thread than the one making a view. CreateWebView
// reads it once per call, so a change affects later views and leaves live ones as they are.
std::atomic<WebViews> useKind{WebViews::Auto};


// The background the web view paints before the page: the process variable
// that the window thread sets right before making the view.
std::string defaultBackground() {
  char16_t buf[64];
  uint32_t n = winapi::GetEnvironmentVariableW(u"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", buf, 64);
  // When the value does not fit, the call returns the size it needs instead of filling the buffer,
  // so 64 or more means buf holds nothing usable. That case is treated like an unset variable.
  if (n == 0 || n >= 64) return "";
  return base::FromUTF16(std::u16string_view(buf, n));
}

class View;

// Maps a window to its view without owning it. The mutex guards more than the map: unregister()
// needs it too, so a view found under the lock cannot leave the registry until the lock is
// released.
struct Registry {
  std::mutex mu;
  std::map<winapi::HWND, View*> live;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The caller holds registry().mu. After unlocking, the pointer is good only while something else
// keeps the view, such as a raised users_.
View* find(winapi::HWND hwnd) {
  auto it = registry().live.find(hwnd);
  return it == registry().live.end() ? nullptr : it->second;
}

// The message carries no data; it only tells the window thread to look at ready_. One that arrives
// when the list is already empty does nothing.
constexpr uint32_t kRun = winapi::WM_USER + 0x57;  // run the dispatched functions
// The last error RegisterClassExW leaves when the class is already there. The constructor takes it
// as success, since the views share one class.
constexpr uint32_t kClassExists = 1410;
constexpr uint32_t kOverlappedWindow = 0x00CF0000;
constexpr const char16_t* kClass = u"VelkorWebViewHost";

winapi::LRESULT hostProc(winapi::HWND hwnd, uint32_t msg, winapi::WPARAM w, winapi::LPARAM l);

// A web-view host: a desktop window of the substitute whose thread runs the
// message loop; dispatched functions wait in a list and a posted message has
// the window thread run them. Delayed ones wait on a timer thread of the view.
class View : public winapi::WebView {
 public:
  // A constructor cannot return an error, so a failure leaves hwnd_ null and Made() reports it.
  // Messages sent while the window is being created find no view in the registry, because enter()
  // comes later, and get the default handling.
  explicit View(const winapi::WebViewCreate& o) {
    state_.title = o.title;
    state_.width = o.width;
    state_.height = o.height;
    state_.background = defaultBackground();
    state_.debug = o.debug;
    state_.contextMenus = o.contextMenus;
    state_.browserAccelerators = o.browserAccelerators;
    winapi::WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &hostProc;
    c.lpszClassName = kClass;
    if (!winapi::RegisterClassExW(&c) && winapi::GetLastError() != kClassExists) return;
    auto title = base::ToUTF16(o.title);
    hwnd_ = winapi::CreateWindowExW(0, kClass, title.c_str(), kOverlappedWindow, 0, 0, o.width, o.height, nullptr,
                                    nullptr, nullptr, nullptr);
    if (!hwnd_) return;
    state_.hwnd = hwnd_;
    // The host shows its window while the view is made (a caller that does
    // not want it seen cloaks it meanwhile).
    winapi::ShowWindow(hwnd_, winapi::SW_SHOW);
  }
  // Leaving the registry first means the WM_DESTROY that follows no longer finds this view, so
  // destroyed() is not entered on a half-destroyed object. The timer thread must be joined here,
  // because destroying a joinable std::thread ends the process.
  ~View() override {
    unregister();
    if (!destroyed_ && hwnd_) winapi::DestroyWindow(hwnd_);
    stopTimer();
  }
  // Checked before enter(); otherwise a view without a window would be registered under a null
  // handle.
  bool Made() const { return hwnd_ != nullptr; }

  // Into the registry once the whole object (a derived view included) is
  // built, so that no test thread reaches a half-made view through it.
  void enter() {
    std::lock_guard lock(registry().mu);
    registry().live[hwnd_] = this;
  }

  // Out of the registry, once no test is evaluating in the page any more.
  void unregister() {
    {
      // With the entry erased no new user can find the view, so users_ can only fall and the wait
      // below ends. The lock is dropped before waiting, so other views stay reachable. Calling
      // this again is harmless: erasing a missing key does nothing.
      std::lock_guard lock(registry().mu);
      registry().live.erase(hwnd_);
    }
    while (users_ > 0) std::this_thread::sleep_for(1ms);
  }
  // Evaluations running in the page at this moment. PageEval raises it under the registry lock and
  // lowers it without that lock.
  std::atomic<int> users_{0};

  winapi::HWND Window() override { return hwnd_; }

  // The function is stored before the page learns its name, so a page call finds it. bindHere runs
  // after mu_ is released because it may wait for a reply, and the reader thread that delivers the
  // reply can itself need mu_ in Dispatch; holding it would stall both until the call times out.
  base::Error Bind(const std::string& name, BindFn fn) override {
    {
      std::lock_guard lock(mu_);
      if (fns_.count(name)) return base::Error::New("имя уже привязано");
      fns_[name] = std::move(fn);
      state_.bound.push_back(name);
    }
    return bindHere(name);
  }
  void Init(const std::string& script) override {
    {
      std::lock_guard lock(mu_);
      state_.inits.push_back(script);
    }
    initHere(script);
  }
  // Keeps the last document only, while Init and Eval append to their lists. As there, the record
  // is made under the lock and the page is driven after it.
  void SetHTML(const std::string& html) override {
    {
      std::lock_guard lock(mu_);
      state_.html = html;
    }
    loadHere(html);
  }
  void Eval(const std::string& script) override {
    {
      std::lock_guard lock(mu_);
      state_.evals.push_back(script);
    }
    evalHere(script);
  }
  // With no delay the function joins ready_ and a message wakes the window thread; otherwise it
  // waits in timed_ until timerLoop moves it over. For example, 0 ms runs at the next kRun, and
  // 250 ms becomes due at now + 250 ms. After the window is gone, or without one, the function is
  // dropped unrun.
  void Dispatch(std::function<void()> fn, std::chrono::milliseconds after) override {
    // The check of gone_ and the push share one lock, so destroyed() cannot clear the lists in
    // between and leave a function behind.
    std::lock_guard lock(mu_);
    if (gone_ || !hwnd_) return;
    if (after.count() <= 0) {
      ready_.push_back(std::move(fn));
      winapi::PostMessageW(hwnd_, kRun, 0, 0);
      return;
    }
    timed_.push_back({std::chrono::steady_clock::now() + after, std::move(fn)});
    // The thread is started by the first delayed function, so a view without any has none. It
    // stays joinable until stopTimer joins it, which keeps a second from being started.
    if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
    // The new function may be due before the one the timer thread is sleeping towards, so the
    // thread must work out its deadline again.
    cv_.notify_all();
  }
  // Ends on a quit message (0) or an error (-1), and also once destroyed_ is set: the window
  // procedure posts no quit message of its own. The null window argument lets it serve the
  // thread's other windows too.
  void Run() override {
    winapi::MSG m;
    while (!destroyed_ && winapi::GetMessageW(&m, nullptr, 0, 0) > 0) {
      winapi::TranslateMessage(&m);
      winapi::DispatchMessageW(&m);
    }
  }
  // Leads through WM_DESTROY to destroyed(), which sets the flag, so a second call does nothing.
  void Destroy() override {
    if (!destroyed_ && hwnd_) winapi::DestroyWindow(hwnd_);
  }

  // On the window thread, from the window procedure.
  void runReady() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      // Taking the whole list and unlocking before running lets a function call Dispatch, Bind or
      // Eval, which lock the same non-recursive mutex. Functions queued meanwhile wait for their
      // own message, and the order of queueing is kept.
      now.swap(ready_);
    }
    for (auto& fn : now) fn();
  }
  // The order matters. First gone_ stops new work, then destroyed_ ends Run, then unregister()
  // waits for evaluations still using the page, and only after that does destroyHere() end the
  // browser they depend on.
  void destroyed() {
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      ready_.clear();
      timed_.clear();
      cv_.notify_all();
    }
    destroyed_ = true;
    unregister();
    stopTimer();
    destroyHere();
  }

  // Visibility and activation are not stored but asked of the desktop at each call. A window that
  // is shown yet cloaked counts as not visible, and then as not activated either, even when it is
  // the foreground window.
  WebViewState State() {
    WebViewState s;
    {
      std::lock_guard lock(mu_);
      s = state_;
    }
    auto id = reinterpret_cast<uint64_t>(hwnd_);
    if (auto w = StateOf(id)) s.visible = w->visible && !w->cloaked;
    s.activated = s.visible && ForegroundWindow() == id;
    return s;
  }

  // A page call: runs the bound function on the window thread.
  void CallFromPage(const std::string& name, const std::string& args,
                    std::function<void(base::Result<std::string>)> done) {
    // Callable from any thread, as the work goes through Dispatch. If the window is already gone,
    // Dispatch drops the call and done is not run.
    Dispatch([this, name, args, done = std::move(done)] {
      BindFn fn;
      {
        std::lock_guard lock(mu_);
        auto it = fns_.find(name);
        // Copied out so that the bound function runs without mu_ and may itself bind, evaluate or
        // dispatch.
        if (it != fns_.end()) fn = it->second;
      }
      if (!fn) {
        done(std::unexpected(base::Error::New("нет функции " + name)));
        return;
      }
      done(fn(args));
    }, {});
  }

  virtual bool chromium() const { return false; }
  // The scripted view has no page to evaluate in, so it answers with an error; ChromiumView
  // overrides this.
  virtual base::Result<std::string> EvalForTest(const std::string&) {
    return std::unexpected(base::Error::New("страница без Chromium не вычисляет сценарии"));
  }

 protected:
  // Hooks through which a derived view acts on a real page. Doing nothing here is what makes plain
  // View the scripted one. They are called without mu_ held, so an override may block.
  virtual base::Error bindHere(const std::string&) { return {}; }
  virtual void initHere(const std::string&) {}
  virtual void loadHere(const std::string&) {}
  virtual void evalHere(const std::string&) {}
  virtual void destroyHere() {}

 private:
  // Holds mu_ except while waiting, and runs no function itself: due ones move to ready_ for the
  // window thread. With entries due at 100 and 300 ms and now at 120, the first moves, next
  // becomes 300, and the thread sleeps until then or until notified.
  void timerLoop() {
    std::unique_lock lock(mu_);
    while (!gone_ && !stopTimer_) {
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      bool moved = false;
      for (auto it = timed_.begin(); it != timed_.end();) {
        if (it->at <= now) {
          ready_.push_back(std::move(it->fn));
          it = timed_.erase(it);
          moved = true;
        } else {
          next = std::min(next, it->at);
          ++it;
        }
      }
      // One message serves the whole batch, since runReady empties the list.
      if (moved) winapi::PostMessageW(hwnd_, kRun, 0, 0);
      // Nothing is left to time, so the thread sleeps until Dispatch or a stop notifies it.
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }
  // May be called more than once, as both destroyed() and the destructor do; after the join the
  // thread is no longer joinable.
  void stopTimer() {
    {
      // The flag changes under the mutex so that the loop cannot test it, miss the notification
      // and then sleep. The lock must be gone before the join, because the loop needs it to wake
      // from its wait.
      std::lock_guard lock(mu_);
      stopTimer_ = true;
      cv_.notify_all();
    }
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  }

  struct Timed {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
  };
  winapi::HWND hwnd_ = nullptr;
  // The same event as gone_, but atomic so that Run and Destroy can read it without mu_.
  std::atomic<bool> destroyed_{false};
  // Guards gone_, stopTimer_, both function lists, fns_ and state_. Where the registry mutex is
  // needed too, that one is taken first.
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false, stopTimer_ = false;
  std::vector<std::function<void()>> ready_;
  // Not sorted by time: timerLoop scans the whole list on each pass to find the due entries and
  // the next deadline.
  std::deque<Timed> timed_;
  std::thread timer_;
  std::map<std::string, BindFn> fns_;
  WebViewState state_;
};

winapi::LRESULT hostProc(winapi::HWND hwnd, uint32_t msg, winapi::WPARAM w, winapi::LPARAM l) {
  View* v;
  {
    // The lock covers the lookup alone. destroyed() takes the same non-recursive mutex in
    // unregister(), and a dispatched function may run for long, so neither may be called with it
    // held.
    std::lock_guard lock(registry().mu);
    v = find(hwnd);
  }
  if (v && msg == kRun) {
    v->runReady();
    return 0;
  }
  // Handled even without a registered view, so a window closed before enter() still goes away.
  if (msg == winapi::WM_CLOSE) {
    winapi::DestroyWindow(hwnd);
    return 0;
  }
  if (v && msg == winapi::WM_DESTROY) {
    v->destroyed();
    return 0;
  }
  return winapi::DefWindowProcW(hwnd, msg, w, l);
}

// Runs in every document before the page's own scripts: the functions that
// bound names become on the page, each returning a promise settled by the
// program's answer.
const char* kBridge =
    "(function(){var n=0,w={};"
    "Object.defineProperty(window,'__velkorSettle',{value:function(i,ok,v){var p=w[i];delete w[i];"
    "if(p){if(ok){p[0](v);}else{p[1](new Error(v));}}}});"
    "Object.defineProperty(window,'__velkorBind',{value:function(name){window[name]=function(){"
    "var a=Array.prototype.slice.call(arguments),i=++n;return new Promise(function(res,rej){w[i]=[res,rej];"
    "window.__velkorCall(JSON.stringify({id:i,name:name,args:a}));});};}});})();";

// Commands go out through send(); the reader thread matches replies by id to the promises that
// call() waits on, and turns binding events into dispatched calls. Until Start() has opened the
// pipe, toChrome_ is -1 and send() refuses.
class ChromiumView : public View {
 public:
  explicit ChromiumView(const winapi::WebViewCreate& o) : View(o) {}
  // Leaving the registry has to happen here and not only in the base destructor: a running
  // evaluation uses members of this class, which are gone by the time ~View runs. The browser ends
  // before the profile is removed because it writes there.
  ~ChromiumView() override {
    unregister();
    stopProcess();
    if (!profile_.empty()) {
      // The error-code form keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(profile_, ec);
    }
  }

  bool chromium() const override { return true; }

  // Returns at the first failure and leaves what was already made to the destructor: CreateWebView
  // drops the view, which ends the process, joins the reader and removes the profile.
  base::Error Start(const std::string& program, const winapi::WebViewCreate& o) {
    char tmpl[] = "/tmp/velkor-webview-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Error::New("mkdtemp");
    profile_ = tmpl;
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of other children. The duplicates placed at 3 and 4 in
    // the child do not carry the flag, so the browser keeps those two.
    if (pipe2(in, O_CLOEXEC) != 0) return base::Error::New("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return base::Error::New("pipe");
    }
    // A profile directory of its own keeps one view's browser apart from another's. The window
    // size has a floor of 100 each way: a host asking for 80 by 600 starts the browser with
    // 100,600.
    std::vector<std::string> args = {program,
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile_,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--mute-audio",
                                     "--hide-scrollbars",
                                     "--window-size=" + std::to_string(std::max(o.width, 100)) + "," +
                                         std::to_string(std::max(o.height, 100)),
                                     "about:blank"};
    // Chromium's sandbox needs user namespaces that a root or container run lacks.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    // These pointers reach into the strings of args, so args must not change from here until the
    // spawn. The list ends with a null pointer, as exec expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 3);
    posix_spawn_file_actions_adddup2(&fa, out[1], 4);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group numbered like its pid, which lets
    // stopProcess signal the browser and its helpers together with kill(-pid_).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // The browser is a program of this machine: it gets the environment as
    // the program holds it, not the C runtime's ANSI form.
    auto env = ChildEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here. While this process held the write end of the reply
    // pipe, the reader would never see the end of file when the browser exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      // Zero tells stopProcess there is no child to wait for or signal; the spawn does not define
      // the pid after a failure.
      pid_ = 0;
      return base::Error::New("posix_spawn chromium");
    }
    toChrome_ = in[1];
    fromChrome_ = out[0];
    // Must run before the first call(), which waits for a reply that only this thread can deliver.
    reader_ = std::thread([this] { readLoop(); });

    // These two calls go to the browser itself, as there is no session yet. The flattened attach
    // lets page messages share this pipe, told apart by the sessionId that send() adds afterwards.
    auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target) return target.error();
    auto attached =
        call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
    if (!attached) return attached.error();
    session_ = (*attached)["sessionId"].get<std::string>();
    for (const char* m : {"Page.enable", "Runtime.enable"}) {
      if (auto r = call(m, json::object()); !r) return r.error();
    }
    // The binding and the bridge are put in place before the view is returned, because the scripts
    // bindHere adds later call __velkorBind, which the bridge defines.
    if (auto r = call("Runtime.addBinding", {{"name", "__velkorCall"}}); !r) return r.error();
    if (auto r = call("Page.addScriptToEvaluateOnNewDocument", {{"source", kBridge}}); !r) return r.error();
    auto bg = State().background;
    // Eight hex digits, alpha first: 80FF0000 gives r 255, g 0, b 0 and a 128/255, about 0.5. A
    // text of another length leaves the browser's own background.
    if (bg.size() == 8) {
      unsigned v = std::stoul(bg, nullptr, 16);
      json color = {{"r", (v >> 16) & 255}, {"g", (v >> 8) & 255}, {"b", v & 255}, {"a", ((v >> 24) & 255) / 255.0}};
      (void)call("Emulation.setDefaultBackgroundColorOverride", {{"color", color}});
    }
    return {};
  }

  // Runs on the caller's thread and waits for a promise to settle. The value comes back as JSON
  // text: 1+1 gives 2, while undefined has no value in the reply and gives null. An exception in
  // the page becomes an error carrying its details.
  base::Result<std::string> EvalForTest(const std::string& expression) override {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!r) return std::unexpected(r.error());
    if (r->contains("exceptionDetails")) {
      return std::unexpected(base::Error::New("исключение в странице: " + (*r)["exceptionDetails"].dump()));
    }
    const json& result = (*r)["result"];
    return result.contains("value") ? result["value"].dump() : std::string("null");
  }

 protected:
  // Takes effect in documents loaded afterwards, not in the present one. Dumping the name as JSON
  // quotes and escapes it for the script.
  base::Error bindHere(const std::string& name) override {
    auto r = call("Page.addScriptToEvaluateOnNewDocument",
                  {{"source", "window.__velkorBind(" + json(name).dump() + ");"}});
    return r ? base::Error{} : r.error();
  }
  void initHere(const std::string& script) override {
    (void)call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
  }
  void loadHere(const std::string& html) override {
    (void)call("Page.navigate", {{"url", "data:text/html;charset=utf-8;base64," + base::EncodeBase64(html)}});
  }
  // Sent without a promise so the window thread does not wait for the script. The reply, errors
  // included, finds no entry in replies_ and is ignored.
  void evalHere(const std::string& script) override {
    send("Runtime.evaluate", {{"expression", script}}, true);
  }
  void destroyHere() override { stopProcess(); }

 private:
  // Writes one message; with answer, the reply is promised before the message
  // leaves, so it cannot come back unawaited. Returns the message id, 0 when
  // Chromium is gone.
  int send(const std::string& method, const json& params, bool onSession, std::future<json>* answer = nullptr) {
    // Held over the whole write, so messages from different threads do not mix on the pipe and
    // stopProcess cannot close the descriptor in mid-message.
    std::lock_guard lock(writeMu_);
    if (toChrome_ < 0) return 0;
    int id = ++nextID_;
    if (answer) {
      std::lock_guard rlock(replyMu_);
      // Once the reader has ended, nobody would settle a new promise, so the message is not sent.
      if (readerGone_) return 0;
      *answer = replies_[id].get_future();
    }
    json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (onSession && !session_.empty()) msg["sessionId"] = session_;
    // Invalid UTF-8 in a script or page becomes a replacement character; the default handler would
    // throw.
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    size_t done = 0;
    // A pipe may take only part of a long message, so the rest is written in further rounds.
    while (done < text.size()) {
      ssize_t n = write(toChrome_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return id;
  }

  // Must not be called on the reader thread, which would then be waiting for itself. A closed
  // browser, 20 seconds of silence and an error reply all come back as errors naming the method.
  base::Result<json> call(const std::string& method, const json& params, bool onSession = true) {
    std::future<json> answer;
    int id = send(method, params, onSession, &answer);
    if (id == 0 || !answer.valid()) return std::unexpected(base::Error::New(method + ": Chromium закрыт"));
    if (answer.wait_for(20s) != std::future_status::ready) {
      // Removes the promise, so a reply that comes too late finds no entry and is dropped.
      std::lock_guard lock(replyMu_);
      replies_.erase(id);
      return std::unexpected(base::Error::New(method + ": Chromium не ответил"));
    }
    json reply = answer.get();
    if (reply.contains("error")) {
      return std::unexpected(base::Error::New(method + ": " + reply["error"].value("message", std::string("ошибка"))));
    }
    return reply.value("result", json::object());
  }

  // Reads do not respect message borders: after A, zero, B, zero, C the loop handles A and B and
  // keeps C until more arrives. The 100 ms poll limit is what lets it notice stopReading_ when the
  // browser is silent.
  void readLoop() {
    std::string buf;
    char chunk[65536];
    while (!stopReading_) {
      pollfd pfd{fromChrome_, POLLIN, 0};
      int ready = poll(&pfd, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      ssize_t n = read(fromChrome_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t end = buf.find('\0'); end != std::string::npos; end = buf.find('\0')) {
        // Parsing without exceptions marks bad text as discarded, and such a message is skipped.
        json msg = json::parse(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        buf.erase(0, end + 1);
        if (!msg.is_discarded()) handle(msg);
      }
    }
    // Settles the calls still waiting with an error at once, so they need not sit out their 20
    // seconds. Setting readerGone_ under the same lock keeps send() from adding a promise after
    // this sweep.
    std::lock_guard lock(replyMu_);
    readerGone_ = true;
    for (auto& [id, p] : replies_) p.set_value(json{{"error", {{"message", "Chromium закрыт"}}}});
    replies_.clear();
  }

  // A message with an id is a reply, and one that nobody awaits is ignored. Of the events only our
  // own binding is acted on.
  void handle(const json& msg) {
    if (msg.contains("id") && msg["id"].is_number_integer()) {
      std::lock_guard lock(replyMu_);
      auto it = replies_.find(msg["id"].get<int>());
      if (it != replies_.end()) {
        it->second.set_value(msg);
        replies_.erase(it);
      }
      return;
    }
    if (msg.value("method", "") != "Runtime.bindingCalled" || !msg["params"].is_object()) return;
    const json& p = msg["params"];
    if (p.value("name", "") != "__velkorCall") return;
    json req = json::parse(p.value("payload", ""), nullptr, false);
    // The bridge sends an id, a name and an argument list, but any script in the page can call the
    // binding, so the shape is checked before use. A missing key reads as null here and fails the
    // check.
    if (!req.is_object() || !req["id"].is_number_integer() || !req["name"].is_string() || !req["args"].is_array()) {
      return;
    }
    // For example, id 3, name save and args ["x"] call save with the text ["x"]; a result of 7 is
    // then sent back as window.__velkorSettle(3,true,7);.
    int id = req["id"].get<int>();
    CallFromPage(req["name"].get<std::string>(), req["args"].dump(), [this, id](base::Result<std::string> r) {
      // A successful result is inserted as it stands, so it has to be JSON text, and an empty one
      // becomes null. An error message is dumped as a JSON string and rejects the promise.
      std::string settle =
          r ? "window.__velkorSettle(" + std::to_string(id) + ",true," + (r->empty() ? "null" : *r) + ");"
            : "window.__velkorSettle(" + std::to_string(id) + ",false," +
                  json(r.error().Message()).dump(-1, ' ', false, json::error_handler_t::replace) + ");";
      send("Runtime.evaluate", {{"expression", settle}}, true);
    });
  }

  // Asks the browser to close, gives it 300 rounds of 10 ms (about 3 seconds), then kills the
  // group. A repeated call finds pid_ 0, no joinable reader and descriptors of -1, and does
  // nothing. It joins the reader, so it must not run on that thread.
  void stopProcess() {
    if (pid_ > 0) {
      send("Browser.close", json::object(), false);
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      // The whole group: the browser's helpers go with it.
      kill(-pid_, SIGKILL);
      // Only when the loop has not reaped the child already; a child can be waited for once.
      if (!gone) waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    stopReading_ = true;
    // The reader ends before the descriptors close, so it cannot poll a number that has since been
    // given to another file.
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(writeMu_);
    if (toChrome_ >= 0) close(toChrome_);
    if (fromChrome_ >= 0) close(fromChrome_);
    toChrome_ = fromChrome_ = -1;
  }

  pid_t pid_ = 0;
  int toChrome_ = -1, fromChrome_ = -1;
  std::string profile_, session_;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  // writeMu_ guards toChrome_ and nextID_; replyMu_ guards replies_ and readerGone_. send() takes
  // both, writeMu_ first, and other code must keep that order.
  std::mutex writeMu_, replyMu_;
  // Raised before use, so the first id is 1 and 0 is free to mean that nothing was sent.
  int nextID_ = 0;
  bool readerGone_ = false;
  std::map<int, std::promise<json>> replies_;
};

}  // namespace

void UseWebViews(WebViews kind) { useKind = kind; }

std::string ChromiumPath() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Holding the registry lock keeps the views in place while State() takes each view's own mutex.
// Code that holds a view's mutex must therefore not ask for the registry's.
std::vector<WebViewState> LiveWebViews() {
  std::lock_guard lock(registry().mu);
  std::vector<WebViewState> out;
  for (auto& [h, v] : registry().live) {
    auto s = v->State();
    s.chromium = v->chromium();
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<WebViewState> WebViewOf(winapi::HWND hwnd) {
  std::lock_guard lock(registry().mu);
  View* v = find(hwnd);
  if (!v) return std::unexpected(base::Error::New("нет такого окна"));
  auto s = v->State();
  s.chromium = v->chromium();
  return s;
}

base::Result<std::string> PageCall(winapi::HWND hwnd, const std::string& name, const std::string& argsJSON) {
  std::promise<base::Result<std::string>> p;
  auto f = p.get_future();
  {
    // Held until the call is queued, so the view cannot leave in between. It is released before
    // the wait because the window procedure needs the same lock to find the view and run the call.
    std::lock_guard lock(registry().mu);
    View* v = find(hwnd);
    if (!v) return std::unexpected(base::Error::New("нет такого окна"));
    v->CallFromPage(name, argsJSON, [&p](base::Result<std::string> r) { p.set_value(std::move(r)); });
  }
  if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(base::Error::New("окно не ответило"));
  return f.get();
}

// The registry lock is not kept during the evaluation, since the page may call a bound function
// and the window thread needs that lock to run it. The raised users_ holds the view instead.
base::Result<std::string> PageEval(winapi::HWND hwnd, const std::string& expression) {
  View* v;
  {
    std::lock_guard lock(registry().mu);
    v = find(hwnd);
    if (!v) return std::unexpected(base::Error::New("нет такого окна"));
    ++v->users_;  // the view stays until the evaluation is over
  }
  auto r = v->EvalForTest(expression);
  --v->users_;
  return r;
}

}  // namespace velkor::winsim

namespace velkor::winapi {

// A kind set with UseWebViews wins; the variable counts only while it is Auto, and an unknown
// value leaves it Auto. Auto means Chromium if installed, else the scripted view, while asking for
// Chromium where there is none gives null, as does a view that cannot be made.
std::unique_ptr<WebView> CreateWebView(const WebViewCreate& options) {
  auto kind = winsim::useKind.load();
  // A machine of the program's own processes without the runtime (a journey
  // through the built program, or a person trying it): VELKOR_WINSIM_WEBVIEWS.
  if (const char* v = std::getenv("VELKOR_WINSIM_WEBVIEWS"); kind == winsim::WebViews::Auto && v) {
    std::string_view want = v;
    if (want == "none") kind = winsim::WebViews::None;
    if (want == "scripted") kind = winsim::WebViews::Scripted;
    if (want == "chromium") kind = winsim::WebViews::Chromium;
  }
  std::string chromium = winsim::ChromiumPath();
  if (kind == winsim::WebViews::None) return nullptr;
  if (kind == winsim::WebViews::Scripted || (kind == winsim::WebViews::Auto && chromium.empty())) {
    auto v = std::make_unique<winsim::View>(options);
    if (!v->Made()) return nullptr;
    v->enter();
    return v;
  }
  if (chromium.empty()) return nullptr;
  auto v = std::make_unique<winsim::ChromiumView>(options);
  if (!v->Made()) return nullptr;
  // The object is complete here, so it may be found while the browser is still coming up. If Start
  // fails, the destructor takes it out again and ends whatever had started.
  v->enter();
  if (auto err = v->Start(chromium, options)) return nullptr;
  return v;
}

}  // namespace velkor::winapi
