// Clock: the time source and timers of every component, so that backoffs,
// debounces and pauses run on a FakeClock in tests. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velkor::base {

using Time = std::chrono::system_clock::time_point;
using std::chrono::nanoseconds;

// A pending callback of AfterFunc. Stop (or destruction) withdraws it and, when
// it is running on another thread, waits for it to finish.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the callback had not started.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // A reading that never goes back when the wall clock is set or jumps; only
  // differences between readings mean anything.
  virtual SteadyTime Monotonic() { return std::chrono::steady_clock::now(); }
  // Runs fn once d has passed (on a thread of the clock).
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(nanoseconds d, std::function<void()> fn) = 0;

  // Waits d; the context's error when it ends first.
  virtual Error Sleep(const Context& ctx, nanoseconds d);
  nanoseconds Since(Time t) { return Now() - t; }
};

// The system clock.
Clock& RealClock();

// Time moves only by Advance; due callbacks run on the thread that advances it,
// in time order. A callback for a non-positive delay runs at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1'700'000'000)));
  Time Now() override;
  // Moves with Now: Advance is the only way time passes here.
  SteadyTime Monotonic() override;
  std::unique_ptr<Timer> AfterFunc(nanoseconds d, std::function<void()> fn) override;

  void Advance(nanoseconds d);
  // The number of callbacks waiting.
  size_t Pending();
  // Waits (in real time, at most `limit`) until at least n callbacks wait: lets a
  // test advance only once the code under test has started its sleep.
  bool WaitForPending(size_t n, nanoseconds limit = std::chrono::seconds(10));

 private:
  struct Entry;
  class FakeTimer;
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;
  std::thread::id runner_;
  std::multimap<Time, std::pair<uint64_t, std::function<void()>>> due_;
};

}  // namespace velkor::base
