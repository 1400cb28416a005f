// The engine's loop: a walk when the index needs one, then the event stream
// with feed reads when it connects, after change notices (paced), on a ticker
// and on Wake, and the stream reopened after a doubling delay. Every wait of the
// loop looks at its sources (the context, the wake-up slot, its timers, the
// stream's event queue) and then blocks on one context that any source cancels
// when it has something (poker); all timing goes through the engine's clock.
#include "core/api/pacer.h"
#include "core/engine/engine.h"

namespace velkor::engine {

using base::Context;
using base::Error;

void Engine::poker::poke() {
  std::lock_guard lk(mu_);
  if (cancel_) (*cancel_)();
}

Context Engine::poker::arm(const Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  std::lock_guard lk(mu_);
  if (cancel_) (*cancel_)();  // the previous wait's context is not used again
  cancel_ = std::move(cancel);
  return ctx;
}

void Engine::poker::disarm() {
  std::lock_guard lk(mu_);
  if (cancel_) (*cancel_)();
  cancel_.reset();
}

void Engine::Wake() {
  wake_.Notify();
  poke_.poke();
  forgetDelays();
}

void Engine::Close() {
  {
    std::lock_guard lk(pinMu_);
    pinClosed_ = true;
  }
  pinStop_();
  pinWG_.Wait();
  fetchWG_.Wait();
}

Engine::~Engine() { Close(); }

Engine::slept Engine::sleep(const Context& ctx, nanoseconds d) {
  std::atomic<bool> elapsed = false;  // outlives the timer, which may be running
  auto timer = opts_.Now->AfterFunc(d, [this, &elapsed] {
    elapsed = true;
    poke_.poke();
  });
  slept out;
  for (;;) {
    Context wait = poke_.arm(ctx);
    if (ctx.Done()) {
      out = slept::cancelled;
      break;
    }
    if (wake_.TryTake()) {
      out = slept::woken;
      break;
    }
    if (elapsed) {
      out = slept::elapsed;
      break;
    }
    wait.Wait();
  }
  poke_.disarm();
  timer->Stop();
  return out;
}

void Engine::Run(const Context& ctx) {
  {
    std::lock_guard lk(pinMu_);
    runCtx_ = ctx;
  }
  const nanoseconds minDelay = opts_.ReconnectMin, maxDelay = opts_.ReconnectMax;
  auto doubled = [&](nanoseconds d) { return std::min(d * 2, maxDelay); };
  base::Clock& clock = *opts_.Now;

  // Walk phase.
  nanoseconds d = minDelay;
  bool failed = false;
  for (;;) {
    Error err;
    {
      std::unique_lock lk(mu_);
      err = walkIfNeeded(ctx);
      unlockAndTell(lk);
    }
    if (ctx.Done()) return cancelPinJobs();
    if (!err) break;
    failed = true;
    fail(err);
    switch (sleep(ctx, d)) {
      case slept::cancelled:
        return cancelPinJobs();
      case slept::woken:
        d = minDelay;
        break;
      case slept::elapsed:
        d = doubled(d);
        break;
    }
  }
  if (failed) {
    failed = false;
    forgetDelays();
  } else {
    kickPins();
  }

  // Stream phase. The timers' flags are declared before the timers, which stop
  // (waiting for a running callback) when they go.
  const base::Time start = clock.Now();
  auto since = [&] { return clock.Now() - start; };
  api::Pacer pacer = api::NewPacer(opts_.PacerInterval);
  std::atomic<bool> pacerFired = false, ticked = false, retryDue = false, feedDue = false;
  std::unique_ptr<base::Timer> pacerTimer, ticker, retryTimer, feedTimer;
  auto timer = [&](nanoseconds after, std::atomic<bool>& flag) {
    return clock.AfterFunc(after, [this, &flag] {
      flag = true;
      poke_.poke();
    });
  };
  base::Time nextTick = start + opts_.FeedEvery;
  auto armTicker = [&] {
    base::Time now = clock.Now();
    while (nextTick <= now) nextTick += opts_.FeedEvery;  // ticks missed during a read are dropped
    ticker = timer(nextTick - now, ticked);
  };
  armTicker();
  d = minDelay;

  // A failed read is read again after the stream's doubling delay, not at the
  // next tick five minutes on: with the stream connected and quiet, nothing
  // else would read before then.
  nanoseconds feedDelay = minDelay;
  auto read = [&] {
    Error err = ReadFeed(ctx);
    if (err) {
      if (ctx.Done()) return;
      failed = true;
      fail(err);
      feedTimer = timer(feedDelay, feedDue);
      feedDelay = doubled(feedDelay);
      return;
    }
    feedDelay = minDelay;
    feedTimer.reset();
    feedDue = false;
    if (failed) {
      failed = false;
      forgetDelays();
    }
    if (opts_.OnFeedRead) opts_.OnFeedRead();
  };
  // The pacer's planned read and the ticker, served alike during a live stream
  // and during a reconnect wait; true when one was served.
  auto serveTimers = [&] {
    if (pacerFired.exchange(false)) {
      pacer.FiredPlanned(since());
      read();
      return true;
    }
    if (ticked.exchange(false)) {
      armTicker();
      read();
      return true;
    }
    if (feedDue.exchange(false)) {
      read();
      return true;
    }
    return false;
  };

  enum class reason { woken, ended, cancelled };
  for (;;) {
    auto [streamCtx, stopStream] = base::WithCancel(ctx);
    auto stream = client_->Events(streamCtx, opts_.EventsSilence);
    std::optional<base::Time> connected;
    reason why;
    for (;;) {
      Context wait = poke_.arm(ctx);
      if (ctx.Done()) {
        why = reason::cancelled;
        break;
      }
      if (wake_.TryTake()) {
        why = reason::woken;
        break;
      }
      if (serveTimers()) continue;
      auto ev = stream->Events().Recv(wait);
      if (!ev) {
        if (base::Is(ev.error(), base::ErrClosed)) {
          why = reason::ended;
          break;
        }
        continue;  // poked: look at the sources again
      }
      if (*ev == api::EventConnected) {
        connected = clock.Now();
        read();
      } else if (*ev == api::EventChanged) {
        auto decision = pacer.Event(since());
        if (decision.action == api::Pacer::Action::ReadNow) {
          read();
        } else if (decision.action == api::Pacer::Action::Wait) {
          pacerTimer = timer(decision.wait, pacerFired);
        }
      }
    }
    poke_.disarm();
    stopStream();
    if (connected && clock.Now() - *connected >= opts_.StreamSteady) d = minDelay;
    stream->Close();  // waits for the stream's task: its final error is in place
    auto final = stream->Errors().TryRecv();
    stream.reset();
    if (why == reason::cancelled) break;
    // After a wake-up the error comes from the cancellation itself.
    if (why == reason::ended && final && *final && !ctx.Done()) {
      failed = true;
      fail(*final);
    }
    if (why == reason::woken) {
      d = minDelay;
      continue;
    }

    // Reconnect wait.
    retryDue = false;
    retryTimer = timer(d, retryDue);
    bool stop = false;
    for (;;) {
      Context wait = poke_.arm(ctx);
      if (ctx.Done()) {
        stop = true;
        break;
      }
      if (wake_.TryTake()) {
        d = minDelay;
        break;
      }
      if (serveTimers()) continue;
      if (retryDue.exchange(false)) {
        d = doubled(d);
        break;
      }
      wait.Wait();
    }
    poke_.disarm();
    retryTimer.reset();
    if (stop) break;
  }
  pacerTimer.reset();
  ticker.reset();
  feedTimer.reset();
  cancelPinJobs();
}

}  // namespace velkor::engine
