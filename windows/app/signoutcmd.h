// The sign-out command (`--sign-out`, and the uninstaller's sign-out): signs
// out from outside a running engine. With no engine in this logon it runs the
// sign-out-only engine run in its own process; with one, it signals the
// engine's sign-out event and waits for the result files the engine writes.
// Holds the command's mutex for its whole run. Runs on the caller's flow.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "windows/app/config.h"
#include "windows/app/enginesignout.h"
#include "windows/app/signout.h"
#include "windows/queue/reader.h"

namespace velkor::app {

using RunEngineFn = std::function<base::Error(const base::Context&, EngineConfig)>;

// runEngine is the engine run; it is given the config with SignOutOnly and
// NoShell set and Announce printing the list on out.
base::Error SignOutCommand(const base::Context& ctx, std::ostream& out, EngineConfig c, RunEngineFn runEngine);
base::Error waitEngine(const base::Context& ctx, std::ostream& out, const EngineConfig& c);
void printList(std::ostream& out, const SignOutList& l);

// The sign-out-only run of this build until the engine run takes it over: it
// holds the engine mutex, finishes or resumes a recorded sign-out, and signs
// out with the engine's sign-out steps over the index, the queue reader and the
// mirror of the folder (service, unsent files moved, credentials, registration,
// index, the rest of the folder). It starts no work and no shell, and does not
// connect the sync root.
base::Error SignOutOnlyRun(const base::Context& ctx, EngineConfig c);

// The sign-out-only run's own parts: the index, the queue reader and the
// mirror over the sync folder. No work runs beside the steps, so quiescing has
// nothing to stop; nothing is downloaded during a sign-out, so the sync root
// is not connected. Notices go to the log; there is no shell to tell.
class signOutRun : public SignOutHost {
 public:
  EngineConfig cfg;
  std::unique_ptr<index::Index> idx;
  std::optional<queue::Reader> reader;
  std::unique_ptr<mirror::Mirror> m;

  ~signOutRun() override;
  // Opens the index of cfg, its queue reader and the mirror of root.
  base::Error open(const std::string& root);

  void log(std::string_view line) override { base::Log(cfg.Log, line); }
  void notice(const std::string& title, const std::string& text) override { log(title + ": " + text); }
  void quiesce() override {}
  void release() override;
  void drain(const base::Context&) override {}
  base::Result<std::vector<queue::Unsent>> unsentMarks() override { return reader->Unsents(); }
  mirror::Mirror& mirror() override { return *m; }
  index::Index& index() override { return *idx; }
  void signOutSeen(const SignOutList&) override {}
  void signOutTold(const base::Error&) override {}
  void setSignOutBusy(bool) override {}
  void setSigningOut() override {}
  std::string stopFile() override { return cfg.StopFile; }
  bool takeWindowAsk() override { return false; }
};

}  // namespace velkor::app
