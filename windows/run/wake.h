// The small machinery an engine run keeps its folder equal to the index with,
// between full reconciliations: the reconciliation schedule with its doubling
// delay, a debouncer, the network and resume watch built on it, the holding of
// look requests that come before the detector is ready, and the quiet time
// after a restart with a new sign-in was decided.
//
// Thread-safety: every operation may be called from any task. Timer callbacks
// take the owner's lock only to compare and clear their own timer and call the
// owner's function outside it, so a stop never waits for a running function
// while holding the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/winapi/types.h"
#include "windows/app/backoff.h"

namespace velkor::run {

using std::chrono::nanoseconds;

// "%d с" below a minute, else "%d мин" (whole minutes, truncated).
std::string minutesText(nanoseconds d);
// The short duration form of a delay: "4s", "1m30s", "2h0m0s".
std::string shortDuration(nanoseconds d);

// At most one pending call of fire on the clock. Its timer is dropped before
// fire runs, so fire may arm it again; a withdrawn or stopped call never runs.
class oneShot {
 public:
  oneShot(std::function<void()> fire, base::Clock& clock) : fire_(std::move(fire)), clock_(clock) {}
  ~oneShot() { stop(); }
  // When nothing is pending and not stopped: the delay from delay() (run under
  // the lock), armed; otherwise nothing and 0.
  nanoseconds arm(const std::function<nanoseconds()>& delay);
  // Withdraws the pending call; also() runs under the lock first.
  void cancel(const std::function<void()>& also = {});
  void stop();

 private:
  void fired(uint64_t gen);
  void withdraw(bool stopping, const std::function<void()>& also);
  const std::function<void()> fire_;
  base::Clock& clock_;
  std::mutex mu_;
  std::unique_ptr<base::Timer> pending_;
  uint64_t gen_ = 0;
  bool stopped_ = false;
};

// The reconciliation schedule: after an incomplete pass another one is asked
// for (fire) after a delay doubling from the backoff's Min to its Max; a
// complete full pass starts the delays again.
class resyncRetry {
 public:
  resyncRetry(app::Backoff b, std::function<void()> fire, base::Clock& clock = base::RealClock());
  // The delay scheduled now; 0 when stopped or one is already scheduled.
  nanoseconds failed();
  void succeeded();
  void stop() { shot_.stop(); }

 private:
  const app::Backoff b_;
  nanoseconds pause_{0};  // under the shot's lock
  oneShot shot_;
};

// Calls fire once, wait after the first poke of a burst.
class debouncer {
 public:
  debouncer(nanoseconds wait, std::function<void()> fire, base::Clock& clock = base::RealClock())
      : wait_(wait), shot_(std::move(fire), clock) {}
  void poke() {
    shot_.arm([this] { return wait_; });
  }
  void stop() { shot_.stop(); }

 private:
  const nanoseconds wait_;
  oneShot shot_;
};

inline const base::Error errWakeTaken = base::Error::New("пробуждение уже отслеживается");
inline constexpr nanoseconds kWakeWait = std::chrono::seconds(3);

// The network-change and resume registrations of the process, feeding one
// debouncer. At most one exists in a process at a time.
class wakeWatch {
 public:
  ~wakeWatch();
  // Cancels both registrations, stops the debouncer and frees the process's
  // place for another watch. Once; the destructor calls it.
  void stop();

 private:
  friend base::Result<std::unique_ptr<wakeWatch>> watchWake(std::function<void()>, base::LogFn, base::Clock&);
  std::shared_ptr<debouncer> d_;
  winapi::HANDLE ip_ = nullptr;
  winapi::HANDLE power_ = nullptr;
  bool stopped_ = false;
};

// fire runs kWakeWait after the first network change or resume of a burst. A
// registration that fails is logged and the other still serves;
// errWakeTaken while another watch of this process is active.
base::Result<std::unique_ptr<wakeWatch>> watchWake(std::function<void()> fire, base::LogFn log,
                                                  base::Clock& clock = base::RealClock());

// Look requests held, each path once in its first order, until the detector is
// ready; afterwards they pass at once.
class earlyLooks {
 public:
  void look(const std::string& path, const std::function<void(const std::string&)>& fn);
  void open(const std::function<void(const std::string&)>& fn);

 private:
  std::mutex mu_;
  bool opened_ = false;
  std::set<std::string> held_;
  std::vector<std::string> order_;
};

// True for 30 s after at (Unix nanoseconds); false when at is 0.
bool restartQuietAt(int64_t at, int64_t now);

}  // namespace velkor::run
