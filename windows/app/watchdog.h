// The watchdog: the long-running process the logon task or the user starts.
// It holds `Local\Velkor`, starts the engine as a child process without a
// console window, restarts it by its exit code with a doubling delay, stops it
// through the stop file when the watchdog itself is told to end, and, as a
// second watchdog in the same logon, brings the running program forward
// instead. Runs on the caller's flow; each run adds one task that waits for the
// child, so the child is always reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "windows/app/backoff.h"
#include "windows/app/process.h"

namespace velkor::app {

struct WatchConfig {
  // Makes a new engine command for each start; without one the watchdog refuses to run.
  std::function<app::Command()> Command;
  // All three zero: 1 s, 60 s, 60 s.
  app::Backoff Backoff;
  // The stop file (a Windows path); empty: the engine is killed at once when the watchdog ends.
  std::string StopFile;
  // How long the engine gets after the stop file is written; 0 or less: 10 s.
  std::chrono::nanoseconds StopWait{0};
  base::LogFn Log;
  // The show event; empty: a second watchdog does not try to show the window.
  std::string ShowEvent;
  // The time source of delays and run lengths; null: the system clock.
  base::Clock* Clock = nullptr;
};

// The watchdog under its mutex: errAlreadyRunning after signalling the running
// one (when ShowEvent is set); otherwise Watch's outcome.
base::Error RunWatchdog(const base::Context& ctx, const std::string& mutex, WatchConfig c);
// Starts and restarts the engine until a stopping exit code or the end of ctx.
base::Error Watch(const base::Context& ctx, WatchConfig c);

// The engine command: the program with "--engine" (and "--quiet"), without a
// console window and with its window hidden.
Command EngineCommand(const std::string& program, bool quiet);

// Lets the running program take the foreground, then signals the event every
// 200 ms until it is signalled or limit has passed.
bool showRunning(const std::string& event, std::chrono::nanoseconds limit);

enum class verdict { Done, NoNodes, NewerIndex, Updating, Busy, RestartNow, Retry };
verdict verdictOf(int exitCode);

// One run of the engine: its exit code (-1 with the failure when it did not start).
struct RunOutcome {
  int code = 0;
  base::Error err;
};
RunOutcome runOnce(const base::Context& ctx, const Command& cmd, const WatchConfig& c);

}  // namespace velkor::app
