// The shell's life in an engine process: the tray start, the second-launch
// event, the tray actions, the status window with its bindings, the tray hint,
// and the actions that open the sync folder, the unsent folder, a moved file
// and pages of the site.
#include <fmt/format.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/com.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/objects.h"
#include "platform/winapi/shell.h"
#include "platform/winapi/watch.h"
#include "windows/ui/files.h"
#include "windows/ui/pages.h"
#include "windows/ui/shell.h"
#include "windows/ui/shelltray.h"
#include "windows/ui/taskbar.h"
#include "windows/ui/trayhost.h"
#include "windows/ui/window.h"
#include "windows/ui/windowpage.h"

namespace velkor::ui {

using namespace winapi;

namespace procs {
// Each entry of the list becomes a function in procs that yields either the system call's pointer
// or an error. The callers below test that result before calling through it.
#define VELKOR_UI_SHELL_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"shell32.dll", ret, name, args)
VELKOR_SHELL_PROCS(VELKOR_UI_SHELL_PROC)
#undef VELKOR_UI_SHELL_PROC
#define VELKOR_UI_OLE32_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"ole32.dll", ret, name, args)
VELKOR_OLE32_PROCS(VELKOR_UI_OLE32_PROC)
#undef VELKOR_UI_OLE32_PROC
}  // namespace procs

namespace {

// Why the tray has to wait: the taskbar does not exist yet, or it exists but its notification area
// does not take an icon yet.
enum { noWait = 0, waitTaskbar = 1, waitArea = 2 };

// A path that cannot be converted or whose attributes cannot be read counts as missing. With
// folderOnly a plain file does too.
bool exists(const std::string& path, bool folderOnly) {
  auto w = base::ToUTF16Path(path);
  if (!w) return false;
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  return !folderOnly || (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A binding that hands its work off and returns at once.
Binding handOff(std::function<void(const nlohmann::json&)> work,
                std::function<void(std::function<void()>)> spawn) {
  return [work = std::move(work), spawn = std::move(spawn)](const nlohmann::json& args) -> base::Result<nlohmann::json> {
    // args is copied into the closure because the reference ends with the binding's call, while
    // the work may run later on another thread.
    spawn([work, args] { work(args); });
    return nlohmann::json();
  };
}

// Returns -1 for an argument that is absent or not an integer, so showUnsent gets a defined value
// even from a malformed call.
int64_t intArg(const nlohmann::json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_number_integer()) return -1;
  return args[i].get<int64_t>();
}

}  // namespace

// ---- Start and close ----

void Shell::spawn(std::function<void()> fn) { extra_.Go(std::move(fn)); }

// Adds the backslash only when it is missing: "C:\data" and "C:\data\" both give
// "C:\data\tray-icon". With no data folder the bare name is returned, which is relative to the
// current directory.
std::string Shell::dataFile(const std::string& name) const {
  if (cfg_.DataDir.empty()) return name;
  std::string d = cfg_.DataDir;
  if (d.back() != '\\') d += '\\';
  return d + name;
}

void Shell::Start() {
  // False when the process already has a tray or one is being started. This shell then just
  // becomes current, and the tray's actions reach it that way.
  bool due = detail::startTrayDue();
  if (due) {
    int reason = noWait;
    if (!TaskbarUp()) {
      reason = waitTaskbar;
    } else if (!NotifyAreaTakes(log_)) {
      reason = waitArea;
    }
    // With nothing to wait for, the tray is up before Start goes on. Otherwise the wait, which may
    // last up to TaskbarLimit, moves to a thread of done_, so the rest of Start is not held up.
    if (reason == noWait) {
      bringTray(noWait);
    } else {
      done_.Go([this, reason] { bringTray(reason); });
    }
  }
  MakeCurrent();
  apply();
  if (!cfg_.ShowEvent.empty()) {
    std::u16string name = base::ToUTF16(cfg_.ShowEvent);
    // Auto-reset and initially unsignalled, so one signal releases one wait and is then consumed.
    // watchShow takes over the handle and closes it.
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (!ev) {
      base::Log(log_, fmt::format("событие показа окна: {}", LastError()));
    } else {
      done_.Go([this, ev] { watchShow(ev); });
    }
  }
  StartTick();
}

// Each way out calls trayStarted, with null when no tray came up. That ends the start marked by
// startTrayDue; a path without it would leave the process in the starting state, and no later
// shell could bring a tray.
void Shell::bringTray(int reason) {
  std::shared_ptr<Tray> made;
  bool waited = reason != noWait;
  if (waited) {
    base::Log(log_, reason == waitTaskbar ? "Значок у часов ждёт панель задач: её ещё нет"
                                          : "Значок у часов ждёт область уведомлений: она ещё не принимает значок");
    auto w = WaitTaskbar(ctx_, cfg_.TaskbarLimit, reason == waitArea, clock_, log_);
    if (!w.up) {
      if (!ctx_.Done()) {
        base::Log(log_, "Значок у часов не запущен: панель задач не появилась за " +
                            base::FormatDuration(cfg_.TaskbarLimit));
      }
      detail::trayStarted(nullptr);
      return;
    }
    double refused = std::chrono::duration<double>(w.refusedFor).count();
    // An area that still refuses at the end of the wait does not stop the attempt; StartTray is
    // tried and gives the final answer.
    if (w.refused) {
      base::Log(log_, fmt::format("Область уведомлений всё ещё не принимает значок ({:.0f} с): значок у часов "
                                  "пробуется всё равно",
                                  refused));
    } else {
      if (w.refusedFor.count() > 0) {
        base::Log(log_, fmt::format("Область уведомлений не принимала значок {:.1f} с после появления панели задач",
                                    refused));
      }
      base::Log(log_, "Панель задач появилась: значок у часов запускается");
    }
  }
  std::string mark = dataFile("tray-icon");
  // The old icon's mark goes before the new tray starts, because Remember writes to the same file
  // afterwards. In the opposite order the new mark would be the one deleted.
  if (auto err = ForgetGhost(mark)) base::Log(log_, "Метка прежнего значка не удалена: " + err.Message());
  auto tray = StartTray(detail::trayActions(!Model().site.empty()), log_, clock_);
  if (!tray) {
    base::Log(log_, "Значок у часов не запущен: " + tray.error().Message());
    trayRefused(tray.error());
    detail::trayStarted(nullptr);
    return;
  }
  if (auto err = (*tray)->Remember(mark)) base::Log(log_, "Метка значка не записана: " + err.Message());
  detail::trayStarted(*tray);
  // After a wait, the apply() in Start may have run before there was a tray, so the state is
  // pushed again.
  if (waited) apply();
}

// Acts only on a quiet start and only when the icon could not be shown; other tray errors have
// been logged and the client works on without an icon.
void Shell::trayRefused(const base::Error& err) {
  if (!cfg_.QuietStart || !base::Is(err, ErrTrayNotShown)) return;
  auto failure = base::Errorf("работа клиента перезапускается, чтобы поставить значок: {}", err);
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    // Setting the error and reading run_ under one lock pairs with Attach, which does the reverse.
    // Either the run is already here and is failed below, or Attach finds the error; it cannot
    // slip between them. waitLoop reads it through trayFailure.
    trayErr_ = failure;
    run = run_;
  }
  if (run) run->Fail(failure);
}

base::Error Shell::trayFailure() {
  std::lock_guard lk(mu_);
  return trayErr_;
}

void Shell::watchShow(void* event) {
  // The wait sleeps until a second launch or the shell's end, which sets `ended`.
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  base::Registration reg;
  if (ended) reg = ctx_.OnDone([ended] { SetEvent(ended); });
  HANDLE waits[2] = {event, ended};
  while (!ctx_.Done()) {
    // If the second event could not be created, the wait falls back to 500 ms slices, and a
    // timeout just leads to another look at ctx_.
    uint32_t r = ended ? WaitForMultipleObjects(2, waits, FALSE, INFINITE) : WaitForSingleObject(event, 500);
    if (r == WAIT_FAILED) {
      base::Log(log_, "Ожидание просьбы показать окно: " + LastError().Message());
      break;
    }
    // When both events are set the wait reports the lower index, which is the show request, so
    // ctx_ is checked again to avoid opening a window in a closing shell.
    if (r == WAIT_OBJECT_0 && !ctx_.Done()) {
      base::Log(log_, "Второй запуск программы: окно выводится вперёд");
      openWindowAsked();
    }
  }
  // The callback is taken off before its handle is closed; the other way round it could call
  // SetEvent on a closed handle.
  reg.Reset();
  if (ended) CloseHandle(ended);
  CloseHandle(event);
}

void Shell::Close() {
  std::call_once(closeOnce_, [this] {
    // Ending the context comes first because the waits below rely on it. The done_ threads follow,
    // since watchShow opens windows itself and must be finished before the windows are collected.
    endCtx_();
    done_.Wait();
    // Handed-off work ends quickly once the context has: a window it is opening
    // is recorded before the windows are closed below, and none opens after.
    extra_.Wait();
    // The pointers are copied out so that closing and waiting happen without mu_, which other
    // shell methods need. The wait for each window is bounded by kWindowCloseWait.
    std::shared_ptr<Window> windows[3];
    {
      std::lock_guard lk(mu_);
      windows[0] = signInWin_;
      windows[1] = signOutWin_;
      windows[2] = statusWin_;
    }
    for (auto& w : windows) {
      if (!w) continue;
      w->Close();
      w->Done().WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kWindowCloseWait));
    }
    detail::stopTrayIfCurrent(this);
    extra_.Wait();  // work a tray action handed off meanwhile
  });
}

// ---- Attach ----

void Shell::Attach(std::shared_ptr<RunState> run, std::shared_ptr<UsageClient> client) {
  base::Error failure;
  {
    std::lock_guard lk(mu_);
    model_.signedIn = true;
    model_.login = run ? run->Login() : "";
    model_.walking = true;
    run_ = run;
    client_ = std::move(client);
    // A tray failure from before the run existed is picked up in the same lock that publishes
    // run_, so the run learns of it below.
    failure = trayErr_;
  }
  if (failure && run) run->Fail(failure);
  refresh();
  takeSignInMarker();
}

// Tells a sign-in just made in the window, after which the status window should open, from a mark
// left over from long ago. Both kinds are removed.
void Shell::takeSignInMarker() {
  if (cfg_.DataDir.empty()) return;
  auto [existed, fresh] = takeFreshFile(dataFile("sign-in.window"), kFreshSignIn, clock_);
  if (fresh) {
    base::Log(log_, "Вход выполнен в окне: окно состояния открывается");
    spawn([this] { openStatus(); });
  } else if (existed) {
    base::Log(log_, "Старая отметка входа в окне убрана: окно состояния не открывается");
  }
}

// Returns {existed, fresh} and deletes the file whatever its age. If it cannot be opened, queried
// or deleted the answer is {false, false}: acting on a mark that stays on disk would repeat the
// action at the next start.
std::pair<bool, bool> takeFreshFile(const std::string& path, std::chrono::nanoseconds limit, base::Clock& clock) {
  auto w = base::ToUTF16Path(path);
  if (!w) return {false, false};
  HANDLE h = CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {false, false};
  BY_HANDLE_FILE_INFORMATION info{};
  bool got = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!got || !DeleteFileW(w->c_str())) return {false, false};
  // 100-ns ticks since 1601 to the system clock's epoch.
  int64_t ticks = (static_cast<int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // Subtracting the offset moves the zero point to 1970, and each tick is 100 ns. For instance
  // 116444736010000000 leaves 10000000 ticks, or 1000000000 ns: one second after 1970.
  base::Time at{std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds((ticks - 116444736000000000) * 100))};
  return {true, clock.Now() - at < limit};
}

// ---- Windows ----

bool Shell::signedInNow() {
  std::lock_guard lk(mu_);
  return model_.signedIn;
}

void Shell::openWindowAsked() {
  if (signedInNow()) {
    openStatus();
  } else {
    openSignInWindow(true, "", "");
  }
}

void Shell::openSignInAsked() {
  std::string login;
  {
    std::lock_guard lk(mu_);
    if (model_.signedIn) login = model_.login;
  }
  openSignInWindow(true, login, "");
}

void Shell::openStatus() {
  if (!cfg_.Registry || ctx_.Done()) return;
  auto spawner = [this](std::function<void()> fn) { spawn(std::move(fn)); };
  Bindings b{
      {"openFolder", handOff([this](const nlohmann::json&) { openFolder(); }, spawner)},
      {"signOut", handOff([this](const nlohmann::json&) { openSignOut(); }, spawner)},
      {"signInAgain", handOff([this](const nlohmann::json&) { openSignInAsked(); }, spawner)},
      {"showUnsent",
       handOff([this](const nlohmann::json& a) { showUnsent(intArg(a, 0), intArg(a, 1)); }, spawner)},
      {"openUnsentFolder", handOff([this](const nlohmann::json&) { openUnsentFolder(); }, spawner)},
      {"hintShown",
       [this](const nlohmann::json&) -> base::Result<nlohmann::json> {
         // Runs within the call and not through spawn, as it only creates one empty file.
         markHint();
         return nlohmann::json();
       }},
      {"updateNow", handOff([this](const nlohmann::json&) { updateNow(); }, spawner)},
  };
  auto opened = cfg_.Registry->Open("status", Page(StatusHTML), b, Options{"Velkor", 520, 720, true});
  if (!opened) {
    base::Log(log_, "Окно состояния не открылось: " + opened.error().Message());
    return;
  }
  auto w = *opened;
  auto page = PageOf(w, log_);
  bool fresh;
  ShellStatus st;
  int gen;
  {
    std::lock_guard lk(mu_);
    fresh = statusWin_ != w;
    statusWin_ = w;
    status_ = page;
    st = model_.status();
    // The list sent to the page and its number are recorded together. A click sends the number
    // back with the index, which lets showUnsent tell whether the page still shows the same list.
    gen = ++shownGen_;
    shown_ = st.Unsent;
  }
  page->Call("update", nlohmann::json::array({ToJSON(StatusPage(st)), gen}));
  if (fresh && st.SignedIn && hintDue()) page->Call("showHint", nlohmann::json::array());
}

// Due only when the mark is positively absent. Another error, such as denied access, also gives
// invalid attributes but says nothing about the file, and then the hint stays away.
bool Shell::hintDue() {
  auto w = base::ToUTF16Path(dataFile("tray-hint"));
  if (!w || GetFileAttributesW(w->c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  uint32_t code = GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

void Shell::markHint() {
  auto w = base::ToUTF16Path(dataFile("tray-hint"));
  if (!w) {
    base::Log(log_, "Метка подсказки о значке не записана: " + w.error().Message());
    return;
  }
  // CREATE_NEW fails if the mark is already there, which is the wanted state and so returns
  // without a log line.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) return;
    base::Log(log_, "Метка подсказки о значке не записана: " + LastError().Message());
    return;
  }
  CloseHandle(h);
}

void Shell::updateNow() {
  std::shared_ptr<RunState> run;
  {
    std::lock_guard lk(mu_);
    run = run_;
  }
  if (run) run->PressUpdate();
}

void Shell::showUnsent(int64_t index, int64_t generation) {
  std::optional<std::string> path;
  bool stale;
  {
    std::lock_guard lk(mu_);
    // An index is meaningful only for its own list. If the page showed generation 5 and the list
    // is now 6, index 2 may be another file, so the page is refreshed and nothing is opened.
    stale = generation != shownGen_;
    if (!stale) path = unsentAt(shown_, index, cfg_.UnsentDir);
  }
  if (stale) {
    apply();
    return;
  }
  if (!path) return;
  std::string folder = parentOf(*path), file = *path;
  // If the file is gone, the nearest folder that still exists is opened. With root C:\U and a
  // missing C:\U\a\b\f.txt, a missing b leads to C:\U\a. The climb stops on leaving the root, and
  // the root itself is the last choice.
  if (!exists(*path, false)) {
    file.clear();
    std::string root = cleanPath(cfg_.UnsentDir);
    while (!exists(folder, true) && inside(root, folder)) folder = parentOf(folder);
    if (!exists(folder, true)) folder = root;
  }
  if (auto err = reveal(folder, file)) base::Log(log_, "«Не отправлено» не открылось: " + err.Message());
}

void Shell::openUnsentFolder() {
  if (cfg_.UnsentDir.empty() || !exists(cfg_.UnsentDir, true)) return;
  if (auto err = reveal(cfg_.UnsentDir, "")) base::Log(log_, "Папка «не отправлено» не открылась: " + err.Message());
}

void Shell::openFolder() {
  std::string root = cfg_.Root;
  {
    std::lock_guard lk(mu_);
    // The attached run's folder takes precedence over the configured one.
    if (run_) root = run_->Root();
  }
  if (auto err = openInExplorer(root)) base::Log(log_, "Папка не открылась: " + err.Message());
}

void Shell::openSite() {
  std::string site;
  {
    std::lock_guard lk(mu_);
    site = model_.site;
  }
  openURL(site);
}

void Shell::openTrash() {
  std::string site;
  {
    std::lock_guard lk(mu_);
    site = model_.site;
  }
  while (!site.empty() && site.back() == '/') site.pop_back();
  // Trailing slashes were stripped above so that the join has exactly one, and a site made up of
  // slashes alone opens nothing.
  if (!site.empty()) openURL(site + "/?section=trash");
}

void Shell::openURL(const std::string& address) {
  // c_str() ends at the first NUL, so an address containing one would open as a shortened,
  // different address.
  if (address.empty() || address.find('\0') != std::string::npos) return;
  auto exec = procs::ShellExecuteW();
  std::u16string wide = base::ToUTF16(address);
  base::Error err;
  if (!exec) {
    err = exec.error();
  } else if ((*exec)(nullptr, u"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL) <= 32) {
    // ShellExecuteW reports success with a value above 32; anything up to 32 is a failure.
    err = LastError();
  }
  if (err) base::Log(log_, fmt::format("Сайт {} не открылся: {}", address, err.Message()));
}

// ---- Explorer ----

std::function<base::Error(const std::string&, const std::string&)> reveal =
    [](const std::string& folder, const std::string& file) {
      return file.empty() ? openInExplorer(folder) : selectInExplorer(file);
    };

base::Error openInExplorer(const std::string& folder) {
  auto w = base::ToUTF16Path(folder);
  if (!w) return w.error();
  uint32_t a = GetFileAttributesW(w->c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return LastError();
  // Checked before the "open" verb is used, since that verb on a plain file would launch the file
  // or its program.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New(folder + " — не папка");
  return withCOM([&]() -> base::Error {
    auto exec = procs::ShellExecuteW();
    if (!exec) return exec.error();
    if ((*exec)(nullptr, u"open", w->c_str(), nullptr, nullptr, SW_SHOWNORMAL) <= 32) return LastError();
    return {};
  });
}

base::Error selectInExplorer(const std::string& file) {
  return withCOM([&]() -> base::Error {
    auto w = base::ToUTF16Path(file);
    if (!w) return w.error();
    auto create = procs::ILCreateFromPathW();
    auto open = procs::SHOpenFolderAndSelectItems();
    auto free = procs::ILFree();
    if (!create) return create.error();
    if (!open) return open.error();
    // All three functions are resolved before the item list is created, so no early return can
    // leave it unfreed.
    if (!free) return free.error();
    ITEMIDLIST* item = (*create)(w->c_str());
    if (!item) return base::Errorf("ILCreateFromPathW: {}", LastError());
    // With a count of zero, the item itself is what gets selected, in its parent folder.
    HRESULT hr = (*open)(item, 0, nullptr, 0);
    (*free)(item);
    if (hr < 0) return base::Error::New(fmt::format("SHOpenFolderAndSelectItems: 0x{:08X}", static_cast<uint32_t>(hr)));
    return {};
  });
}

// Runs fn on a thread of its own, so the apartment model chosen here cannot clash with one the
// caller's thread already has. The join keeps fn and result, both captured by reference, valid for
// as long as the thread runs.
base::Error withCOM(const std::function<base::Error()>& fn) {
  base::Error result;
  std::thread t([&] {
    auto init = procs::CoInitializeEx();
    if (!init) {
      result = base::Errorf("COM: {}", init.error());
      return;
    }
    HRESULT hr = (*init)(nullptr, COINIT_APARTMENTTHREADED);
    // Only negative values are failures. S_FALSE is positive and, like S_OK, has to be matched by
    // the CoUninitialize after fn.
    if (hr < 0) {
      result = base::Errorf("COM: {}", base::Error::New(fmt::format("0x{:08X}", static_cast<uint32_t>(hr))));
      return;
    }
    result = fn();
    if (auto un = procs::CoUninitialize()) (*un)();
  });
  t.join();
  return result;
}

}  // namespace velkor::ui
