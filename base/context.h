// Context: cancellation with a parent chain, an optional deadline and its own
// error. Every call that can block takes a `const Context&` first. A context is
// a cheap shared handle; all operations are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace velkor::base {

// The error of a context ended by its cancel function, and of one whose deadline passed.
inline const Error ErrCanceled = Error::New("операция отменена");
inline const Error ErrDeadlineExceeded = Error::New("срок ожидания истёк");

using SteadyTime = std::chrono::steady_clock::time_point;

class Context;

// Keeps an OnDone callback registered; destroying it (or Reset) withdraws the
// callback and waits for it to finish when it is running on another thread.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      impl_ = std::move(o.impl_);
    }
    return *this;
  }
  ~Registration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct Impl;
  explicit Registration(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class Context {
 public:
  // Never done, no deadline. A context that must not inherit cancellation starts here.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Waits until done or until timeout passes; true when done.
  bool Wait(std::chrono::nanoseconds timeout) const;
  // Waits until done.
  void Wait() const;
  // Empty while not done; ErrCanceled, ErrDeadlineExceeded or the cause given to Cancel.
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;
  // The time left before the deadline (nullopt when there is none; zero when past).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Calls fn once when the context ends (at once, on this thread, when it already
  // has). fn runs on whichever thread ends the context and must be short.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent, SteadyTime at);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends its context with ErrCanceled (or the given error). Safe to call many times
// and from any thread; only the first call counts.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime at);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The earlier of the parent's deadline and `at` applies.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace velkor::base
