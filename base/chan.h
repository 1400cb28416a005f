// Chan<T>: a bounded, closable queue between tasks, with cancellable Send and
// Recv, and TrySend/TryRecv that never wait. Signal: a one-slot wake-up whose
// notifications collapse into one. Both thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace velkor::base {

inline const Error ErrClosed = Error::New("канал закрыт");

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity ? capacity : 1) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; ErrClosed after Close, the context's error when it ends first.
  Error Send(const Context& ctx, T v) {
    auto reg = wakeOn(ctx);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_) return ErrClosed;
    if (q_.size() >= cap_) return ctx.Err();
    q_.push_back(std::move(v));
    cv_.notify_all();
    return {};
  }

  // False when full or closed.
  bool TrySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // The next value; ErrClosed once closed and drained, or the context's error.
  Result<T> Recv(const Context& ctx) {
    auto reg = wakeOn(ctx);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty() || ctx.Done(); });
    if (!q_.empty()) return pop();
    if (closed_) return Fail(ErrClosed);
    return Fail(ctx.Err());
  }

  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return pop();
  }

  // Values already queued can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  T pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // The context's end must wake a waiter; the callback takes the lock so the
  // notification cannot fall between the waiter's check and its sleep. Register
  // before locking: the registration's end may wait for the callback.
  Registration wakeOn(const Context& ctx) {
    return ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

class Signal {
 public:
  void Notify() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Takes a pending notification without waiting.
  bool TryTake() {
    std::lock_guard lk(mu_);
    return std::exchange(set_, false);
  }
  // Waits for a notification and takes it; false when the context ended first.
  bool Wait(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_ || ctx.Done(); });
    return std::exchange(set_, false);
  }
  // As Wait, also false once d has passed. The wait is timed by itself, not by
  // a timer, which would wake the timer queue's thread twice for each wait.
  bool WaitFor(const Context& ctx, std::chrono::nanoseconds d) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    auto at = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365));
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, at, [&] { return set_ || ctx.Done(); });
    return std::exchange(set_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace velkor::base
