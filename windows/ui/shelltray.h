// The process-wide side of the shell (inside ui only): which shell is current,
// the tray it feeds, and the mark of a tray start under way. One lock guards
// them; no shell lock is held with it.
#pragma once

#include <functional>
#include <memory>

#include "windows/ui/shell.h"
#include "windows/ui/trayhost.h"

namespace velkor::ui::detail {

// Marks a tray start as under way when no tray exists and none is starting.
bool startTrayDue();
// Ends the start: the tray made (or none) becomes the process's tray.
void trayStarted(std::shared_ptr<Tray> tray);
// Stops and forgets the process's tray when shell is the current shell, which
// it then no longer is.
void stopTrayIfCurrent(Shell* shell);
// The tray's actions, each reaching the current shell at the time of the click.
TrayActions trayActions(bool withSite);

}  // namespace velkor::ui::detail
