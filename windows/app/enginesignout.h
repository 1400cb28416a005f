// The engine's side of a sign-out: the steps of a sign-out carried out by an
// engine run (`engineSignOut`), the watch that takes a request from the
// sign-out window or from a sign-out command in another process, the local
// phase that waits for files held open, and the decision taken at the start of
// a run when a record of an interrupted sign-out is found.
//
// The steps reach the run only through `SignOutHost`, which the engine run
// implements over its own parts (mirror, queue reader, index, sender, shell).
// Threads: the watch runs on a task of the run; every step runs on the run's
// own flow after the run's work has stopped (quiesce waits for it). `asked`
// is atomic because the watch sets it while the shell may read the outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/index/index.h"
#include "windows/app/config.h"
#include "windows/app/finish.h"
#include "windows/app/objects.h"
#include "windows/app/signout.h"
#include "windows/mirror/mirror.h"
#include "windows/queue/side.h"

namespace velkor::app {

// What the sign-out steps need of the engine run they belong to.
class SignOutHost {
 public:
  virtual ~SignOutHost() = default;
  // The run's log; lines are dropped when it has none.
  virtual void log(std::string_view line) = 0;
  // The run's notice sink (title, text).
  virtual void notice(const std::string& title, const std::string& text) = 0;
  // Stops all the run's work (sender and detector included) and waits for
  // its tasks; once, later calls do nothing.
  virtual void quiesce() = 0;
  // Lets the folder go: sync-root connection, watcher, queue reader, index;
  // once, after quiesce.
  virtual void release() = 0;
  // Gives queued work a last chance to reach the service within ctx; nothing
  // when the run prepared no sender.
  virtual void drain(const base::Context& ctx) = 0;
  // Every unsent mark of the queue, through the queue reader.
  virtual base::Result<std::vector<queue::Unsent>> unsentMarks() = 0;
  // The run's mirror (its sign-out plan and move).
  virtual mirror::Mirror& mirror() = 0;
  // The run's index (its state keys).
  virtual index::Index& index() = 0;
  // The shell's `announced` and `told`; nothing without a shell.
  virtual void signOutSeen(const SignOutList& list) = 0;
  virtual void signOutTold(const base::Error& err) = 0;
  // The run's flags: a network phase is running (cleared when refused), and a
  // sign-out was accepted (set once, stays).
  virtual void setSignOutBusy(bool on) = 0;
  virtual void setSigningOut() = 0;
  // The run's stop file; empty when none.
  virtual std::string stopFile() = 0;
  // An auto-reset event the sign-out window sets with each request; null when
  // the run has no window.
  virtual winapi::HANDLE windowAsk() = 0;
};

// The steps of one engine run's sign-out.
class engineSignOut : public signOutSteps {
 public:
  finisher fin;  // the run's root, id, index and unsent folder; by write time
  SignOutHost* s = nullptr;
  std::shared_ptr<api::Client> client;
  std::string login;
  std::string token;
  bool distrust = false;  // the index cannot vouch for unchanged files
  std::vector<std::string> waiting;
  std::vector<std::string> notes;
  std::string mark;
  std::atomic<bool> asked{false};

  base::Result<std::pair<std::string, std::string>> credentials() const;
  // The outcome to the shell, and to a command that asked (once per request).
  void result(const base::Error& err);
  void announce(const std::vector<std::string>& moved, const std::vector<std::string>& lost);

  base::Error deleteCredentials() override;
  base::Error deleteIndex() override { return fin.deleteIndex(); }
  void drain(const base::Context& ctx) override;
  base::Result<std::vector<provenFile>> evacuate() override;
  base::Error forget() override { return fin.forget(); }
  base::Result<bool> probe(const base::Context& ctx) override;
  void quiesce() override { s->quiesce(); }
  base::Error record(std::string_view phase, const std::vector<provenFile>& proven) override;
  void release() override { s->release(); }
  base::Error remainder(const std::vector<provenFile>& proven) override { return fin.remainder(proven); }
  base::Error revoke(const base::Context& ctx) override;
  base::Error stillOurs() override;
  base::Error unregister() override { return fin.unregister(); }

 private:
  void log(const std::string& line) { s->log(line); }
};

// The steps for a run over root (its sync-root id rootID) signing out login
// with token; asked starts as the config's SignOutOnly. s outlives the steps.
std::unique_ptr<engineSignOut> newEngineSignOut(SignOutHost& s, std::shared_ptr<api::Client> client,
                                                const std::string& login, const std::string& token,
                                                const EngineConfig& c, const std::string& root,
                                                const std::string& rootID);

// What a start does with the record sign-out.json.
struct SignOutStart {
  bool resume = false;    // go straight to the local phase of the record's sign-out
  bool finished = false;  // a committed sign-out was finished now
  std::optional<SignOutState> record;
};
// noCredentials: nothing is saved; token: the saved token. A sign-out-only run
// fails on an unreadable record; any other run logs it and goes on. A record
// to finish or resume must name this user's folder, index, unsent folder and
// sync root (finisherOf), else nothing is done and the failure is returned; a
// resumed record comes back with its index and unsent folder filled in.
base::Result<SignOutStart> startSignOutRecord(bool noCredentials, const std::string& token, const base::LogFn& log,
                                              const EngineConfig& c);

// The watch for sign-out requests (the window's, or the event's when given)
// until ctx ends; a network phase that goes through sets signingOut and calls
// cancel, so that the run's work ends and the local phase follows.
void watchSignOut(const base::Context& ctx, SignOutHost& s, const Handle* event, engineSignOut& es,
                  const std::function<void()>& cancel);

// The local phase, retried while files are held open (not in a sign-out-only
// run). Done, or the failure; neither when it stopped to wait (ctx ended or the
// stop file appeared) and the record keeps it for the next start.
std::pair<bool, base::Error> signOutLocal(const base::Context& ctx, SignOutHost& s, engineSignOut& es,
                                          bool signOutOnly);
// Waits delay in slices of at most 500 ms; false when ctx ended or the stop
// file exists.
bool pauseOrStop(const base::Context& ctx, SignOutHost& s, std::chrono::nanoseconds delay);

// The network phase of a sign-out-only run (or the uninstaller's); a failure
// that stops the sign-out is reported through result first.
base::Error signOutOnlyNetwork(const base::Context& ctx, engineSignOut& es, bool uninstalling);

// The index belongs to another login, or the service disowned it.
base::Result<bool> foreignIndex(index::Index& idx, const std::string& login);
// The sync root id is registered, at root.
bool registeredAt(const std::string& id, const std::string& root);

// Writes the result line for a command that asked; failures are logged.
void writeResult(const base::Error& err, const base::LogFn& log, const EngineConfig& c);

// "%d с" below a minute, "%d мин" from a minute on.
std::string minutesText(std::chrono::nanoseconds d);

}  // namespace velkor::app
