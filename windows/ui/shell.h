// The application shell's model: what the engine run's state looks like to the
// tray, the menu and the status page. The shell rebuilds its model from the
// attached run once a second, asks the service for the storage usage every five
// minutes, and pushes the status record out (tray, then status page) only when
// something changed. Also here: the rows of the unsent lists, the notice sink
// through which components tell the user something, and small adapters.
// The shell also owns the program's windows and the tray's actions: the status
// window, the sign-in window with the wait of a process in which nobody is
// signed in, and the sign-out question that follows a sign-out to its end. It
// reaches the engine run only through RunState, and the account side of the
// program only through AccountHooks.
//
// Thread-safety: every method of Shell may be called from any thread. The
// shell's lock guards its fields; the process-wide tray lock guards which shell
// is current and the tray it feeds. apply never holds both, and calls the tray
// and the window with neither held except the tray lock for the tray. Page
// bindings and tray actions hand their work to tasks of the shell, so neither
// a window's thread nor the tray's ever waits; Close waits for those tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/account.h"
#include "windows/ui/views.h"

namespace velkor::api {
class Client;
class Nodes;
}  // namespace velkor::api
namespace velkor::update {
struct Config;
}

namespace velkor::ui {

// The line limiter of the process log: the text to write now, or empty when it
// is held back.
using LineLimit = std::function<std::string(const std::string& key, std::string text)>;

// A "not sent" mark of the queue, and one queued operation as the shell lists it.
struct Mark {
  std::string Rel, Reason;
};
struct Waiting {
  std::string Kind, Rel;
};

// What the shell reads of an attached engine run: its atomic flags and its
// queue reader. Called from the shell's tick, without the shell's lock.
class RunState {
 public:
  virtual ~RunState() = default;
  virtual std::string Login() const = 0;
  // The first walk of the server tree and the first full reconciliation are done.
  virtual bool Built() const = 0;
  // The server was not reached (the tray's "Нет связи с сервером").
  virtual bool FeedFailed() const = 0;
  // The words of a request the server answered with a failure while the
  // connection stands; empty when none failed since the last good read.
  virtual std::string FeedProblem() const { return {}; }
  virtual bool LostSignIn() const = 0;
  virtual bool SignOutBusy() const = 0;
  virtual bool SigningOut() const = 0;
  // Whether the run has a queue reader; without one the two reads below fail.
  virtual bool HasReader() const = 0;
  virtual base::Result<int64_t> Pending() = 0;
  virtual base::Result<std::vector<Mark>> Unsents() = 0;

  // What the shell's windows and actions ask of the run. None of them waits.
  // The run's sync folder, opened by "Открыть папку".
  virtual std::string Root() const { return {}; }
  // The queued operations in queue order (the sign-out question lists them).
  virtual base::Result<std::vector<Waiting>> Queued() { return std::vector<Waiting>{}; }
  // One sign-out request onto the run's one-slot window-ask channel; a request
  // already waiting there makes this one a no-op.
  virtual void AskSignOut() {}
  // One press of "Обновить" onto the run's one-slot update-press channel.
  virtual void PressUpdate() {}
  // The run picks up a sign-in saved meanwhile (restarting when the token differs).
  virtual void CheckNewSignIn(const std::string& reason) { (void)reason; }
  // Ends the run with the error (its first recorded failure wins).
  virtual void Fail(const base::Error& err) { (void)err; }
};

// The attached service client as the shell uses it.
class UsageClient {
 public:
  virtual ~UsageClient() = default;
  virtual std::string CurrentNode() = 0;  // Current of the client's pool
  virtual base::Result<api::Usage> Usage(const base::Context& ctx) = 0;
};
std::shared_ptr<UsageClient> ClientUsage(std::shared_ptr<api::Client> client);

// An open window's page, as the shell calls it: a page function by name with
// its arguments (a JSON array).
class PageCaller {
 public:
  virtual ~PageCaller() = default;
  virtual void Call(const std::string& function, const nlohmann::json& args) = 0;
};

// The record under the shell's lock that the status is derived from.
struct shellModel {
  bool signedIn = false;
  std::string login, node, site, version;
  bool walking = false, offline = false, lost = false, signingOut = false;
  // A failed request while the connection stands, as the run tells it.
  std::string feedProblem;
  // Sync cannot go on (no run is attached): "stopped", with the problem saying why.
  bool stopped = false;
  // Set through Problem and Stopped; it outlives the refreshes.
  std::string problem;
  int pending = 0;
  bool usageKnown = false;
  int64_t used = 0, quota = 0;
  std::vector<UnsentItem> list;
  bool unsentFolder = false;
  std::string update;
  bool updateButton = false;

  // "signedOut", "signingOut", "stopped", "signInAgain", "offline", "walking", "sending", "idle".
  std::string stateName() const;
  ShellStatus status() const;
  friend bool operator==(const shellModel&, const shellModel&) = default;
};
inline bool same(const shellModel& a, const shellModel& b) { return a == b; }

// A file moved to the folder of unsent files during this process.
struct unsentMove {
  std::string dst, why;
};

// What a sign-out moves, as the run announces it: the unsent folder, the files
// moved there, the files lost, and notes.
struct SignOutList {
  std::string Dir;
  std::vector<std::string> Moved, Lost, Notes;
  friend bool operator==(const SignOutList&, const SignOutList&) = default;
};

// The words the sign-out window and the next sign-in window show of a sign-out.
inline constexpr const char* kLostLead = "Сервер больше не принимает вход этого компьютера — войдите заново";
inline constexpr const char* kSignOutLater = "Выход закончится при следующем запуске";
// The sign-in page's set-up: a login given asks to sign in again (the lost lead).
nlohmann::json SignInSetUp(const std::string& login, const std::string& note, const std::string& version);
// The sign-out window's line above the files being moved.
std::string MovingText(const SignOutList& list);
// The sign-in window's note after a sign-out: what was moved, and where.
std::string SignOutNote(const SignOutList& list);

class logWriter;

// The account side of the program as the shell's windows use it; the program
// gives it from its application code. An absent function is a step the shell
// cannot take (a sign-in then fails with "вход недоступен").
struct AccountHooks {
  // Signs in within ctx; warnings go to out; the login as the service writes it.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& login,
                                          const std::string& password, logWriter& out)>
      SignIn;
  // None when the saved credentials load.
  std::function<base::Error()> CredentialsLoad;
  // The text form of a sign-out list and back.
  std::function<std::string(const SignOutList&)> ListBody;
  std::function<SignOutList(std::string_view)> ParseList;
  // Whether the error says files are held open by a program.
  std::function<bool(const base::Error&)> HeldOpen;
  // Writes a file whole: beside it, flushed, then moved over it.
  std::function<base::Error(const std::string& path, std::string_view bytes)> WriteAtomic;
};

class Windows;

struct ShellConfig {
  std::string Site;       // the pool's current node address at start; empty without a pool
  std::string Version;
  std::string UnsentDir;  // the folder of unsent files; empty when not set
  base::Clock* Clock = nullptr;  // the real clock when none

  std::string DataDir;    // the data folder of the marker files
  std::string Root;       // the sync folder, opened while no run is attached
  bool QuietStart = false;
  std::string StopFile;   // empty: none
  std::string ShowEvent;  // the second launch's event; empty: none
  Windows* Registry = nullptr;  // the process's window registry; none: no windows open
  AccountHooks Account;
  // Self-update while signed out: the runner's settings (none: no self-update),
  // the node pool it asks, and a fresh line limiter for its notices.
  std::shared_ptr<update::Config> Update;
  std::shared_ptr<api::Nodes> Nodes;
  std::function<LineLimit()> NewLimit;
  std::chrono::nanoseconds TaskbarLimit = std::chrono::seconds(180);  // the tray's wait for the taskbar
  std::chrono::milliseconds WaitPass = std::chrono::milliseconds(500);  // the signed-out wait's pass
};

// How the signed-out wait ended.
struct SignedOutEnd {
  enum Kind { Stopped, SignedIn, Updating, Failed } kind = Stopped;
  base::Error err;  // Failed: the tray's failure
};

class Window;

class Shell {
 public:
  static constexpr auto kTick = std::chrono::seconds(1);
  static constexpr auto kUsageEvery = std::chrono::seconds(300);
  static constexpr auto kUsageLimit = std::chrono::seconds(30);
  static constexpr size_t kMovedMax = 200;
  static constexpr auto kSignInLimit = std::chrono::seconds(120);
  static constexpr auto kFreshSignIn = std::chrono::seconds(60);
  static constexpr auto kWindowCloseWait = std::chrono::seconds(5);

  Shell(ShellConfig cfg, base::LogFn log);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The rest of the shell's start: the tray icon (at once, or after the
  // taskbar comes up), the process's current shell, the show-event watch and
  // the once-a-second refresh.
  void Start();
  // Starts the once-a-second refresh.
  void StartTick();
  // Stops the shell's tasks and waits for them, closes its windows (waiting at
  // most 5 s each) and, when current, stops the tray. Runs once.
  void Close();

  // Writers of the model (apply follows each but Attach and Detach).
  void Attach(std::shared_ptr<RunState> run, std::shared_ptr<UsageClient> client);
  void Detach();
  void Resuming(const std::string& login);
  // The service no longer accepts the sign-in: "signInAgain", and the sign-in
  // window without taking the focus.
  void Lost();
  void UpdateOffer(const std::string& line, bool button);
  // A problem the user should know of, shown beside the state until replaced
  // (empty: none).
  void Problem(const std::string& text);
  // Sync of the login cannot go on until the user acts: "stopped" with the
  // problem; an empty problem ends it.
  void Stopped(const std::string& login, const std::string& problem);
  // The status window last opened, or none.
  void SetStatusWindow(std::shared_ptr<PageCaller> window);

  void refresh();
  void apply();
  // The run's unsent-folder callback: remembered, shown by the next refresh.
  void unsentMoved(const std::string& dst, const std::string& why);

  // ---- Windows and actions ----
  void openWindowAsked();
  void openSignInAsked();
  void openStatus();
  void openFolder();
  void openSite();
  void openTrash();
  void openURL(const std::string& address);
  void openUnsentFolder();
  void showUnsent(int64_t index, int64_t generation);
  void updateNow();
  void markHint();
  bool hintDue();
  base::Error trayFailure();

  // ---- Sign-in ----
  void openSignInWindow(bool activate, const std::string& login, const std::string& note);
  void submitSignIn(const std::shared_ptr<Window>& window, const std::string& login, const std::string& password);
  bool signedInNow();
  // (busy, idle since) for the signed-out update runner.
  std::pair<bool, base::Time> signedOutIdle();
  // The wait of a process in which nobody is signed in; newSignIn is the named
  // event another process's sign-in signals (none: no such event).
  SignedOutEnd WaitSignedOut(const base::Context& ctx, void* newSignIn);
  // The signed-out update runner: the signal closed once a new program was
  // started (none without self-update), and its stop function.
  std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> startSignedOutUpdate(const base::Context& ctx);

  // ---- Sign-out ----
  void openSignOut();
  void confirmSignOut();
  // The run's sign-out-list and outcome callbacks.
  void announced(const SignOutList& list);
  void told(const base::Error& err);
  std::shared_ptr<Window> signOutWindow();
  // The outcome of a sign-out asked in the window before this start, once.
  std::string takeNote();

  shellModel Model();
  ShellStatus Status();
  // The rows last pushed to the status page and their generation.
  std::pair<std::vector<UnsentItem>, int> Shown();

  // The process's current shell, which apply lets feed the tray.
  void MakeCurrent();
  // The data folder's file of this name.
  std::string dataFile(const std::string& name) const;

 private:
  void usageRequest(std::shared_ptr<UsageClient> client);
  void bringTray(int reason);
  void trayRefused(const base::Error& err);
  void watchShow(void* event);
  void takeSignInMarker();
  SignedOutEnd waitLoop(const base::Context& ctx, void* newSignIn, const std::shared_ptr<std::atomic<bool>>& installed);
  bool credentialsLoad();
  base::Error writeWhole(const std::string& path, std::string_view bytes);
  // Work a binding or an action hands off, so the caller's thread never waits.
  void spawn(std::function<void()> fn);

  ShellConfig cfg_;
  base::LogFn log_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc endCtx_;
  base::Group done_;   // the shell's own tasks: tray start, show-event watch, tick, usage
  base::Group extra_;  // work handed off by bindings and actions; waited for after the windows close
  std::once_flag closeOnce_;
  std::atomic<int> signingIn_{0};
  base::Chan<bool> signedIn_{1};

  std::mutex mu_;
  shellModel model_;
  std::shared_ptr<RunState> run_;
  std::shared_ptr<UsageClient> client_;
  base::Time usageAt_{};
  std::shared_ptr<PageCaller> status_;
  std::shared_ptr<Window> statusWin_, signInWin_, signOutWin_;
  base::Time signInAt_{};
  bool asked_ = false;
  base::Error trayErr_;
  SignOutList list_;
  std::string movingText_, waitingText_;
  std::vector<std::string> movingList_;
  std::deque<unsentMove> moved_;
  std::vector<UnsentItem> shown_;
  int shownGen_ = 0;
};

// Opens the folder in Explorer, or the folder with the file selected; tests
// and other platforms may replace it.
extern std::function<base::Error(const std::string& folder, const std::string& file)> reveal;
base::Error openInExplorer(const std::string& folder);
base::Error selectInExplorer(const std::string& file);
// Runs fn on a thread of its own with COM ready (apartment-threaded) and waits.
base::Error withCOM(const std::function<base::Error()>& fn);
// Whether the file existed, and whether it was younger than limit; an existing
// file is always removed.
std::pair<bool, bool> takeFreshFile(const std::string& path, std::chrono::nanoseconds limit, base::Clock& clock);

// The tray the current shell feeds (the tray host's Set); none to stop feeding.
void SetProcessTray(std::function<void(const ShellStatus&)> set);

// ---- Rows of the unsent lists ----

// The status page's rows: each mark once (by its path without surrounding "\",
// in any letter case), then the moved files, newest first.
std::vector<UnsentItem> unsentRows(const std::vector<Mark>& marks, const std::deque<unsentMove>& moved,
                                   const std::string& unsentDir);
// The sign-out question's rows: queued operations, then marks, each path once.
std::vector<UnsentItem> unsentItems(const std::vector<Waiting>& queued, const std::vector<Mark>& marks);
// The full path of a revealable row inside the unsent folder.
std::optional<std::string> unsentAt(const std::vector<UnsentItem>& rows, int64_t index, const std::string& unsentDir);
// Whether path lies strictly below root (Windows rules, any letter case, no "..").
bool inside(const std::string& root, const std::string& path);
// A Windows path made lexically clean: one "\" between elements, no "." and
// ".." resolved where it can be.
std::string cleanPath(const std::string& path);

// ---- Notices ----


// Keys seen, at most max of them; the oldest goes first.
class onceSet {
 public:
  explicit onceSet(size_t max) : max_(max) {}
  bool first(const std::string& key);

 private:
  size_t max_;
  std::set<std::string> seen_;
  std::deque<std::string> order_;
};

// The notice sink: logs "Уведомление: title — body" through the limiter and
// toasts a notice the first time it is seen (among the last 1000).
class Notices {
 public:
  Notices(LineLimit limit, base::LogFn log, std::function<void(const std::string&, const std::string&)> toast);
  void operator()(const std::string& title, const std::string& body);

 private:
  LineLimit limit_;
  base::LogFn log_;
  std::function<void(const std::string&, const std::string&)> toast_;
  std::mutex mu_;
  onceSet once_{1000};
};
std::shared_ptr<Notices> newNotice(LineLimit limit, base::LogFn log,
                                   std::function<void(const std::string&, const std::string&)> toast);
// The toaster's error callback: "Уведомление не показано: …" through the limiter.
std::function<void(const base::Error&)> toastFailed(LineLimit limit, base::LogFn log);

// ---- Adapters ----

// The sign-in error that a login other than the signed-in one gives; its
// message is the text.
struct OtherAccountError {
  std::string text;
};
// The words the sign-in page shows after a failed sign-in.
std::string signInWords(const base::Error& err);

// A log function used as a byte writer: each non-empty line is one log line.
class logWriter {
 public:
  explicit logWriter(base::LogFn log) : log_(std::move(log)) {}
  base::Result<size_t> Write(std::string_view bytes);

 private:
  base::LogFn log_;
};

}  // namespace velkor::ui
