/*
 * Gives each open stream a queue of its own, filled by the senders and emptied by the writer
 * inside that stream's answer. One mutex and one condition variable cover the queues, the flags
 * and the opened count. The hub must outlive its answers, since the writer holds a plain pointer
 * to it.
 */
#include "testnode/stream.h"

#include <algorithm>

namespace velkor::testnode {

Answer EventHub::Open() {
  auto s = std::make_shared<Stream>();
  {
    std::lock_guard lk(mu_);
    if (shut_) s->ended = true;
    // Registered before the writer runs, so data pushed in between waits in the queue.
    open_.push_back(s);
    opened_++;
    cv_.notify_all();
  }
  Answer a;
  a.contentType = "text/event-stream";
  a.headers = {{"Cache-Control", "no-cache"}};
  a.stream = [this, s](const std::function<bool(std::string_view)>& write) {
    std::unique_lock lk(mu_);
    for (;;) {
      auto ready = [&] { return !s->out.empty() || s->ended; };
      if (keepAlive_.count() > 0) {
        if (!cv_.wait_for(lk, keepAlive_, ready)) s->out.push_back(": keep-alive\n\n");
      } else {
        cv_.wait(lk, ready);
      }
      while (!s->out.empty()) {
        std::string bytes = std::move(s->out.front());
        s->out.pop_front();
        // Unlocked while writing, so a slow client does not hold up senders or other streams.
        lk.unlock();
        bool ok = write(bytes);
        lk.lock();
        if (!ok) {
          std::erase(open_, s);
          return false;  // the client went away
        }
      }
      // Reached only with an empty queue, so data queued before the end still goes out.
      if (s->ended) {
        std::erase(open_, s);
        return true;
      }
    }
  };
  return a;
}

void EventHub::send(const std::string& bytes) {
  std::lock_guard lk(mu_);
  for (auto& s : open_) s->out.push_back(bytes);
  cv_.notify_all();
}

void EventHub::Push(const std::string& data) { send("data: " + data + "\n\n"); }
void EventHub::KeepAlive(const std::string& text) { send(": " + text + "\n\n"); }
void EventHub::Raw(const std::string& bytes) { send(bytes); }

void EventHub::CloseAll() {
  std::lock_guard lk(mu_);
  for (auto& s : open_) s->ended = true;
  cv_.notify_all();
}

void EventHub::Shutdown() {
  std::lock_guard lk(mu_);
  // Unlike CloseAll this lasts: streams opened later start out ended.
  shut_ = true;
  for (auto& s : open_) s->ended = true;
  cv_.notify_all();
}

void EventHub::SetKeepAlive(std::chrono::milliseconds every) {
  std::lock_guard lk(mu_);
  keepAlive_ = every;
  cv_.notify_all();
}

size_t EventHub::Opened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

bool EventHub::WaitOpened(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return opened_ >= n; });
}

}  // namespace velkor::testnode
