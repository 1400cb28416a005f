// Latch: std::latch's interface on a mutex and a condition variable. libstdc++ 12's
// std::latch (and everything on its atomic waits: semaphores, stop callbacks) can
// miss a wake-up and wait for ever where the platform has no futex, as with
// mingw-w64 on Windows (GCC bug 106183); code built for Windows uses this instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velkor::base {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lk(mu_);
    count_ -= n;
    if (count_ <= 0) cv_.notify_all();
  }
  bool try_wait() const {
    std::lock_guard lk(mu_);
    return count_ <= 0;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    std::unique_lock lk(mu_);
    count_ -= n;
    if (count_ <= 0) cv_.notify_all();
    cv_.wait(lk, [&] { return count_ <= 0; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace velkor::base
