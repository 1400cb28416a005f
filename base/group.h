// Group: owned tasks. Go starts a thread; Wait joins every thread started so far.
// Destruction waits too, so no task outlives its owner. Thread-safe.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velkor::base {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { Wait(); }

  void Go(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::move(fn));
  }

  // Joins every task, including those started while waiting.
  void Wait() {
    for (;;) {
      std::list<std::thread> batch;
      {
        std::lock_guard lk(mu_);
        if (threads_.empty()) return;
        batch.swap(threads_);
      }
      for (auto& t : batch) {
        if (t.joinable()) t.join();
      }
    }
  }

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

}  // namespace velkor::base
