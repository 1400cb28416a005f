// Flight<T>: one shared piece of work whose result several tasks wait for (a
// sweep, a health check). The worker calls Finish once; waiters get the result,
// with or without giving up when their own context ends. Thread-safe; shared
// through shared_ptr so a waiter may outlive the registry that handed it out.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace velkor::base {

template <class T>
class Flight {
 public:
  void Finish(T v) {
    std::lock_guard lk(mu_);
    if (done_) return;
    value_ = std::move(v);
    done_ = true;
    cv_.notify_all();
  }

  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

  // Waits for the result whatever happens meanwhile.
  T Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return *value_;
  }

  // Waits for the result; nothing when ctx ends first (the work goes on).
  std::optional<T> Wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    if (done_) return value_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<T> value_;
};

}  // namespace velkor::base
