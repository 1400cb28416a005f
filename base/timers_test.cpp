#include "base/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace velkor::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Timers fire in time order whatever the order they came in: a new first
// timer cuts the queue's wait short, a later one waits its turn.
TEST(TimerQueue, TimersFireInTimeOrderWhicheverCameFirst) {
  struct Case {
    const char* what;
    std::vector<int> delaysMs;  // in the order scheduled
    std::vector<int> fired;     // by delay
  };
  for (const auto& c : {Case{"a later one after an earlier", {30, 90}, {30, 90}},
                        Case{"an earlier one after a later", {300, 30}, {30, 300}},
                        Case{"one of the same time after another", {60, 60, 20}, {20, 60, 60}}}) {
    TimerQueue q;
    std::mutex mu;
    std::vector<int> fired;
    std::vector<steady_clock::time_point> at;
    auto start = steady_clock::now();
    for (int d : c.delaysMs) {
      q.Schedule(start + std::chrono::milliseconds(d), [&, d] {
        std::lock_guard lk(mu);
        fired.push_back(d);
        at.push_back(steady_clock::now());
      });
    }
    for (auto until = steady_clock::now() + 5s; steady_clock::now() < until;) {
      {
        std::lock_guard lk(mu);
        if (fired.size() == c.delaysMs.size()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(fired, c.fired) << c.what;
    for (size_t i = 0; i < at.size(); ++i) {
      EXPECT_GE(at[i] - start, std::chrono::milliseconds(fired[i])) << c.what << ": early";
    }
  }
}

#ifdef __linux__
// A timer after the first one leaves the queue's thread asleep: the run keeps
// a timeout made and cancelled every second while it rests.
TEST(TimerQueue, ALaterTimerDoesNotWakeTheQueue) {
  TimerQueue q;
  std::atomic<long> tid{0};
  q.Schedule(steady_clock::now(), [&] { tid = static_cast<long>(gettid()); });
  while (!tid) std::this_thread::sleep_for(1ms);
  q.Schedule(steady_clock::now() + 1h, [] {});
  std::this_thread::sleep_for(50ms);
  auto wakes = [&] {
    FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid.load()) + "/status").c_str(), "r");
    if (!f) return -1L;
    char line[256];
    long n = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    }
    std::fclose(f);
    return n;
  };
  long before = wakes();
  for (int i = 0; i < 20; ++i) q.Cancel(q.Schedule(steady_clock::now() + 2h, [] {}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wakes() - before, 0);
}
#endif

}  // namespace
}  // namespace velkor::base
