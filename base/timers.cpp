#include "base/timers.h"

namespace velkor::base {

TimerQueue::TimerQueue() : thread_([this] { run(); }) {}

TimerQueue::~TimerQueue() { Close(); }

void TimerQueue::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    due_.clear();
    byId_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerQueue& TimerQueue::Global() {
  static TimerQueue q;
  return q;
}

uint64_t TimerQueue::Schedule(SteadyTime at, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  if (closed_) return id;
  auto it = due_.emplace(at, std::make_pair(id, std::move(fn)));
  byId_.emplace(id, at);
  // Only a new first timer changes the wait of the queue's thread: a later one
  // would wake it for nothing (a timeout made and cancelled each second, at rest).
  if (it == due_.begin()) cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(uint64_t id) {
  std::unique_lock lk(mu_);
  if (auto it = byId_.find(id); it != byId_.end()) {
    auto [b, e] = due_.equal_range(it->second);
    for (auto d = b; d != e; ++d) {
      if (d->second.first == id) {
        due_.erase(d);
        break;
      }
    }
    byId_.erase(it);
    return true;
  }
  if (running_ == id && runner_ != std::this_thread::get_id()) {
    ranCv_.wait(lk, [&] { return running_ != id; });
  }
  return false;
}

void TimerQueue::run() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    if (due_.empty()) {
      cv_.wait(lk, [&] { return closed_ || !due_.empty(); });
      continue;
    }
    auto at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, at, [&] { return closed_ || (!due_.empty() && due_.begin()->first < at); });
      continue;
    }
    auto node = due_.extract(due_.begin());
    uint64_t id = node.mapped().first;
    byId_.erase(id);
    running_ = id;
    runner_ = std::this_thread::get_id();
    lk.unlock();
    {
      // Run and destroy the callback unlocked: what it holds may cancel timers itself.
      auto fn = std::move(node.mapped().second);
      node = {};
      fn();
    }
    lk.lock();
    running_ = 0;
    ranCv_.notify_all();
  }
}

}  // namespace velkor::base
