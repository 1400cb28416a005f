// The sign-out command (`--sign-out`, and the uninstaller's sign-out): signs
// out from outside a running engine. With no engine in this logon it runs the
// sign-out-only engine run in its own process; with one, it signals the
// engine's sign-out event and waits for the result files the engine writes.
// Holds the command's mutex for its whole run. Runs on the caller's flow.
#pragma once

#include <functional>
#include <iosfwd>

#include "base/context.h"
#include "base/result.h"
#include "windows/app/config.h"
#include "windows/app/enginesignout.h"
#include "windows/app/signout.h"

namespace velkor::app {

using RunEngineFn = std::function<base::Error(const base::Context&, EngineConfig)>;

// runEngine is the engine run (the sign-out-only run when no engine runs in
// this logon); it is given the config with SignOutOnly and NoShell set and
// Announce printing the list on out.
base::Error SignOutCommand(const base::Context& ctx, std::ostream& out, EngineConfig c, RunEngineFn runEngine);
base::Error waitEngine(const base::Context& ctx, std::ostream& out, const EngineConfig& c);
void printList(std::ostream& out, const SignOutList& l);

}  // namespace velkor::app
