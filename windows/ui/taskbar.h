// Whether the taskbar is there and its notification area takes an icon now,
// and the wait until it does: a notification-area icon added before Explorer
// has made the taskbar, or while it restarts, is lost. A hidden watch window
// hears Explorer announce a new taskbar; a probe icon asks the area. The calls
// run on the calling thread, which owns the watch window for their duration and
// pumps its messages. Reentrant.
#pragma once

#include <chrono>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace velkor::ui {

inline constexpr uint32_t kProbeIconID = 18006;

// A top-level window of class "Shell_TrayWnd" exists.
bool TaskbarUp();
// The notification area accepts an icon now (true when no watch window can be
// made to ask with).
bool NotifyAreaTakes(const base::LogFn& log = nullptr);

struct TaskbarWait {
  bool up = false;       // the tray can be started; false after the limit or the stop
  bool refused = false;  // up, but the area still refused after 30 s of trying
  std::chrono::nanoseconds refusedFor{0};  // how long the current stretch of refusals lasted
};
// Waits until the taskbar is up and its area takes the probe: at once when
// atOnce (the taskbar was up and only the probe was refused) or when Explorer
// announced a new taskbar, else once the taskbar has been up for 10 s. Passes
// every 250 ms; ends after the limit or when stop ends.
TaskbarWait WaitTaskbar(const base::Context& stop, std::chrono::nanoseconds limit, bool atOnce,
                        base::Clock& clock = base::RealClock(), const base::LogFn& log = nullptr);

// For tests: forget the process's watch class, so the next call registers it again.
void forgetWatchClassForTests();

}  // namespace velkor::ui
