/*
 * Ends contexts and tells those who wait on them. Handles share a State, and cancel functions,
 * deadline timers and a parent's end all go through Finish, where the first caller sets the error,
 * wakes the waiters and runs the callbacks one at a time. A child hangs on its parent by such a
 * callback, so an end travels down the chain but not up. Callbacks run with the State's mutex
 * released, because they may call back into the context.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/timers.h"

namespace velkor::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool background = false;
  Error err;
  std::optional<SteadyTime> deadline;
  // Keyed by a growing id, so Finish runs them in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback being run by Finish, so that withdrawing it can wait.
  uint64_t running = 0;
  // Lets Reset tell a callback withdrawing itself from another thread that has to wait.
  std::thread::id runner;
  std::condition_variable ranCv;
  Registration parentLink;
  uint64_t timer = 0;

  ~State() {
    if (timer) TimerQueue::Global().Cancel(timer);
  }

  void Finish(const Error& cause) {
    std::unique_lock lk(mu);
    if (done) return;
    // From here OnDone stores nothing more, so the loop below is bound to empty the map.
    done = true;
    err = cause;
    cv.notify_all();
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running = node.key();
      lk.unlock();
      {
        // The callback and its captures are destroyed before running is cleared, so a Reset that
        // waited returns after they are gone.
        auto fn = std::move(node.mapped());
        node = {};
        fn();
      }
      lk.lock();
      running = 0;
      ranCv.notify_all();
    }
    // Dropping the link and the timer outside the lock: both may wait on other threads.
    auto link = std::move(parentLink);
    uint64_t t = std::exchange(timer, 0);
    lk.unlock();
    link.Reset();
    if (t) TimerQueue::Global().Cancel(t);
  }
};

struct Registration::Impl {
  // Weak, so a registration does not keep its context alive; once the state is gone, Reset has
  // nothing to do.
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

void Registration::Reset() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  auto s = impl->state.lock();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(impl->id) > 0) return;
  // Not erased means it is running or has run. Waiting on the thread that runs it would never end.
  if (s->running == impl->id && s->runner != std::this_thread::get_id()) {
    s->ranCv.wait(lk, [&] { return s->running != impl->id; });
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

bool Context::Done() const {
  std::lock_guard lk(state_->mu);
  return state_->done;
}

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Error Context::Err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds::zero());
}

Registration Context::OnDone(std::function<void()> fn) const {
  std::unique_lock lk(state_->mu);
  if (state_->background) return {};
  // The test and the insertion share one lock, so the context cannot end between them and miss the
  // callback.
  if (state_->done) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  auto impl = std::make_shared<Registration::Impl>();
  impl->state = state_;
  impl->id = id;
  return Registration(std::move(impl));
}

void CancelFunc::operator()() const { (*this)(ErrCanceled); }

void CancelFunc::operator()(const Error& cause) const {
  // An empty cause would leave the context done with an error that reads as success, so
  // ErrCanceled takes its place.
  if (state_) state_->Finish(cause ? cause : ErrCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  {
    std::lock_guard lk(parent.state_->mu);
    // Copied for Deadline and for WithDeadline's comparison; the child needs no timer, since the
    // parent's end reaches it.
    s->deadline = parent.state_->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  // Only the parent's Finish runs this, so the parent is alive; a raw pointer
  // avoids a parent -> callback -> parent cycle.
  Context::State* p = parent.state_.get();
  auto link = parent.OnDone([weak, p] {
    if (auto c = weak.lock()) {
      Error cause;
      {
        std::lock_guard lk(p->mu);
        cause = p->err;
      }
      c->Finish(cause);
    }
  });
  {
    std::lock_guard lk(s->mu);
    // A child that has already ended must not keep the link, as its Finish has already run. The
    // link is then dropped on return, outside the lock.
    if (!s->done) s->parentLink = std::move(link);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime at) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.state_;
  {
    std::lock_guard lk(s->mu);
    if (s->done) return {ctx, cancel};
    // With a parent due in 1 h and at in 2 h, the child keeps 1 h and sets no timer.
    if (s->deadline && *s->deadline <= at) return {ctx, cancel};
    s->deadline = at;
  }
  if (std::chrono::steady_clock::now() >= at) {
    s->Finish(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<Context::State> weak = s;
  uint64_t t = TimerQueue::Global().Schedule(at, [weak] {
    if (auto c = weak.lock()) c->Finish(ErrDeadlineExceeded);
  });
  std::unique_lock lk(s->mu);
  // The context may have ended since the timer was scheduled. Finish then found timer still 0 and
  // could not cancel it, so that is done here, unlocked because the timer's callback takes the
  // same lock.
  if (s->done) {
    lk.unlock();
    TimerQueue::Global().Cancel(t);
  } else {
    s->timer = t;
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace velkor::base
