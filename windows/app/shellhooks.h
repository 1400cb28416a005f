// The account side of the program as the shell's windows reach it: sign-in,
// the saved credentials, the sign-out list's text form, the held-open refusal
// and whole-file writes, over this component's own operations. The shell
// (windows/ui) cannot depend on this component, so the program hands these in.
#pragma once

#include "windows/app/config.h"
#include "windows/ui/shell.h"

namespace velkor::app {

// The hooks for a shell of an engine run with these settings (copied).
ui::AccountHooks ShellAccount(const EngineConfig& c);

// The run's sign-out list as the shell takes it, and back.
ui::SignOutList ShellList(const SignOutList& l);

}  // namespace velkor::app
