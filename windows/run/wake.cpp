/*
 * Turns failures, network changes and resumes into delayed single calls. Both the retry schedule
 * and the debouncer rest on oneShot, where arm sets a clock timer, fired claims it under the lock,
 * and the owner's function then runs with the lock released. System callbacks carry no context of
 * their own and reach the debouncer through one process-wide pointer, which watchWake fills and
 * stop clears. Functions passed to arm and cancel run under the shot's lock, so they must not call
 * back into the same shot.
 */
#include "windows/run/wake.h"

#include <fmt/format.h>

#include "platform/winapi/errno.h"
#include "platform/winapi/power.h"

namespace velkor::run {

using namespace std::chrono;

std::string minutesText(nanoseconds d) {
  if (d < seconds(60)) return fmt::format("{} с", duration_cast<seconds>(d).count());
  return fmt::format("{} мин", duration_cast<minutes>(d).count());
}

std::string shortDuration(nanoseconds d) {
  int64_t s = duration_cast<seconds>(d).count();
  // For example, 3725 s gives 3725 / 3600 = 1, then 125 / 60 = 2 and 3725 % 60 = 5, so "1h2m5s".
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

nanoseconds oneShot::arm(const std::function<nanoseconds()>& delay) {
  std::lock_guard lk(mu_);
  // Refused before delay() is called, so a refused request doesn't advance a caller's backoff.
  if (stopped_ || pending_) return nanoseconds(0);
  nanoseconds d = delay();
  uint64_t gen = ++gen_;
  pending_ = clock_.AfterFunc(d, [this, gen] { fired(gen); });
  return d;
}

void oneShot::fired(uint64_t gen) {
  std::unique_ptr<base::Timer> spent;
  {
    std::lock_guard lk(mu_);
    // A callback may have started just before its call was withdrawn and another armed. Its older
    // number then differs from gen_, and it leaves the new timer alone.
    if (stopped_ || !pending_ || gen != gen_) return;
    // Dropping the timer from its own callback withdraws nothing and waits for nothing.
    spent = std::move(pending_);
  }
  spent.reset();
  fire_();
}

void oneShot::withdraw(bool stopping, const std::function<void()>& also) {
  std::unique_ptr<base::Timer> t;
  {
    std::lock_guard lk(mu_);
    if (also) also();
    if (stopping) stopped_ = true;
    // Makes a callback that has begun but still waits for the lock out of date.
    ++gen_;
    t = std::move(pending_);
  }
  // Outside the lock: a stop waits for a running callback, which takes it.
  if (t) t->Stop();
}

void oneShot::cancel(const std::function<void()>& also) { withdraw(false, also); }
void oneShot::stop() { withdraw(true, {}); }

resyncRetry::resyncRetry(app::Backoff b, std::function<void()> fire, base::Clock& clock)
    : b_(b), shot_(std::move(fire), clock) {}

nanoseconds resyncRetry::failed() {
  // The pause grows under the shot's lock, and only when a timer is really armed.
  return shot_.arm([this] { return pause_ = b_.Next(pause_, nanoseconds(0)); });
}

void resyncRetry::succeeded() {
  // Clearing the pause and withdrawing the timer happen under one lock, so a concurrent failed()
  // can't arm with the old pause in between.
  shot_.cancel([this] { pause_ = nanoseconds(0); });
}

namespace {

// The debouncer the system callbacks poke; one per process.
std::mutex activeMu;
// Shared ownership keeps the debouncer alive through a poke that overlaps the watch's destruction.
std::shared_ptr<debouncer> active;

std::shared_ptr<debouncer> current() {
  std::lock_guard lk(activeMu);
  return active;
}

void onNetwork(void*, void*, uint32_t) {
  if (auto d = current()) d->poke();
}

uintptr_t onPower(void*, uint32_t type, void*) {
  if (type == winapi::PBT_APMRESUMESUSPEND || type == winapi::PBT_APMRESUMEAUTOMATIC) {
    if (auto d = current()) d->poke();
  }
  return 0;
}

// Has static storage because the registration is given its address.
winapi::DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS powerParams{onPower, nullptr};

}  // namespace

base::Result<std::unique_ptr<wakeWatch>> watchWake(std::function<void()> fire, base::LogFn log, base::Clock& clock) {
  auto w = std::unique_ptr<wakeWatch>(new wakeWatch());
  w->d_ = std::make_shared<debouncer>(kWakeWait, std::move(fire), clock);
  {
    std::lock_guard lk(activeMu);
    // On this return the lock is released before w is destroyed, which matters because w's
    // destructor takes activeMu again.
    if (active) return base::Fail(errWakeTaken);
    // The place is taken before registering, so a callback arriving straight after finds its
    // debouncer.
    active = w->d_;
  }
  winapi::HANDLE h = nullptr;
  if (uint32_t rc = winapi::NotifyIpInterfaceChange(winapi::AF_UNSPEC, onNetwork, nullptr, 0, &h); rc != 0) {
    if (log) log("Смена сети не отслеживается: " + winapi::ErrnoError(rc).Message());
  } else {
    w->ip_ = h;
  }
  winapi::HANDLE p = nullptr;
  if (uint32_t rc = winapi::PowerRegisterSuspendResumeNotification(winapi::DEVICE_NOTIFY_CALLBACK, &powerParams, &p);
      rc != 0) {
    if (log) log("Пробуждение компьютера не отслеживается: " + winapi::SystemMessage(rc));
  } else {
    w->power_ = p;
  }
  return w;
}

wakeWatch::~wakeWatch() { stop(); }

void wakeWatch::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (ip_) winapi::CancelMibChangeNotify2(ip_);
  if (power_) winapi::PowerUnregisterSuspendResumeNotification(power_);
  ip_ = power_ = nullptr;
  d_->stop();
  // Not held during the cancellations above, since a callback still running needs this lock in
  // current().
  std::lock_guard lk(activeMu);
  // A watch refused by watchWake also comes through here and must leave the active one in place.
  if (active == d_) active.reset();
}

void earlyLooks::look(const std::string& path, const std::function<void(const std::string&)>& fn) {
  {
    std::lock_guard lk(mu_);
    if (!opened_) {
      if (held_.insert(path).second) order_.push_back(path);
      return;
    }
  }
  fn(path);
}

void earlyLooks::open(const std::function<void(const std::string&)>& fn) {
  std::vector<std::string> taken;
  {
    std::lock_guard lk(mu_);
    opened_ = true;
    taken.swap(order_);
    held_.clear();
  }
  // Runs outside the lock, so fn may call look again; such a path passes at once, possibly ahead
  // of paths still in taken.
  for (const auto& p : taken) fn(p);
}

bool restartQuietAt(int64_t at, int64_t now) {
  if (at == 0) return false;
  // Exactly 30 s is already outside the quiet time, while a moment later than now counts as
  // inside.
  return now - at < duration_cast<nanoseconds>(seconds(30)).count();
}

}  // namespace velkor::run
