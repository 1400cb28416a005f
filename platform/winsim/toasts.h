// Toasts on the simulated machine: what the program showed through the
// runtime's toast classes (the document as the notification centre parsed it),
// and the notification centre's history that a sender may clear. Shown toasts
// are kept under the home (shell/toasts, one JSON record a line), so a control
// program and every process sharing the home read the same list. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::winsim {

struct ShownToast {
  uint32_t pid = 0;
  std::string app;          // the sender id given to CreateToastNotifierWithId
  std::string displayName;  // "DisplayName" of the sender's registration; empty when not registered
  std::string iconUri;      // "IconUri" of that registration
  std::string xml;          // the document as loaded
  std::vector<std::string> texts;  // the text elements' contents, in order
};

// Toasts in the notification centre, oldest first.
std::vector<ShownToast> ShownToasts();
// Empties the notification centre.
void ClearShownToasts();
// While held, IToastNotifier.Show waits (a toast that takes its time); letting
// go, or Reset, lets every waiting Show finish.
void HoldToasts(bool on);
// The number of Show calls waiting now.
int WaitingToasts();

}  // namespace velkor::winsim
