// The application shell's model: what the engine run's state looks like to the
// tray, the menu and the status page. The shell rebuilds its model from the
// attached run once a second, asks the service for the storage usage every five
// minutes, and pushes the status record out (tray, then status page) only when
// something changed. Also here: the rows of the unsent lists, the notice sink
// through which components tell the user something, and small adapters.
//
// Thread-safety: every method of Shell may be called from any thread. The
// shell's lock guards its fields; the process-wide tray lock guards which shell
// is current and the tray it feeds. apply never holds both, and calls the tray
// and the window with neither held except the tray lock for the tray.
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
#include "base/context.h"
#include "base/error.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/account.h"
#include "windows/ui/views.h"

namespace velkor::api {
class Client;
}

namespace velkor::ui {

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
  virtual bool FeedFailed() const = 0;
  virtual bool LostSignIn() const = 0;
  virtual bool SignOutBusy() const = 0;
  virtual bool SigningOut() const = 0;
  // Whether the run has a queue reader; without one the two reads below fail.
  virtual bool HasReader() const = 0;
  virtual base::Result<int64_t> Pending() = 0;
  virtual base::Result<std::vector<Mark>> Unsents() = 0;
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
  int pending = 0;
  bool usageKnown = false;
  int64_t used = 0, quota = 0;
  std::vector<UnsentItem> list;
  bool unsentFolder = false;
  std::string update;
  bool updateButton = false;

  // "signedOut", "signingOut", "signInAgain", "offline", "walking", "sending", "idle".
  std::string stateName() const;
  ShellStatus status() const;
  friend bool operator==(const shellModel&, const shellModel&) = default;
};
inline bool same(const shellModel& a, const shellModel& b) { return a == b; }

// A file moved to the folder of unsent files during this process.
struct unsentMove {
  std::string dst, why;
};

struct ShellConfig {
  std::string Site;       // the pool's current node address at start; empty without a pool
  std::string Version;
  std::string UnsentDir;  // the folder of unsent files; empty when not set
  base::Clock* Clock = nullptr;  // the real clock when none
};

class Shell {
 public:
  static constexpr auto kTick = std::chrono::seconds(1);
  static constexpr auto kUsageEvery = std::chrono::seconds(300);
  static constexpr auto kUsageLimit = std::chrono::seconds(30);
  static constexpr size_t kMovedMax = 200;

  Shell(ShellConfig cfg, base::LogFn log);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Starts the once-a-second refresh.
  void StartTick();
  // Stops the tick and the usage requests and waits for them; makes the shell
  // no longer the current one. Runs once.
  void Close();

  // Writers of the model (apply follows each but Attach and Detach).
  void Attach(std::shared_ptr<RunState> run, std::shared_ptr<UsageClient> client);
  void Detach();
  void Resuming(const std::string& login);
  void Lost();
  void UpdateOffer(const std::string& line, bool button);
  // The status window last opened, or none.
  void SetStatusWindow(std::shared_ptr<PageCaller> window);

  void refresh();
  void apply();
  // The run's unsent-folder callback: remembered, shown by the next refresh.
  void unsentMoved(const std::string& dst, const std::string& why);

  shellModel Model();
  ShellStatus Status();
  // The rows last pushed to the status page and their generation.
  std::pair<std::vector<UnsentItem>, int> Shown();

  // The process's current shell, which apply lets feed the tray.
  void MakeCurrent();

 private:
  void usageRequest(std::shared_ptr<UsageClient> client);

  ShellConfig cfg_;
  base::LogFn log_;
  base::Clock& clock_;
  base::Context ctx_;
  base::CancelFunc endCtx_;
  base::Group done_;
  std::once_flag closeOnce_;

  std::mutex mu_;
  shellModel model_;
  std::shared_ptr<RunState> run_;
  std::shared_ptr<UsageClient> client_;
  base::Time usageAt_{};
  std::shared_ptr<PageCaller> status_;
  std::deque<unsentMove> moved_;
  std::vector<UnsentItem> shown_;
  int shownGen_ = 0;
};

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

// The line limiter of the process log: the text to write now, or empty when it
// is held back.
using LineLimit = std::function<std::string(const std::string& key, std::string text)>;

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
