// Group: owned tasks. Go starts a thread; Wait joins every thread started so far.
// Destruction waits too, so no task outlives its owner. Threads that have ended
// are joined by the next Go, so a long-lived group does not pile them up.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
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
    std::list<Task> ended;
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->ended->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), flag] {
                            fn();
                            flag->store(true);
                          }),
                          flag});
    for (auto& t : ended) t.thread.join();  // already past fn: returns at once
  }

  // Joins every task, including those started while waiting.
  void Wait() {
    for (;;) {
      std::list<Task> batch;
      {
        std::lock_guard lk(mu_);
        if (tasks_.empty()) return;
        batch.swap(tasks_);
      }
      for (auto& t : batch) {
        if (t.thread.joinable()) t.thread.join();
      }
    }
  }

  // Tasks started and not yet joined (ended ones included until the next Go).
  size_t Size() {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace velkor::base
