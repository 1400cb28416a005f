/*
 * Builds the desktop shell for an engine run, passes the session's events to it and answers its
 * question about the queue. startShell makes the window registry and a shell that points into it,
 * and one desktop object owns both. connectShell then hands the session callbacks that hold a bare
 * shell pointer, so they must not be called once the desktop is gone. After a sign-out,
 * waitSignedOut turns the way the wait ended into the run's result.
 */
#include "windows/run/shell.h"

#include "windows/app/exitcode.h"
#include "windows/app/limit.h"
#include "windows/app/shellhooks.h"
#include "windows/app/signout.h"
#include "windows/run/engine.h"
#include "windows/update/state.h"

namespace velkor::run {

desktop::~desktop() {
  // The shell holds a raw pointer to the registry, so it is closed and destroyed while the
  // registry still exists.
  shell_->Close();
  shell_.reset();
  registry_.reset();
}

std::unique_ptr<desktop> startShell(const base::LogFn& log, const app::EngineConfig& c) {
  // Null is an ordinary result here: connectShell accepts it and leaves the session's callbacks as
  // they were.
  if (c.NoShell || c.SignOutOnly) return nullptr;
  std::string data = app::dataDir(c);
  ui::Windows::Config wc;
  wc.dataFolder = data + "\\WebView2";
  wc.log = log;
  auto registry = std::make_unique<ui::Windows>(std::move(wc));

  ui::ShellConfig sc;
  sc.Site = c.Nodes ? c.Nodes->Current() : "";
  sc.Version = c.Version;
  sc.UnsentDir = c.UnsentDir;
  sc.DataDir = data;
  sc.Root = c.Root;
  sc.QuietStart = c.QuietStart;
  sc.StopFile = c.StopFile;
  sc.ShowEvent = c.ShowEvent;
  // Stays valid after the move into desktop below, since moving a unique_ptr doesn't move the
  // object it owns.
  sc.Registry = registry.get();
  sc.Account = app::ShellAccount(c);
  sc.Update = c.Update;
  sc.Nodes = c.Nodes;
  // Each call makes a separate limit. The shared_ptr keeps it alive as long as the returned
  // callable, and copies of that callable count against the same one.
  sc.NewLimit = [] {
    std::shared_ptr<app::lineLimit> limit = app::newLineLimit();
    return ui::LineLimit([limit](const std::string& key, std::string text) { return limit->line(key, std::move(text)); });
  };
  auto shell = std::make_unique<ui::Shell>(std::move(sc), log);
  shell->Start();
  return std::make_unique<desktop>(std::move(registry), std::move(shell));
}

void connectShell(session& s, ui::Shell* shell) {
  if (!shell) return;
  s.onLost = [shell] { shell->Lost(); };
  s.unsentMoved = [shell](const std::string& dst, const std::string& why) { shell->unsentMoved(dst, why); };
  s.onUpdateOffer = [shell](const update::Offer& o) { shell->UpdateOffer(o.Line, o.Button); };
  s.signOutSeen = [shell](const app::SignOutList& l) { shell->announced(app::ShellList(l)); };
  s.signOutTold = [shell](const base::Error& err) { shell->told(err); };
  s.onProblem = [shell](const std::string& text) { shell->Problem(text); };
  s.onStopped = [shell](const std::string& login, const std::string& problem) { shell->Stopped(login, problem); };
}

base::Error waitSignedOut(ui::Shell& shell, const base::Context& ctx, void* newSignIn) {
  auto end = shell.WaitSignedOut(ctx, newSignIn);
  switch (end.kind) {
    case ui::SignedOutEnd::Stopped:
      return {};
    // The new sign-in is reported as errRestart, an error value that serves as a signal to the
    // caller, like errUpdating below.
    case ui::SignedOutEnd::SignedIn:
      return app::errRestart;
    case ui::SignedOutEnd::Updating:
      return app::errUpdating;
    case ui::SignedOutEnd::Failed:
      return end.err;
  }
  return {};
}

// ---------------------------------------------------------------- what the shell asks of the run

base::Result<std::vector<ui::Waiting>> session::Queued() {
  // With no index there is an error instead of an empty list, so the shell can tell "no queue"
  // from "nothing waiting".
  if (!known) return base::Fail(base::Error::New("очереди нет"));
  auto ops = known->Waiting();
  if (!ops) return base::Fail(ops.error());
  std::vector<ui::Waiting> out;
  out.reserve(ops->size());
  for (auto& op : *ops) out.push_back({op.Kind, op.Rel});
  return out;
}

}  // namespace velkor::run
