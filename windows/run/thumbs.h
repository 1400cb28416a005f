// The engine's hold on its thumbnail server: nothing until the class object is
// registered, then the server's stop function, then a fixed marker saying the
// server was stopped. Registration and stop may race (a retry registers on a
// task of its own while the run stops); the slot changes only by
// compare-and-swap and swap, so a server registered after the stop undoes
// itself and nothing stays registered.
#pragma once

#include <atomic>

#include "windows/thumbs/server.h"

namespace velkor::run {

class thumbSlot {
 public:
  thumbSlot() = default;
  thumbSlot(const thumbSlot&) = delete;
  thumbSlot& operator=(const thumbSlot&) = delete;
  // Stops a server still held: a run always stops it first, this is the last guard.
  ~thumbSlot();

  // Keeps the stop function when the slot is empty; otherwise (stopped, or
  // already serving) stops that server at once and answers false.
  bool keep(thumbs::StopFunc stop);
  // Puts the marker in; the stop function taken out is called. Again: nothing.
  void stop();
  bool stopped() const;

 private:
  std::atomic<thumbs::StopFunc*> p_ = nullptr;
};

}  // namespace velkor::run
