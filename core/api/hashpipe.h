// hashPipe: feeds bytes to a SHA-256 on a task of its own, in the order given,
// so that a download receives and writes while the previous bytes are hashed.
// Buffers are handed over whole; with recycling they come back for reuse. One
// feeding task; Finish (or destruction) waits until everything fed is hashed.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "core/arkel/sha256.h"

namespace velkor::api {

class hashPipe {
 public:
  // What becomes of a buffer once hashed, when the pipe does not keep it.
  using GiveBack = std::function<void(std::string)>;

  // recycle > 0: that many buffers of size bytes go round (Take gives them out);
  // 0: at most `queued` fed buffers wait, and each goes to giveBack once hashed
  // (dropped without one).
  hashPipe(arkel::Sha256& h, size_t recycle, size_t size, size_t queued = 2, GiveBack giveBack = {})
      : h_(h), giveBack_(std::move(giveBack)), free_(recycle ? recycle : 1), full_(recycle ? recycle : queued) {
    for (size_t i = 0; i < recycle; i++) free_.TrySend(std::string(size, '\0'));
    recycle_ = recycle > 0;
    task_ = std::jthread([this] { run(); });
  }
  ~hashPipe() { Finish(); }
  hashPipe(const hashPipe&) = delete;
  hashPipe& operator=(const hashPipe&) = delete;

  // A free buffer (recycling pipes only); waits for the hash to give one back.
  std::string Take() { return *free_.Recv(base::Context::Background()); }
  // Hands over the first n bytes of buf; waits while the queue is full.
  void Feed(std::string buf, size_t n) { (void)full_.Send(base::Context::Background(), {std::move(buf), n}); }
  // Waits until everything fed is hashed.
  void Finish() {
    full_.Close();
    if (task_.joinable()) task_.join();
  }

 private:
  void run() {
    for (;;) {
      auto b = full_.Recv(base::Context::Background());
      if (!b) return;
      h_.Update(std::string_view(b->first.data(), b->second));
      if (recycle_) {
        free_.TrySend(std::move(b->first));
      } else if (giveBack_) {
        giveBack_(std::move(b->first));
      }
    }
  }
  arkel::Sha256& h_;
  GiveBack giveBack_;
  bool recycle_ = false;
  base::Chan<std::string> free_;
  base::Chan<std::pair<std::string, size_t>> full_;
  std::jthread task_;  // last: started once the channels exist
};

}  // namespace velkor::api
