/*
 * Reads the time, sets timers and sleeps, either on the system clocks or on a time that moves only
 * when told to. The real clock hands callbacks to the global TimerQueue but sleeps on the context
 * itself. The fake one keeps callbacks in a map ordered by due time, from which Advance takes and
 * runs them with the mutex released. Its condition variable serves both Stop and WaitForPending,
 * hence notify_all.
 */
#include "base/clock.h"

#include "base/chan.h"
#include "base/timers.h"

#include <thread>

namespace velkor::base {

Error Clock::Sleep(const Context& ctx, nanoseconds d) {
  if (ctx.Done()) return ctx.Err();
  if (d <= nanoseconds::zero()) return {};
  Signal fired;
  // t is declared after fired and so destroyed first: a callback still using fired is withdrawn or
  // waited for.
  auto t = AfterFunc(d, [&fired] { fired.Notify(); });
  if (fired.Wait(ctx)) return {};
  return ctx.Err();
}

namespace {

class RealTimer : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  ~RealTimer() override { Stop(); }
  bool Stop() override { return id_ && TimerQueue::Global().Cancel(std::exchange(id_, 0)); }

 private:
  uint64_t id_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(nanoseconds d, std::function<void()> fn) override {
    // The due time is on the steady clock, so setting the wall clock does not move it.
    auto at = std::chrono::steady_clock::now() + std::max(d, nanoseconds::zero());
    return std::make_unique<RealTimer>(TimerQueue::Global().Schedule(at, std::move(fn)));
  }
  // The sleeper's own timed wait: through the timer queue each sleep would
  // also wake the queue's thread, once to take the timer and once to fire it.
  Error Sleep(const Context& ctx, nanoseconds d) override {
    if (ctx.Done()) return ctx.Err();
    if (d <= nanoseconds::zero() || !ctx.Wait(d)) return {};
    return ctx.Err();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock c;
  return c;
}

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* c, uint64_t id) : c_(c), id_(id) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    if (!id_) return false;
    std::unique_lock lk(c_->mu_);
    for (auto it = c_->due_.begin(); it != c_->due_.end(); ++it) {
      if (it->second.first == id_) {
        c_->due_.erase(it);
        id_ = 0;
        return true;
      }
    }
    // Only other threads wait: a callback that stops its own timer would wait for itself forever.
    if (c_->running_ == id_ && c_->runner_ != std::this_thread::get_id()) {
      c_->cv_.wait(lk, [&] { return c_->running_ != id_; });
    }
    id_ = 0;
    return false;
  }

 private:
  FakeClock* c_;
  uint64_t id_;
};

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

SteadyTime FakeClock::Monotonic() {
  std::lock_guard lk(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(now_.time_since_epoch()));
}

std::unique_ptr<Timer> FakeClock::AfterFunc(nanoseconds d, std::function<void()> fn) {
  // Runs before the lock is taken, so fn may call the clock. With id 0 the timer's Stop returns
  // false.
  if (d <= nanoseconds::zero()) {
    fn();
    return std::make_unique<FakeTimer>(this, 0);
  }
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  due_.emplace(now_ + d, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, id);
}

void FakeClock::Advance(nanoseconds d) {
  std::unique_lock lk(mu_);
  Time end = now_ + d;
  while (!due_.empty() && due_.begin()->first <= end) {
    auto node = due_.extract(due_.begin());
    // A callback sees its own due time: Advance(3s) runs a timer set for 1 s with Now at 1 s. If
    // it sets another for 1 s later, the loop finds that one too.
    now_ = std::max(now_, node.key());
    running_ = node.mapped().first;
    runner_ = std::this_thread::get_id();
    lk.unlock();
    {
      // The function and its captures are destroyed before running_ is cleared, so a Stop that
      // waited returns after they are gone.
      auto fn = std::move(node.mapped().second);
      node = {};
      fn();
    }
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
  now_ = std::max(now_, end);
}

size_t FakeClock::Pending() {
  std::lock_guard lk(mu_);
  return due_.size();
}

bool FakeClock::WaitForPending(size_t n, nanoseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return due_.size() >= n; });
}

}  // namespace velkor::base
