// The desktop shell of an engine process as the run sees it: made at the start
// (none when the settings ask for none or for a sign-out only run), handed the
// session's callbacks, waited on while nobody is signed in, and closed with its
// windows and tray when the run's last step has gone.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "windows/app/config.h"
#include "windows/ui/shell.h"
#include "windows/ui/window.h"

namespace velkor::run {

class session;

// The shell and the window registry its windows live in. Going away closes the
// shell (its windows, then the tray), then the registry.
class desktop {
 public:
  desktop(std::unique_ptr<ui::Windows> registry, std::unique_ptr<ui::Shell> shell)
      : registry_(std::move(registry)), shell_(std::move(shell)) {}
  ~desktop();
  ui::Shell& shell() { return *shell_; }

 private:
  std::unique_ptr<ui::Windows> registry_;
  std::unique_ptr<ui::Shell> shell_;
};

// The process's shell, started (tray, show-event watch, refresh); none with
// NoShell or SignOutOnly.
std::unique_ptr<desktop> startShell(const base::LogFn& log, const app::EngineConfig& c);

// Points the session's shell callbacks (lost sign-in, unsent moves, update
// offers, the sign-out list and outcome) at the shell; none leaves them doing
// nothing.
void connectShell(session& s, ui::Shell* shell);

// The wait of a process in which nobody is signed in, as the run's result:
// stopped → none; a sign-in saved → the restart error; a new program started →
// errUpdating; a tray failure → that failure.
base::Error waitSignedOut(ui::Shell& shell, const base::Context& ctx, void* newSignIn);

}  // namespace velkor::run
