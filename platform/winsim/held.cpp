/*
 * Takes the sizes of the handle and connection tables under one lock.
 */
#include "platform/winsim/power.h"
#include "platform/winsim/state.h"

namespace velkor::winsim {

Held HeldNow() {
  auto& s = detail::S();
  std::lock_guard lk(s.mu);
  return Held{s.handles.size(), s.conns.size()};
}

}  // namespace velkor::winsim
