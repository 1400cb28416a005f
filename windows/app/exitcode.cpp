/*
 * Turns an engine run's final error into its exit code by testing sentinels in order, so an error
 * matching several gets the first one's code.
 */
#include "windows/app/exitcode.h"

namespace velkor::app {

base::Error RestartError(std::string text) {
  // Copied before text is moved from, since the words serve as both payload and message.
  std::string message = text;
  return base::Error::Typed(restartError{std::move(text)}, std::move(message), {errRestart});
}

int ExitCode(const base::Error& err) {
  if (!err || base::Is(err, errNotSignedIn)) return kExitDone;
  if (base::Is(err, errAlreadyRunning)) return kExitBusy;
  if (base::Is(err, errNoNodes)) return kExitNoNodes;
  if (base::Is(err, index::ErrNewerIndex)) return kExitNewerIndex;
  if (base::Is(err, errRestart) || base::As<restartError>(err)) return kExitRestart;
  if (base::Is(err, errUpdating)) return kExitUpdating;
  return kExitFailed;
}

}  // namespace velkor::app
