// The desktop of the simulated machine: windows, classes and message queues of
// this process, and the taskbar's notification area shared through the home.
#include "platform/winsim/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/window.h"
#include "platform/winsim/home.h"
#include "platform/winsim/registry.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

using namespace winapi;
using json = nlohmann::json;

namespace {

// Simulates the window, message, menu and tray-icon calls of one process, with a taskbar shared
// between processes. Windows, queues, icons and menus live in maps guarded by mu, while the
// taskbar's state is a JSON file that withDesktop reads and replaces under a file lock. Posts go
// to the queue of the window's thread; nextMessage, which serves GetMessageW and PeekMessageW,
// first lets pollShared turn clicks and broadcasts from the file into posts. Window procedures and
// hooks run with mu released because they may call back into these functions, and withDesktop is
// likewise entered without mu. A class must be registered before a window of it can be created.
inline constexpr uint32_t kRefused = 1460;  // ERROR_TIMEOUT: the area did not take the icon
inline constexpr uint32_t kInvalidWindow = 1400;
inline constexpr uint32_t kClassExists = 1410;
inline constexpr uint32_t kNoClass = 1407;
// Not an entry of windows, so calls that look a window up there refuse it. It cannot equal a
// created handle, which carries the process number above bit 24.
inline constexpr uint64_t kTaskbarWindow = 0x10010;

struct Cls {
  std::u16string name;
  WNDPROC proc = nullptr;
  uint64_t instance = 0;
};
// proc starts as the class's procedure and can then be replaced for this window alone. instance is
// the module given at creation, classInstance the one the class was registered with.
struct Win {
  std::u16string cls, title;
  uint32_t style = 0;
  uint32_t thread = 0;
  WNDPROC proc = nullptr;
  WindowState state;
  uint64_t instance = 0, classInstance = 0;
};
// Quitting is a flag and not a queued message, so messages posted after PostQuitMessage are still
// delivered before WM_QUIT.
struct Queue {
  std::deque<MSG> msgs;
  bool quit = false;
  int32_t quitCode = 0;
};
struct Menu {
  struct Item {
    MenuEntry entry;
    uintptr_t id = 0;
  };
  std::vector<Item> items;
};

// Guards the state below. It is not recursive: a function that takes it, registerMessage for one,
// must not be called while it is held.
std::mutex mu;
std::condition_variable cv;
std::map<std::u16string, Cls> classes;  // by folded name
std::set<std::u16string> failingClasses;
std::map<uint64_t, Win> windows;
std::map<uint32_t, Queue> queues;
std::map<std::u16string, uint32_t> messages;
// Registered messages are numbered from 0xC000, where Windows starts its own range for them, which
// keeps them clear of WM_ constants.
uint32_t nextMessage = 0xC000;
uint64_t nextWindow = 1;
std::map<uintptr_t, std::pair<std::string, int>> icons;  // handle → fingerprint, width
uintptr_t nextIcon = 0x20000;
std::map<uintptr_t, Menu> menus;
uintptr_t nextMenu = 0x30000;
std::map<uint64_t, std::string> pendingChoice;  // hwnd → menu title the user will choose
std::set<uint64_t> awaitingNull;                // owners of a menu that closed, until a message is posted
// -1 means no count has been read yet. The first one read becomes the baseline and is not
// announced.
int64_t seenBroadcast = -1;
bool dpiAwareSet = false;
std::map<uint32_t, HOOKPROC> hooks;  // WH_CALLWNDPROC by thread
uintptr_t nextHook = 0x40000;
RECT workArea{0, 0, 1920, 1040};
inline constexpr uint64_t kOtherApp = 0x20020;  // another program's window, thread 1
uint64_t foreground = 0;
// Matters only while kOtherApp is in front: 0 lets SetForegroundWindow through, 1 demands that the
// caller be attached to thread 1, and other values refuse.
int foregroundLock = 0;
std::set<std::pair<uint32_t, uint32_t>> attached;

// Folds ASCII letters only; other letters must match exactly.
std::u16string fold(std::u16string s) {
  for (auto& c : s) {
    if (c >= u'a' && c <= u'z') c = c - u'a' + u'A';
  }
  return s;
}
std::u16string wide(PCWSTR p) { return p ? std::u16string(p) : std::u16string(); }
uint32_t threadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
uint64_t hwndOf(HWND h) { return reinterpret_cast<uint64_t>(h); }
HWND asHwnd(uint64_t v) { return reinterpret_cast<HWND>(v); }
// The FALSE doubles as the zero that callers return in their own type, such as an ATOM or a thread
// number.
BOOL fail(uint32_t code) {
  SetLastError(code);
  return FALSE;
}

// ---- The shared desktop file ----
json defaults() {
  // Also the base under a file that lacks some keys, since withDesktop lays the file's values over
  // these.
  return {{"taskbar", true},         {"refuse", false},        {"dpi", 96},
          {"broadcast", 0},         {"icons", json::array()}, {"menu", json::array()},
          {"clicks", json::array()}, {"cursor", {1800, 1060}}};
}
// Runs fn on the desktop under the file lock; fn returns whether it changed it.
template <class F>
void withDesktop(F fn) {
  // Without the folder or the lock fn does not run, and whatever the caller captured keeps its
  // initial value.
  std::string dir = HomeFolder("shell");
  if (dir.empty()) return;
  std::string path = dir + "/desktop.json";
  // The lock file stays put while desktop.json is replaced by rename, so every process locks the
  // same file.
  int fd = ::open((dir + "/desktop.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  json d = defaults();
  {
    std::ifstream in(path);
    if (in) {
      auto j = json::parse(in, nullptr, false);
      // With exceptions off, damaged JSON gives a value that is not an object, and the defaults
      // stand. update replaces whole top-level keys: an "icons" list in the file takes the place
      // of the default one.
      if (j.is_object()) d.update(j);
    }
  }
  // An answer of false leaves the file untouched, so mere readers do not wake the loops that watch
  // the folder.
  if (fn(d)) {
    // The rename is what others rely on: it gives pollShared a file with a new identity and raises
    // the IN_MOVED_TO event that the watch waits for.
    std::string tmp = path + ".tmp";
    {
      std::ofstream o(tmp, std::ios::trunc);
      o << d.dump();
    }
    ::rename(tmp.c_str(), path.c_str());
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}
json readDesktop() {
  json out;
  withDesktop([&](json& d) {
    out = d;
    return false;
  });
  return out;
}

uint32_t taskbarCreated();

// A waiting message loop sleeps in poll() on its thread's descriptor (posts of
// this process) and on a watch of the shared desktop's folder (other
// processes' clicks and broadcasts), so a loop with nothing to do never wakes.
// The descriptor lives with its thread, not with the queue a test's reset clears.
std::map<uint32_t, int> wakeFds;  // thread → eventfd, under mu
// Exists once per thread that has waited for a message. The descriptor leaves the map under mu
// before it is closed, so wakeLocked cannot write to a number the system has already reused.
struct ThreadWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint32_t thread = threadId();
  ThreadWake() {
    // Without a descriptor the thread is not entered in the map, and nextMessage falls back to its
    // timed wait.
    if (fd < 0) return;
    std::lock_guard lk(mu);
    wakeFds[thread] = fd;
  }
  ~ThreadWake() {
    if (fd < 0) return;
    {
      std::lock_guard lk(mu);
      wakeFds.erase(thread);
    }
    ::close(fd);
  }
};
// The thread's first waiting call creates the descriptor. Earlier posts are not lost, because they
// already lie in the queue that nextMessage checks before it sleeps.
int threadWake() {
  thread_local ThreadWake w;
  return w.fd;
}
// Call with mu held. Both signals are given because the thread may be in either kind of wait. The
// eventfd adds writes up, so three posts before a wake leave a single readable count of 3.
void wakeLocked(uint32_t thread) {
  cv.notify_all();
  auto it = wakeFds.find(thread);
  if (it == wakeFds.end()) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(it->second, &one, sizeof one);
}

// Call with mu held. A queue is created if the thread has none, and the message goes in before the
// wake so that the woken thread finds it.
void postLocked(uint32_t thread, MSG m) {
  queues[thread].msgs.push_back(m);
  wakeLocked(thread);
}

// The watch of Home()/shell, shared by the waiting loops of the process: every
// writer of the desktop renames a whole new file into place. Armed again after
// the folder goes (a test's new home) or when the home changes; -1 while the
// folder cannot be watched, and the loops then look every 100 ms as before.
struct ShellWatch {
  std::mutex mu;
  // wd is -1 while no folder is watched; dir is the path that was last asked for, compared to
  // notice a change of home.
  int fd = -1, wd = -1;
  std::string dir;
};
ShellWatch& shellWatch() {
  static auto* w = new ShellWatch;  // left to the end of the process: loops may still wait at exit
  return *w;
}
// Returns the descriptor to poll, or -1 when the caller must use the timed wait. The inotify
// descriptor is kept for good; only the watch in it is replaced.
int armShellWatch() {
  auto& w = shellWatch();
  std::lock_guard lk(w.mu);
  if (w.fd < 0) w.fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w.fd < 0) return -1;
  std::string dir = Home() + "/shell";
  if (w.wd >= 0 && dir == w.dir) return w.fd;
  if (w.wd >= 0) ::inotify_rm_watch(w.fd, w.wd);
  if (HomeFolder("shell").empty()) return -1;
  // IN_MOVED_TO reports the rename that finishes a save, while opening the lock or writing the
  // temporary file wakes nobody. The two SELF events tell that the folder itself went away.
  w.wd = ::inotify_add_watch(w.fd, dir.c_str(), IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  w.dir = dir;
  return w.wd >= 0 ? w.fd : -1;
}
// Takes the watch's pending events; a folder that went is watched again at the next wait.
void drainShellWatch() {
  auto& w = shellWatch();
  std::lock_guard lk(w.mu);
  if (w.fd < 0) return;
  alignas(inotify_event) char buf[4096];
  ssize_t n;
  while ((n = ::read(w.fd, buf, sizeof buf)) > 0) {
    // Events vary in length: each is a header followed by len bytes of name, so the step must add
    // both.
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Events of an earlier watch carry another wd and are skipped, for instance the IN_IGNORED
      // that follows its removal.
      if (e->wd == w.wd && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) {
        // A moved folder would go on being watched at its new place, so the watch is removed by
        // hand. After IN_IGNORED the kernel has already dropped it.
        if (!(e->mask & IN_IGNORED)) ::inotify_rm_watch(w.fd, w.wd);
        w.wd = -1;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
}

// Takes what the shared desktop holds for this process: the "TaskbarCreated"
// broadcast for its top-level windows and the user's clicks on its icons.
void pollShared() {
  {
    std::lock_guard lk(mu);
    // Without windows nothing could be delivered, so the clicks stay in the file and are not taken
    // and lost.
    if (windows.empty()) return;
  }
  // Every writer replaces the file whole, so a file that looks as it did at the
  // last read holds nothing new: a waiting message loop costs a look, not a parse.
  static std::mutex lookMu;
  static std::optional<std::array<int64_t, 5>> lastLook;
  // Stays empty when the file cannot be examined, and then the read below is not skipped.
  std::optional<std::array<int64_t, 5>> look;
  {
    struct stat st {};
    if (::stat((Home() + "/shell/desktop.json").c_str(), &st) == 0) {
      look = std::array<int64_t, 5>{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                    static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                                    st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec};
    }
  }
  {
    std::lock_guard lk(lookMu);
    if (look && lastLook == look) return;
    // Remembered before the file is read. A change that lands between the look and the read is
    // read now and looked at once more next time, and so is not missed.
    lastLook = look;
  }
  int64_t broadcast = 0;
  json clicks = json::array(), iconList;
  // Clicks are picked and removed under one file lock, so two threads of this process cannot take
  // the same click. Those of other processes are put back.
  withDesktop([&](json& d) {
    broadcast = d.value("broadcast", int64_t{0});
    iconList = d["icons"];
    json keep = json::array();
    for (auto& c : d["clicks"]) {
      (c.value("pid", 0u) == static_cast<uint32_t>(getpid()) ? clicks : keep).push_back(c);
    }
    bool changed = !clicks.empty();
    d["clicks"] = keep;
    return changed;
  });
  // Fetched before mu is taken, since registering the name locks mu itself.
  uint32_t created = taskbarCreated();
  std::lock_guard lk(mu);
  if (seenBroadcast < 0) seenBroadcast = broadcast;
  // Any difference counts once: going from 3 to 5 between two looks still posts one message per
  // window, each to the thread that owns the window.
  if (broadcast != seenBroadcast) {
    seenBroadcast = broadcast;
    for (auto& [h, w] : windows) postLocked(w.thread, MSG{asHwnd(h), created, 0, 0, 0, {0, 0}, 0});
  }
  for (auto& c : clicks) {
    uint64_t h = c.value("hwnd", uint64_t{0});
    uint32_t id = c.value("id", 0u);
    auto w = windows.find(h);
    if (w == windows.end()) continue;
    uint32_t callback = 0;
    for (auto& i : iconList) {
      if (i.value("hwnd", uint64_t{0}) == h && i.value("id", 0u) == id) callback = i.value("callback", 0u);
    }
    // An icon that has gone, or was added without a callback message, has nobody to tell, and the
    // click is dropped.
    if (callback == 0) continue;
    bool menu = c.value("kind", "") == "menu";
    // Kept for the TrackPopupMenu call that the window is expected to make when it handles the
    // right click, which then finds the title to choose.
    if (menu) pendingChoice[h] = c.value("title", "");
    postLocked(w->second.thread,
               MSG{asHwnd(h), callback, id, static_cast<LPARAM>(menu ? WM_RBUTTONUP : WM_LBUTTONUP), 0, {0, 0}, 0});
  }
}

// The same name, in any ASCII case, gives the same number. try_emplace leaves an existing entry
// alone, so the counter advances only for a new name.
uint32_t registerMessage(const std::u16string& name) {
  std::lock_guard lk(mu);
  auto [it, fresh] = messages.try_emplace(fold(name), nextMessage);
  if (fresh) ++nextMessage;
  return it->second;
}
uint32_t taskbarCreated() { return registerMessage(u"TaskbarCreated"); }

json iconJson(const TrayIcon& t) {
  return {{"hwnd", t.hwnd}, {"id", t.id}, {"pid", t.pid}, {"callback", t.callback},
          {"tip", t.tip},   {"picture", t.picture}, {"pictureWidth", t.pictureWidth}};
}

}  // namespace

// ---- Tests and the control program ----

void SetTaskbar(bool up) {
  withDesktop([&](json& d) {
    d["taskbar"] = up;
    // A taskbar that goes down loses its icons, and bringing it up here announces nothing;
    // RestartTaskbar does that by raising the count.
    if (!up) d["icons"] = json::array();
    return true;
  });
}

bool TaskbarIsUp() { return readDesktop().value("taskbar", true); }

void RestartTaskbar() {
  withDesktop([](json& d) {
    d["taskbar"] = true;
    d["icons"] = json::array();
    // Each process compares this count with the last one it saw, so one increment reaches all of
    // them without a list of receivers.
    d["broadcast"] = d.value("broadcast", int64_t{0}) + 1;
    return true;
  });
}

// Turns away additions and changes; Shell_NotifyIconW still lets an existing icon be deleted.
void RefuseIcons(bool on) {
  withDesktop([&](json& d) {
    d["refuse"] = on;
    return true;
  });
}

void SetDesktopDpi(uint32_t dpi) {
  withDesktop([&](json& d) {
    d["dpi"] = dpi;
    return true;
  });
}

// The registry value says whether the light theme is used, hence the inversion: dark writes 0.
void SetDarkTheme(bool dark) {
  RegPutDword("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", "AppsUseLightTheme",
              dark ? 0 : 1);
}

// Affects registrations made from now on; a class that is already registered keeps working.
void FailWindowClass(const std::string& cls, bool on) {
  std::lock_guard lk(mu);
  auto f = fold(base::ToUTF16(cls));
  if (on) failingClasses.insert(f);
  else failingClasses.erase(f);
}

std::vector<TrayIcon> TrayIcons() {
  std::vector<TrayIcon> out;
  json d = readDesktop();
  for (auto& i : d["icons"]) {
    out.push_back(TrayIcon{i.value("hwnd", uint64_t{0}), i.value("id", 0u), i.value("pid", 0u),
                           i.value("callback", 0u), i.value("tip", ""), i.value("picture", ""),
                           i.value("pictureWidth", 0)});
  }
  return out;
}

std::vector<MenuEntry> LastMenu() {
  std::vector<MenuEntry> out;
  json d = readDesktop();
  for (auto& e : d["menu"]) {
    out.push_back(MenuEntry{e.value("title", ""), e.value("separator", false), e.value("enabled", true),
                            e.value("accel", ""), e.value("mnemonic", "")});
  }
  return out;
}

// Empty until a TrackPopupMenu call has recorded a menu in the shared file.
std::optional<ShownMenu> LastShownMenu() {
  json d = readDesktop();
  if (!d.contains("shown")) return std::nullopt;
  const json& s = d["shown"];
  return ShownMenu{s.value("x", 0),          s.value("y", 0),          s.value("flags", 0u),
                   s.value("front", false), s.value("dismissed", false), LastMenu()};
}

void SetCursorAt(int32_t x, int32_t y) {
  withDesktop([&](json& d) {
    d["cursor"] = {x, y};
    return true;
  });
}

// Equal bytes and width give an equal string, so icons can be compared without keeping their
// pictures. The hash is padded to 16 digits.
std::string PictureOf(std::string_view bytes, int width) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return fmt::format("{}px:{:016x}", width, h);
}

namespace {
void click(uint64_t hwnd, uint32_t id, const std::string& kind, const std::string& title) {
  withDesktop([&](json& d) {
    uint32_t pid = 0;
    for (auto& i : d["icons"]) {
      if (i.value("hwnd", uint64_t{0}) == hwnd && i.value("id", 0u) == id) pid = i.value("pid", 0u);
    }
    // A click needs an icon that is there. The process number comes from the icon and routes the
    // click, as each process takes only those that carry its own.
    if (pid == 0) return false;
    d["clicks"].push_back({{"pid", pid}, {"hwnd", hwnd}, {"id", id}, {"kind", kind}, {"title", title}});
    return true;
  });
}
}  // namespace

void ClickTrayIcon(uint64_t hwnd, uint32_t id) { click(hwnd, id, "left", ""); }
void ChooseTrayMenu(uint64_t hwnd, uint32_t id, const std::string& title) { click(hwnd, id, "menu", title); }

// Waits until no process has clicks left in the file. Taken means moved to a message queue, not
// yet handled by the window. A limit of zero returns false without looking.
bool WaitClicksTaken(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (readDesktop()["clicks"].empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<WindowInfo> Windows() {
  std::lock_guard lk(mu);
  std::vector<WindowInfo> out;
  for (auto& [h, w] : windows) {
    out.push_back({h, base::FromUTF16(w.cls), base::FromUTF16(w.title), w.thread, w.style, w.instance, w.classInstance});
  }
  return out;
}

std::optional<WindowState> StateOf(uint64_t hwnd) {
  std::lock_guard lk(mu);
  auto w = windows.find(hwnd);
  if (w == windows.end()) return std::nullopt;
  return w->second.state;
}

void SetWorkArea(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  std::lock_guard lk(mu);
  workArea = RECT{left, top, right, bottom};
}

// A negative lock means that no window at all is in front; zero or more puts the other program's
// window there with that degree of refusal.
void OtherAppInFront(int lock) {
  std::lock_guard lk(mu);
  foreground = lock < 0 ? 0 : kOtherApp;
  foregroundLock = lock < 0 ? 0 : lock;
}

uint64_t ForegroundWindow() {
  std::lock_guard lk(mu);
  return foreground;
}

namespace detail {
// Windows vanish without WM_DESTROY. The handle counters are not turned back, so a handle kept
// from before does not name a new window, icon or menu.
void ResetDesktop() {
  {
    std::lock_guard lk(mu);
    // Classes stay: a process never loses the classes it registered.
    failingClasses.clear();
    windows.clear();
    queues.clear();
    icons.clear();
    menus.clear();
    pendingChoice.clear();
    awaitingNull.clear();
    seenBroadcast = -1;
    dpiAwareSet = false;
    hooks.clear();
    workArea = RECT{0, 0, 1920, 1040};
    foreground = 0;
    foregroundLock = 0;
    attached.clear();
  }
  // The shared desktop belongs to the home: a test's new home starts with a fresh one.
}

intptr_t UxThemeOrdinal135(intptr_t mode) {
  RecordCall("uxtheme#135", std::to_string(mode), 0);
  return 0;
}
void UxThemeOrdinal136() { RecordCall("uxtheme#136", "", 0); }
}  // namespace detail

}  // namespace velkor::winsim

// ---- The procedures ----
namespace velkor::winapi {

using namespace winsim;

uint32_t GetCurrentThreadId() { return threadId(); }

ATOM RegisterClassExW(const WNDCLASSEXW* cls) {
  if (!cls || cls->cbSize != sizeof(WNDCLASSEXW) || !cls->lpszClassName || !cls->lpfnWndProc) {
    return static_cast<ATOM>(fail(ERROR_INVALID_PARAMETER));
  }
  std::u16string name = wide(cls->lpszClassName);
  std::lock_guard lk(mu);
  // The forced failure is tested first and so hides a duplicate name. Otherwise a name that
  // differs only in ASCII case counts as already registered.
  uint32_t code = failingClasses.count(fold(name)) ? uint32_t{8}  // ERROR_NOT_ENOUGH_MEMORY
                  : classes.count(fold(name))  ? kClassExists
                                                    : 0;
  RecordCall("RegisterClassExW", base::FromUTF16(name), code);
  if (code) return static_cast<ATOM>(fail(code));
  classes[fold(name)] = Cls{name, cls->lpfnWndProc, reinterpret_cast<uint64_t>(cls->hInstance)};
  // Classes are never removed, so the count gives each a new number: the first one gets 0xC001.
  return static_cast<ATOM>(0xC000 + classes.size());
}

HWND CreateWindowExW(uint32_t, PCWSTR className, PCWSTR title, uint32_t style, int32_t, int32_t, int32_t, int32_t,
                     HWND, HMENU, HINSTANCE instance, void*) {
  // The broadcasts this process has seen start here, not at the first poll of
  // its queue: a restart of the taskbar between the window's creation and that
  // poll is heard too.
  bool first;
  {
    std::lock_guard lk(mu);
    first = seenBroadcast < 0;
  }
  int64_t broadcast = -1;
  // The file is read with mu released, so another thread may set the count meanwhile; it is tested
  // again below before it is stored.
  if (first) {
    json d = readDesktop();
    if (d.is_object()) broadcast = d.value("broadcast", int64_t{0});
  }
  std::lock_guard lk(mu);
  if (seenBroadcast < 0) seenBroadcast = broadcast;
  auto c = classes.find(fold(wide(className)));
  // A class of the program is found only for the module it was registered
  // with; no module means the executable's own, as on Windows.
  auto module = [](uint64_t m) { return m ? m : uint64_t{0x140000000}; };
  uint64_t inst = reinterpret_cast<uint64_t>(instance);
  // A class registered with a null module is found by a window that passes 0x140000000, and the
  // other way round, but not by one that passes another module.
  if (c == classes.end() || module(c->second.instance) != module(inst)) {
    SetLastError(kNoClass);
    return nullptr;
  }
  // The process number keeps handles of different processes apart in the shared icon list. Process
  // 1000 gives its first window 0x3e8000001.
  uint64_t h = (static_cast<uint64_t>(getpid()) << 24) | nextWindow++;
  windows[h] = Win{c->second.name, wide(title), style, threadId(), c->second.proc, {}, inst, c->second.instance};
  // Naming the entry creates the queue, so PostThreadMessageW accepts this thread before any
  // message has been posted to it.
  queues[threadId()];
  RecordCall("CreateWindowExW", fmt::format("{} {:#x}", base::FromUTF16(c->second.name), c->second.instance), 0);
  return asHwnd(h);
}

BOOL DestroyWindow(HWND hwnd) {
  WNDPROC proc;
  {
    std::lock_guard lk(mu);
    auto w = windows.find(hwndOf(hwnd));
    if (w == windows.end()) return fail(kInvalidWindow);
    proc = w->second.proc;
  }
  // The window still exists while it handles WM_DESTROY, so its procedure can use the handle; it
  // is erased only afterwards. Its tray icons stay in the shared list unless NIM_DELETE removes
  // them.
  proc(hwnd, WM_DESTROY, 0, 0);
  std::lock_guard lk(mu);
  windows.erase(hwndOf(hwnd));
  pendingChoice.erase(hwndOf(hwnd));
  return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  if (msg != WM_SETICON) return 0;
  std::lock_guard lk(mu);
  auto win = windows.find(hwndOf(hwnd));
  if (win == windows.end()) return 0;
  auto icon = icons.find(static_cast<uintptr_t>(l));
  // An unknown or null icon handle stores an empty picture, which is how a window's icon is
  // cleared.
  std::string picture = icon == icons.end() ? "" : icon->second.first;
  (w == ICON_BIG ? win->second.state.bigIcon : win->second.state.smallIcon) = picture;
  return 0;
}
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  return proc ? proc(hwnd, msg, w, l) : 0;
}

// Returns the former value, so code that replaces the procedure can pass messages on to the old
// one through CallWindowProcW. Only this window changes, not its class.
intptr_t SetWindowLongPtrW(HWND hwnd, int32_t index, intptr_t value) {
  std::lock_guard lk(mu);
  auto w = windows.find(hwndOf(hwnd));
  if (w == windows.end()) return fail(kInvalidWindow);
  if (index == GWLP_WNDPROC) {
    auto old = reinterpret_cast<intptr_t>(w->second.proc);
    w->second.proc = reinterpret_cast<WNDPROC>(value);
    return old;
  }
  if (index == GWL_STYLE) {
    auto old = static_cast<intptr_t>(w->second.style);
    w->second.style = static_cast<uint32_t>(value);
    return old;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

intptr_t GetWindowLongPtrW(HWND hwnd, int32_t index) {
  std::lock_guard lk(mu);
  auto w = windows.find(hwndOf(hwnd));
  if (w == windows.end()) return fail(kInvalidWindow);
  if (index == GWLP_WNDPROC) return reinterpret_cast<intptr_t>(w->second.proc);
  if (index == GWL_STYLE) return static_cast<intptr_t>(w->second.style);
  return fail(ERROR_INVALID_PARAMETER);
}

HWND FindWindowExW(HWND parent, HWND after, PCWSTR className, PCWSTR windowName) {
  if (parent) return nullptr;
  std::u16string cls = fold(wide(className));
  // Answered before mu is taken because it reads the shared file. The taskbar has no entry in
  // windows and is found by its class name alone.
  if (cls == u"SHELL_TRAYWND") return TaskbarIsUp() ? asHwnd(kTaskbarWindow) : nullptr;
  std::lock_guard lk(mu);
  // The search goes in handle order from just past after, and works even if that window has been
  // destroyed in the meantime.
  for (auto it = after ? windows.upper_bound(hwndOf(after)) : windows.begin(); it != windows.end(); ++it) {
    if (className && fold(it->second.cls) != cls) continue;
    if (windowName && it->second.title != wide(windowName)) continue;
    return asHwnd(it->first);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// The number 1 for the other program's thread is the one SetForegroundWindow expects in an
// attachment.
uint32_t GetWindowThreadProcessId(HWND hwnd, uint32_t* processId) {
  std::lock_guard lk(mu);
  if (hwndOf(hwnd) == kOtherApp) {  // another program's window, on its thread 1
    if (processId) *processId = 1;
    return 1;
  }
  auto w = windows.find(hwndOf(hwnd));
  if (w == windows.end()) return fail(kInvalidWindow);
  if (processId) *processId = static_cast<uint32_t>(getpid());
  return w->second.thread;
}

uint32_t RegisterWindowMessageW(PCWSTR name) {
  if (!name || !*name) return fail(ERROR_INVALID_PARAMETER);
  return registerMessage(name);
}

BOOL PostMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  bool dismissed = false;
  {
    std::lock_guard lk(mu);
    // With no window the message goes to the calling thread's own queue.
    uint32_t thread = threadId();
    if (hwnd) {
      auto it = windows.find(hwndOf(hwnd));
      if (it == windows.end()) return fail(kInvalidWindow);
      thread = it->second.thread;
    }
    postLocked(thread, MSG{hwnd, msg, w, l, 0, {0, 0}, 0});
    // Only WM_NULL ends the wait that TrackPopupMenu began for this owner; the erase is not
    // reached for other messages. The file is updated after mu is released.
    dismissed = msg == WM_NULL && awaitingNull.erase(hwndOf(hwnd));
  }
  if (dismissed) {
    withDesktop([](json& d) {
      if (!d.contains("shown")) return false;
      d["shown"]["dismissed"] = true;
      return true;
    });
  }
  return TRUE;
}

BOOL PostThreadMessageW(uint32_t threadId, uint32_t msg, WPARAM w, LPARAM l) {
  std::lock_guard lk(mu);
  // A thread gets a queue by creating a window, by asking for a message or by posting to itself;
  // until then it cannot be reached by number.
  if (!queues.count(threadId)) return fail(ERROR_INVALID_PARAMETER);
  postLocked(threadId, MSG{nullptr, msg, w, l, 0, {0, 0}, 0});
  return TRUE;
}

void PostQuitMessage(int32_t code) {
  std::lock_guard lk(mu);
  auto& q = queues[threadId()];
  q.quit = true;
  q.quitCode = code;
  wakeLocked(threadId());
}

namespace {
// The next message of this thread's queue (a quit message once the queue is
// empty), looking at the shared desktop (other processes' clicks) while it waits.
bool nextMessage(MSG* out, bool wait) {
  uint32_t me = threadId();
  int wake = wait ? threadWake() : -1;
  for (;;) {
    // The watch is armed before the look at the file: a change after that look leaves an event
    // waiting, and poll returns at once.
    int shell = wait && wake >= 0 ? armShellWatch() : -1;
    pollShared();
    std::unique_lock lk(mu);
    auto& q = queues[me];
    if (!q.msgs.empty()) {
      *out = q.msgs.front();
      q.msgs.pop_front();
      return true;
    }
    if (q.quit) {
      // Cleared on delivery, so one PostQuitMessage ends one loop and the thread may run another.
      q.quit = false;
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, 0, {0, 0}, 0};
      return true;
    }
    if (!wait) return false;
    if (shell < 0) {
      // mu is held from the queue check until the wait begins, so a post cannot slip in between.
      // The limit is there for changes made by other processes, which do not signal cv.
      cv.wait_for(lk, std::chrono::milliseconds(100));  // posts of this process wake it at once
      continue;
    }
    // Posting needs mu, so sleeping in poll with it held would block the very threads that could
    // wake this one.
    lk.unlock();
    // A post between the look above and the poll has written the descriptor already.
    pollfd p[2] = {{wake, POLLIN, 0}, {shell, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    uint64_t posted;
    // One read sets the count back to zero however many posts it stands for; the loop then looks
    // at the queue itself.
    if (p[0].revents) [[maybe_unused]] auto n = ::read(wake, &posted, sizeof posted);
    // Unread events would keep the descriptor readable and make every later poll return at once.
    if (p[1].revents) drainShellWatch();
  }
}
}  // namespace

// The window and range filters are ignored: the thread's next message is returned whatever window
// it is for.
BOOL GetMessageW(MSG* msg, HWND, uint32_t, uint32_t) {
  if (!msg) return fail(ERROR_INVALID_PARAMETER);
  nextMessage(msg, true);
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

// Looking without removing is refused. WM_QUIT counts as a message here and returns TRUE, unlike
// in GetMessageW.
BOOL PeekMessageW(MSG* msg, HWND, uint32_t, uint32_t, uint32_t remove) {
  if (!msg || !(remove & PM_REMOVE)) return fail(ERROR_INVALID_PARAMETER);
  return nextMessage(msg, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return TRUE; }

LRESULT DispatchMessageW(const MSG* msg) {
  // Messages posted to a thread carry no window and have no procedure to go to. One whose window
  // was destroyed while it was queued is dropped below.
  if (!msg || !msg->hwnd) return 0;
  WNDPROC proc;
  {
    std::lock_guard lk(mu);
    auto w = windows.find(hwndOf(msg->hwnd));
    if (w == windows.end()) return 0;
    proc = w->second.proc;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Runs the procedure on the calling thread, whichever thread owns the window, and bypasses the
// queue.
LRESULT SendMessageW(HWND hwnd, uint32_t msg, WPARAM w, LPARAM l) {
  WNDPROC proc;
  {
    std::lock_guard lk(mu);
    auto it = windows.find(hwndOf(hwnd));
    if (it == windows.end()) return fail(kInvalidWindow);
    proc = it->second.proc;
  }
  RecordCall("SendMessageW", fmt::format("{:#x}", msg), 0);
  return proc(hwnd, msg, w, l);
}

namespace {
int32_t desktopDpi() { return readDesktop().value("dpi", 96); }
// Scales from 96 dpi with whole-number division: at 144 the small icon is 24 and the large one 48,
// at 100 the small one stays 16.
int32_t metric(int32_t index, int32_t dpi) {
  if (index == SM_CXSMICON) return 16 * dpi / 96;
  if (index == SM_CXICON) return 32 * dpi / 96;
  return 0;
}
}  // namespace

int32_t GetSystemMetrics(int32_t index) { return metric(index, desktopDpi()); }
int32_t GetSystemMetricsForDpi(int32_t index, uint32_t dpi) { return metric(index, static_cast<int32_t>(dpi)); }
uint32_t GetDpiForWindow(HWND hwnd) {
  {
    std::lock_guard lk(mu);
    if (!windows.count(hwndOf(hwnd))) return 0;
  }
  return static_cast<uint32_t>(desktopDpi());
}
// The awareness can be set once; later calls are refused until ResetDesktop clears the flag.
BOOL SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT context) {
  std::lock_guard lk(mu);
  RecordCall("SetProcessDpiAwarenessContext", std::to_string(context), dpiAwareSet ? ERROR_ACCESS_DENIED : 0);
  if (dpiAwareSet) return fail(ERROR_ACCESS_DENIED);
  dpiAwareSet = true;
  return TRUE;
}
HRESULT GetDpiForMonitor(void*, uint32_t, uint32_t* dpiX, uint32_t* dpiY) {
  uint32_t dpi = static_cast<uint32_t>(desktopDpi());
  if (dpiX) *dpiX = dpi;
  if (dpiY) *dpiY = dpi;
  return S_OK;
}

HICON CreateIconFromResourceEx(const uint8_t* bits, uint32_t size, BOOL icon, uint32_t version, int32_t cx, int32_t,
                               uint32_t) {
  std::string_view b(reinterpret_cast<const char*>(bits), bits ? size : 0);
  bool png = b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  // The four bytes are the bitmap header's own size, 40, with the low byte first.
  bool dib = b.size() >= 40 && static_cast<uint8_t>(b[0]) == 40 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  if (!icon || version != 0x30000 || (!png && !dib)) {
    RecordCall("CreateIconFromResourceEx", fmt::format("{} bytes", b.size()), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(mu);
  uintptr_t h = nextIcon++;
  // The picture is not decoded: the handle stands for a fingerprint of the bytes and the width
  // asked for, which is what windows and tray icons later show.
  icons[h] = {PictureOf(b, cx), cx};
  return reinterpret_cast<HICON>(h);
}

BOOL DestroyIcon(HICON icon) {
  std::lock_guard lk(mu);
  if (!icons.erase(reinterpret_cast<uintptr_t>(icon))) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

namespace {
// Splits a menu text into what the user sees. "&Open\tCtrl+O" gives the title "Open", the shortcut
// "Ctrl+O" and the mnemonic "O"; "Save && &Quit" gives "Save & Quit" and "Q".
MenuEntry shownEntry(const std::u16string& text, bool separator, bool enabled) {
  MenuEntry e{"", separator, enabled, "", ""};
  size_t tab = text.find(u'\t');
  std::u16string title = text.substr(0, tab), shown;
  if (tab != std::u16string::npos) e.accel = base::FromUTF16(text.substr(tab + 1));
  for (size_t i = 0; i < title.size(); ++i) {
    if (title[i] != u'&') {
      shown += title[i];
    } else if (i + 1 < title.size() && title[i + 1] == u'&') {
      shown += u'&';
      ++i;
    } else if (i + 1 < title.size() && e.mnemonic.empty()) {
      // Only the first marked letter becomes the mnemonic. The letter itself joins the title on
      // the next pass; later single marks and one at the very end are dropped.
      e.mnemonic = base::FromUTF16(title.substr(i + 1, 1));
    }
  }
  e.title = base::FromUTF16(shown);
  return e;
}
}  // namespace

BOOL GetCursorPos(POINT* point) {
  if (!point) return fail(ERROR_INVALID_PARAMETER);
  json c = readDesktop()["cursor"];
  point->x = c.is_array() && c.size() == 2 ? c[0].get<int32_t>() : 0;
  point->y = c.is_array() && c.size() == 2 ? c[1].get<int32_t>() : 0;
  return TRUE;
}

HMENU CreatePopupMenu() {
  std::lock_guard lk(mu);
  uintptr_t h = nextMenu++;
  menus[h];
  return reinterpret_cast<HMENU>(h);
}

BOOL AppendMenuW(HMENU menu, uint32_t flags, uintptr_t id, PCWSTR text) {
  std::lock_guard lk(mu);
  auto m = menus.find(reinterpret_cast<uintptr_t>(menu));
  if (m == menus.end()) return fail(ERROR_INVALID_HANDLE);
  bool sep = flags & MF_SEPARATOR;
  // A separator ignores its text. Without MF_GRAYED an entry counts as enabled.
  m->second.items.push_back({shownEntry(sep ? std::u16string() : wide(text), sep, !(flags & MF_GRAYED)), id});
  return TRUE;
}

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard lk(mu);
  if (!menus.erase(reinterpret_cast<uintptr_t>(menu))) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// Does not wait for a user: the title to choose was left by pollShared beforehand, and the call
// returns at once as though the menu had closed. With no title waiting, nothing is chosen.
BOOL TrackPopupMenu(HMENU menu, uint32_t flags, int32_t x, int32_t y, int32_t, HWND hwnd, const void*) {
  Menu shown;
  std::string choice;
  bool front;
  {
    std::lock_guard lk(mu);
    front = foreground == hwndOf(hwnd);
    awaitingNull.insert(hwndOf(hwnd));
    auto m = menus.find(reinterpret_cast<uintptr_t>(menu));
    if (m == menus.end()) return fail(ERROR_INVALID_HANDLE);
    // Copied so that the rest can run without mu, which must not be held when the file is written
    // or the command posted.
    shown = m->second;
    if (auto p = pendingChoice.find(hwndOf(hwnd)); p != pendingChoice.end()) {
      choice = p->second;
      // A choice serves one menu only; the next one opened by this window needs another click.
      pendingChoice.erase(p);
    }
  }
  json entries = json::array();
  uintptr_t chosen = 0;
  for (auto& it : shown.items) {
    entries.push_back({{"title", it.entry.title},
                       {"separator", it.entry.separator},
                       {"enabled", it.entry.enabled},
                       {"accel", it.entry.accel},
                       {"mnemonic", it.entry.mnemonic}});
    // The first enabled entry wins. The comparison uses the title as shown, so "&Open\tCtrl+O" is
    // chosen by "Open"; a disabled entry or an unknown title leaves 0.
    if (!chosen && !it.entry.separator && it.entry.enabled && !choice.empty() && it.entry.title == choice) chosen = it.id;
  }
  withDesktop([&](json& d) {
    d["menu"] = entries;
    d["shown"] = {{"x", x}, {"y", y}, {"flags", flags}, {"front", front}, {"dismissed", false}};
    return true;
  });
  RecordCall("TrackPopupMenu", choice, 0);
  // With this flag the entry's id is the result, and 0 tells that nothing was chosen. Otherwise
  // the id arrives later as a posted WM_COMMAND.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen) PostMessageW(hwnd, WM_COMMAND, chosen, 0);
  return TRUE;
}

BOOL Shell_NotifyIconW(uint32_t message, const NOTIFYICONDATAW* data) {
  if (!data || data->cbSize != sizeof(NOTIFYICONDATAW)) return fail(ERROR_INVALID_PARAMETER);
  uint64_t h = hwndOf(data->hWnd);
  std::pair<std::string, int> picture;
  // The picture is fetched before the shared file is locked, so mu and the file lock are never
  // held together here.
  if (data->uFlags & NIF_ICON) {
    std::lock_guard lk(mu);
    auto it = icons.find(reinterpret_cast<uintptr_t>(data->hIcon));
    if (it != icons.end()) picture = it->second;
  }
  std::string tip = base::FromUTF16Z(data->szTip, 128);
  uint32_t code = 0;
  const char* names[] = {"ADD", "MODIFY", "DELETE"};
  withDesktop([&](json& d) {
    auto& list = d["icons"];
    auto found = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if ((*it).value("hwnd", uint64_t{0}) == h && (*it).value("id", 0u) == data->uID) found = it;
    }
    bool refuse = d.value("refuse", false) || !d.value("taskbar", true);
    // Writes only the fields whose flags are set, so a change with NIF_TIP alone keeps the
    // callback and the picture.
    auto fill = [&](json& icon) {
      if (data->uFlags & NIF_MESSAGE) icon["callback"] = data->uCallbackMessage;
      if (data->uFlags & NIF_ICON) icon["picture"] = picture.first, icon["pictureWidth"] = picture.second;
      if (data->uFlags & NIF_TIP) icon["tip"] = tip;
    };
    switch (message) {
      case NIM_ADD: {
        // An icon is known by its window and number together, and adding the pair twice is
        // refused. The comma sets the error code and returns false, so the file is not rewritten.
        if (refuse || found != list.end()) return code = kRefused, false;
        json icon = iconJson(TrayIcon{h, data->uID, static_cast<uint32_t>(getpid())});
        fill(icon);
        list.push_back(icon);
        return true;
      }
      case NIM_MODIFY:
        if (refuse || found == list.end()) return code = kRefused, false;
        fill(*found);
        return true;
      case NIM_DELETE:
        // Deleting does not ask whether icons are being refused; the icon only has to be in the
        // list.
        if (found == list.end()) return code = kRefused, false;
        list.erase(found);
        return true;
      default: return code = ERROR_INVALID_PARAMETER, false;
    }
  });
  RecordCall("Shell_NotifyIconW",
             fmt::format("{} {:#x} {}", message < 3 ? names[message] : "?", h, data->uID), code);
  if (code) return fail(code);
  return TRUE;
}

}  // namespace velkor::winapi

namespace velkor::winapi {

using namespace winsim;

namespace {
// Call with mu held, and use the pointer only while it stays held: once it is released, another
// call may erase the window.
Win* winLocked(HWND h) {
  auto w = windows.find(hwndOf(h));
  return w == windows.end() ? nullptr : &w->second;
}
}  // namespace

BOOL ShowWindow(HWND hwnd, int32_t cmd) {
  HOOKPROC hook = nullptr;
  WNDPROC proc = nullptr;
  bool was = false;
  {
    std::lock_guard lk(mu);
    Win* w = winLocked(hwnd);
    if (!w) return fail(kInvalidWindow);
    was = w->state.visible;
    proc = w->proc;
    if (auto it = hooks.find(threadId()); it != hooks.end()) hook = it->second;
  }
  RecordCall("ShowWindow", std::to_string(cmd), 0);
  if (cmd == 0) {  // SW_HIDE
    // Hiding sends the message only to a window that was visible. The window is looked up again
    // afterwards because its procedure may have destroyed it.
    if (was) proc(hwnd, WM_SHOWWINDOW, FALSE, 0);
    std::lock_guard lk(mu);
    if (Win* w = winLocked(hwnd)) w->state.visible = false;
    return was ? TRUE : FALSE;
  }
  // The hook sees the message before the window does, as WH_CALLWNDPROC does.
  CWPSTRUCT c{0, TRUE, WM_SHOWWINDOW, hwnd};
  if (hook) hook(0, 0, reinterpret_cast<LPARAM>(&c));
  proc(hwnd, WM_SHOWWINDOW, TRUE, 0);
  std::lock_guard lk(mu);
  if (Win* w = winLocked(hwnd)) {
    w->state.visible = true;
    // Read after the hook and the procedure have run, so cloaking that either of them did while
    // handling WM_SHOWWINDOW is included.
    w->state.cloakedWhenShown = w->state.cloaked;
    if (cmd == SW_RESTORE) w->state.minimized = false;
  }
  return was ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  std::lock_guard lk(mu);
  Win* w = winLocked(hwnd);
  return w && w->state.minimized;
}

HWND GetForegroundWindow() {
  std::lock_guard lk(mu);
  return asHwnd(foreground);
}

HWND GetAncestor(HWND hwnd, uint32_t) { return hwnd; }

BOOL AttachThreadInput(uint32_t from, uint32_t to, BOOL attach) {
  std::lock_guard lk(mu);
  RecordCall("AttachThreadInput", fmt::format("{} {} {}", from, to, attach), 0);
  // The pair is kept in the order given. SetForegroundWindow looks for the calling thread first
  // and thread 1 second, so an attachment made the other way round does not help.
  if (attach) attached.insert({from, to});
  else attached.erase({from, to});
  return TRUE;
}

BOOL BringWindowToTop(HWND hwnd) {
  RecordCall("BringWindowToTop", fmt::format("{:#x}", hwndOf(hwnd)), 0);
  return TRUE;
}

BOOL SetForegroundWindow(HWND hwnd) {
  std::lock_guard lk(mu);
  // Refusal is possible only while the other program is in front. With lock 1 the calling thread
  // must be attached at the time of the call, so detaching first would fail it.
  bool allowed = foreground != kOtherApp || foregroundLock == 0 ||
                 (foregroundLock == 1 && attached.count({threadId(), 1u}));
  RecordCall("SetForegroundWindow", fmt::format("{:#x}", hwndOf(hwnd)), allowed ? 0 : 1);
  if (!allowed) return FALSE;
  // An unknown window still gets TRUE, but the foreground stays as it was.
  if (windows.count(hwndOf(hwnd))) foreground = hwndOf(hwnd);
  return TRUE;
}

BOOL FlashWindowEx(const FLASHWINFO* info) {
  if (!info || info->cbSize != sizeof(FLASHWINFO)) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lk(mu);
  RecordCall("FlashWindowEx", fmt::format("{:#x} {:#x} {} {}", hwndOf(info->hwnd), info->dwFlags, info->uCount,
                                          info->dwTimeout), 0);
  if (Win* w = winLocked(info->hwnd)) ++w->state.flashes;
  return TRUE;
}

BOOL RedrawWindow(HWND hwnd, const RECT*, void*, uint32_t flags) {
  RecordCall("RedrawWindow", fmt::format("{:#x}", flags), 0);
  std::lock_guard lk(mu);
  return winLocked(hwnd) ? TRUE : fail(kInvalidWindow);
}

HMONITOR MonitorFromWindow(HWND, uint32_t) { return reinterpret_cast<HMONITOR>(uintptr_t{0x50001}); }

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFO* info) {
  if (reinterpret_cast<uintptr_t>(monitor) != 0x50001 || !info || info->cbSize != sizeof(MONITORINFO)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard lk(mu);
  // The monitor is the work area plus 40 units at the bottom for the taskbar: the default 1040
  // becomes 1080.
  info->rcMonitor = RECT{workArea.left, workArea.top, workArea.right, workArea.bottom + 40};
  info->rcWork = workArea;
  info->dwFlags = 1;
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
  std::lock_guard lk(mu);
  RecordCall("SetWindowPos", fmt::format("{} {} {} {} {:#x}", x, y, cx, cy, flags), 0);
  Win* w = winLocked(hwnd);
  if (!w) return fail(kInvalidWindow);
  // The size becomes right and bottom edges: x = 100 with cx = 400 ends at 500. The flags are
  // recorded but do not change what is stored.
  w->state.left = x, w->state.top = y, w->state.right = x + cx, w->state.bottom = y + cy;
  return TRUE;
}

HHOOK SetWindowsHookExW(int32_t id, HOOKPROC proc, HINSTANCE, uint32_t thread) {
  if (id != WH_CALLWNDPROC || !proc || thread == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard lk(mu);
  // Each thread has one hook; setting another replaces it.
  hooks[thread] = proc;
  RecordCall("SetWindowsHookExW", std::to_string(thread), 0);
  // The thread number sits above bit 20 so that UnhookWindowsHookEx can shift it back out. Thread
  // 5 with counter 0x40000 gives 0x540000, and 0x540000 >> 20 is 5.
  return reinterpret_cast<HHOOK>(nextHook++ + (uintptr_t{thread} << 20));
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  std::lock_guard lk(mu);
  uint32_t thread = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hook) >> 20);
  if (!hooks.erase(thread)) return fail(ERROR_INVALID_HANDLE);
  RecordCall("UnhookWindowsHookEx", std::to_string(thread), 0);
  return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int32_t, WPARAM, LPARAM) { return 0; }

HRESULT DwmSetWindowAttribute(HWND hwnd, uint32_t attribute, const void* value, uint32_t size) {
  if (!value || size != 4) return E_INVALIDARG;
  uint32_t v;
  // Copied bytewise because value comes without a type or a known alignment; the size was checked
  // to be exactly 4.
  std::memcpy(&v, value, 4);
  std::lock_guard lk(mu);
  RecordCall("DwmSetWindowAttribute", fmt::format("{} {:#x}", attribute, v), 0);
  Win* w = winLocked(hwnd);
  if (!w) return HRESULT_FROM_WIN32(kInvalidWindow);
  w->state.attributes[attribute] = v;
  // Any nonzero value cloaks the window. ShowWindow later copies this state to tell whether the
  // window was cloaked when it appeared.
  if (attribute == DWMWA_CLOAK) w->state.cloaked = v != 0;
  return S_OK;
}

HRESULT DwmFlush() {
  RecordCall("DwmFlush", "", 0);
  return S_OK;
}

}  // namespace velkor::winapi
