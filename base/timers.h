// TimerQueue: runs short callbacks at given steady times on one thread of its
// own. The process-wide queue behind context deadlines and the real clock.
// Thread-safe. Close (or destruction) stops the thread and drops pending callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace velkor::base {

class TimerQueue {
 public:
  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Schedules fn; returns an id for Cancel (never 0).
  uint64_t Schedule(SteadyTime at, std::function<void()> fn);
  // Withdraws a callback. True when it had not started; when it is running on
  // another thread, waits for it to finish and returns false.
  bool Cancel(uint64_t id);
  void Close();

  static TimerQueue& Global();

 private:
  void run();

  // Stopped by closed_ under mu_, not by a stop token: libstdc++ 12's wait on a
  // stop token can miss the stop and never return with mingw-w64's threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::pair<uint64_t, std::function<void()>>> due_;
  std::map<uint64_t, SteadyTime> byId_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;
  std::thread::id runner_;
  std::condition_variable ranCv_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace velkor::base
