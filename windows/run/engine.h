// The engine run: one call runs one engine process from start to stop. It
// starts every component in a fixed order, hands each the callbacks through
// which the components reach one another, runs the work until the run is
// cancelled and stops everything in the reverse order, each stop step once.
// The error it returns decides the exit code (app::ExitCode).
//
// Everything that the run's tasks share lives in one `session`. The run's own
// thread runs the start, the work and the change engine's loop; the tasks the
// session counts (stop file, account check, resync loop, reload watch, writing
// task) are waited for before anything they use is closed.
//
// Operations of components this build does not have yet come in through
// `Parts`; a missing part is never taken as done: the step says so in the log
// (a reconciliation without the mirror's Build fails and is rescheduled) or is
// left out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/group.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/client.h"
#include "core/engine/engine.h"
#include "core/index/index.h"
#include "core/sqlite/sqlite.h"
#include "platform/winapi/objects.h"
#include "windows/app/config.h"
#include "windows/app/enginesignout.h"
#include "windows/app/limit.h"
#include "windows/cf/callbacks.h"
#include "windows/detect/detect.h"
#include "windows/hydrate/hydrator.h"
#include "windows/hydrate/seer.h"
#include "windows/mirror/mirror.h"
#include "windows/notify/notify.h"
#include "windows/pins/pins.h"
#include "windows/queue/reader.h"
#include "windows/send/send.h"
#include "windows/ui/shell.h"
#include "windows/ui/toast.h"
#include "windows/update/runner.h"
#include "windows/watch/watch.h"
#include "windows/run/thumbs.h"
#include "windows/run/wake.h"

namespace velkor::run {

// Operations of other components that this build reaches through functions
// given by the program's wiring. Each empty one is a step the run cannot do yet.
struct Parts {
  // The mirror's full reconciliation and its application of one change page.
  std::function<base::Error(mirror::Mirror&, const base::Context&)> Build;
  std::function<base::Error(mirror::Mirror&, const index::ChangesResult&)> Apply;
  // The detector's look at a path, full scan, hashing test and confirmed-stamp hook.
  std::function<void(detect::Detect&, const std::string& rel)> Look;
  std::function<base::Error(detect::Detect&, const base::Context&)> Scan;
  std::function<bool(detect::Detect&, const std::string& id)> Hashing;
  std::function<void(detect::Detect&, std::function<void(const std::string& rel)>)> SetConfirmed;
  // The mirror's side of the sender's operations.
  std::function<std::unique_ptr<send::Placeholders>(mirror::Mirror&)> Placeholders;
  // The clock of the wake debouncer and the reconciliation schedule; the real one when none.
  base::Clock* Clock = nullptr;
};

class session;

// The run. parts may be empty.
base::Error RunEngine(const base::Context& ctx, app::EngineConfig c, Parts parts = {});

// The restart with a newly saved sign-in (exit code 6).
const base::Error& errSavedSignIn();

// The state of one engine run.
class session : public ui::RunState {
 public:
  explicit session(Parts parts) : parts_(std::move(parts)) {}
  ~session() override;

  // ---- fields shared by the run's tasks ----
  std::string root;
  base::LogFn log;
  std::unique_ptr<app::lineLimit> limit;
  std::string stopFile;
  std::unique_ptr<index::Index> idx;
  std::optional<queue::Reader> known;
  std::unique_ptr<mirror::Mirror> m;
  std::unique_ptr<pins::Pins> p;
  std::unique_ptr<hydrate::Seer> seer;
  std::unique_ptr<engine::Engine> eng;
  std::atomic<bool> built = false;
  // The previous run's tree is recalled: the detector may judge before the
  // first reconciliation (the scan of what happened while stopped).
  std::atomic<bool> recalled = false;
  // The watcher lost events: the next reconciliation waits for a scan.
  std::atomic<bool> overflowed = false;
  base::Signal resync;
  std::atomic<bool> stopped = false;
  std::mutex wMu;
  std::unique_ptr<watch::Watcher> w;
  int64_t key = 0;
  bool connected = false;
  base::CancelFunc cancel;
  std::vector<cf::CallbackRegistration> table;
  base::Group wg;
  std::unique_ptr<resyncRetry> retry;
  std::unique_ptr<wakeWatch> wake;
  std::mutex failMu;
  base::Error failed;
  std::atomic<bool> signingOut = false;
  std::function<void(const base::Context&)> drain;
  std::function<base::Error()> autostart;
  std::unique_ptr<notify::Notify> n;
  std::unique_ptr<detect::Detect> det;
  std::unique_ptr<send::Placeholders> placeholders;
  std::unique_ptr<send::Sender> snd;
  std::function<void()> mCancel, pCancel, dCancel;
  std::atomic<bool> feedFailed = false;   // a read or the stream failed since the last good read
  std::atomic<bool> feedOffline = false;  // ... because the server was not reached
  mutable std::mutex problemMu;
  std::string feedProblem;                // ... else the failed request's words
  std::atomic<int64_t> signInLost = 0;
  earlyLooks looks;
  std::atomic<bool> sending = false;
  std::string token;
  std::function<base::Result<std::pair<std::string, std::string>>()> credentials;
  std::atomic<bool> restarting = false;
  std::atomic<int64_t> restartAt = 0;
  std::atomic<bool> signOutBusy = false;
  app::Handle windowAsk{winapi::CreateEventW(nullptr, winapi::FALSE, winapi::FALSE, nullptr)};  // auto-reset: one request each
  std::string login;
  std::atomic<bool> lost = false;
  std::function<void()> onLost = [] {};
  std::function<void(const std::string&, const std::string&)> unsentMoved = [](const std::string&, const std::string&) {};
  std::function<void(const app::SignOutList&)> signOutSeen = [](const app::SignOutList&) {};
  std::function<void(const base::Error&)> signOutTold = [](const base::Error&) {};
  std::function<void(const std::string&, const std::string&)> notice;
  std::shared_ptr<hydrate::Hydrator> hyd;
  std::atomic<int64_t> lastOp = 0;
  std::shared_ptr<api::Client> client;
  std::unique_ptr<ui::Toaster> toaster;
  std::shared_ptr<update::Config> updCfg;
  std::shared_ptr<base::Chan<bool>> updPress = std::make_shared<base::Chan<bool>>(1);
  std::function<void(const update::Offer&)> onUpdateOffer = [](const update::Offer&) {};
  std::function<void()> updStop;
  // The logon task's check, which no stop waits for; joined when the session goes.
  base::Group loose;
  // The memory the start's full passes leave goes back once they and the
  // engine's first feed read have both ended: given back in the middle of that
  // read (most of a start's changes), the trim would take its time from the
  // pages being laid.
  std::mutex backMu;
  bool passesOver = false, firstReadOver = false;

  // ---- the stop sequence ----
  void fail(base::Error err, const base::CancelFunc* cancelFn = nullptr);
  base::Error failure();
  void stop();
  void quiesce();
  void release();
  void watchStopFile(const base::Context& ctx);

  // ---- work and change hooks ----
  base::Error work(const base::Context& ctx);
  void onChange(const index::ChangesResult& r);
  void engineErrorHook(const base::Error& err);
  void feedReadHook();
  // One of the two ends the start's memory waits for (passes: the full
  // passes'; else the first feed read's); the second gives it back.
  void startEnded(bool passes);
  void passEnded(const base::Error& err, bool full);
  void attach(watch::Watcher* watcher);

  // ---- resync and wake ----
  void kick();
  void foreign(const watch::Event& e);
  void resyncLoop(const base::Context& ctx);
  bool restartWatcher(const base::Context& ctx);
  base::Error build(const base::Context& ctx);

  // ---- write side ----
  void prepareWrites();
  void look(const std::string& rel);
  void senderNotice(const std::string& title, const std::string& text);
  void tokenRefused();
  void lostSignIn();
  bool restartQuiet();
  void checkNewSignIn(const std::string& reason);
  void watchReload(const base::Context& ctx, winapi::HANDLE event);
  void startWrites(const base::Context& ctx, bool scanned);
  // The start's scan of the changes made while the program was stopped, before
  // the reconciliation; true when it ran.
  bool scanStopped(const base::Context& ctx);
  void scanChanges(const base::Context& ctx);
  void attachDetector(watch::Watcher* watcher);
  void drainQueue(const base::Context& ctx);
  void stopWrites();
  void confirmedHook(const std::string& rel);
  base::Error keepSeenHook(const std::string& id);
  void lookHook(const std::string& id);
  void hydratedHook(const hydrate::Download& d);
  void accountTask(const base::Context& ctx);

  // ---- the sign-out steps' view of the run ----
  class host : public app::SignOutHost {
   public:
    explicit host(session& s) : s_(s) {}
    void log(std::string_view line) override { s_.log(line); }
    void notice(const std::string& t, const std::string& x) override { s_.notice(t, x); }
    void quiesce() override { s_.quiesce(); }
    void release() override { s_.release(); }
    void drain(const base::Context& ctx) override {
      if (s_.drain) s_.drain(ctx);
    }
    base::Result<std::vector<queue::Unsent>> unsentMarks() override;
    mirror::Mirror& mirror() override { return *s_.m; }
    index::Index& index() override { return *s_.idx; }
    void signOutSeen(const app::SignOutList& l) override { s_.signOutSeen(l); }
    void signOutTold(const base::Error& err) override { s_.signOutTold(err); }
    void setSignOutBusy(bool on) override { s_.signOutBusy = on; }
    void setSigningOut() override { s_.signingOut = true; }
    std::string stopFile() override { return s_.stopFile; }
    winapi::HANDLE windowAsk() override { return s_.windowAsk.get(); }

   private:
    session& s_;
  };
  host signOutHost{*this};
  std::unique_ptr<app::engineSignOut> steps;

  // ---- requests from the shell's windows, without waiting ----
  void askSignOut() { winapi::SetEvent(windowAsk.get()); }
  void pressUpdate() { (void)updPress->TrySend(true); }

  // ---- the thumbnail server ----
  thumbSlot thumbStop;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> thumbExts;
  std::shared_ptr<thumbs::Provider> thumbProvider;
  thumbs::Resolver thumbResolve;
  void startThumbs(const base::Context& ctx, const app::EngineConfig& c, const std::string& rootID);
  base::Error serveThumbs();
  void stopThumbs();

  // ---- a damaged or unopenable index ----
  // How long a run whose index cannot be opened waits before it tries again.
  static constexpr std::chrono::nanoseconds kIndexRetry = std::chrono::seconds(30);
  std::string indexPath;
  std::function<void(const std::string&)> onProblem = [](const std::string&) {};
  std::function<void(const std::string& login, const std::string& problem)> onStopped =
      [](const std::string&, const std::string&) {};
  std::atomic<bool> rebuilt = false;
  std::unique_ptr<sqlite::DamageWatch> damageWatch;
  std::atomic<bool> damageSeen = false;
  base::Signal damaged;
  std::mutex damageMu;
  base::Error damage;
  // Opens the index into idx, rebuilding a damaged one. With wait, while the
  // file cannot be opened, sync shows as stopped and the opening is tried
  // again; false when the run ended first. Without, the failure is returned
  // (a sign-out command reports it to its caller).
  base::Result<bool> openIndex(const base::Context& ctx, const std::string& path, bool wait);
  // Watches SQLite's reports of damage to the index file at its host path; the
  // first marks the file and ends the run, so that the next start rebuilds it.
  void watchIndex(const base::Context& ctx, const std::string& host);
  void endWatchIndex();
  void builtAfterRebuild();

  // ---- the update runner ----
  void startUpdate(const base::Context& ctx);
  update::Idleness updateIdle();

  // ---- what the shell reads ----
  std::string Login() const override { return login; }
  bool Built() const override { return built.load(); }
  bool FeedFailed() const override { return feedOffline.load(); }
  std::string FeedProblem() const override {
    std::lock_guard lk(problemMu);
    return feedProblem;
  }
  bool LostSignIn() const override { return lost.load(); }
  bool SignOutBusy() const override { return signOutBusy.load(); }
  bool SigningOut() const override { return signingOut.load(); }
  bool HasReader() const override { return known.has_value(); }
  base::Result<int64_t> Pending() override;
  base::Result<std::vector<ui::Mark>> Unsents() override;
  std::string Root() const override { return root; }
  base::Result<std::vector<ui::Waiting>> Queued() override;
  void AskSignOut() override { askSignOut(); }
  void PressUpdate() override { pressUpdate(); }
  void CheckNewSignIn(const std::string& reason) override { checkNewSignIn(reason); }
  void Fail(const base::Error& err) override { fail(err); }

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
  std::once_flag once_, quiesced_, released_;
  base::Context ctx_ = base::Context::Background();

  friend base::Error RunEngine(const base::Context&, app::EngineConfig, Parts);
};

}  // namespace velkor::run
