/*
 * Turns each change notice into a read now, a wait or nothing; after Wait the owner must call
 * FiredPlanned, or planned_ swallows every later notice.
 */
#include "core/api/pacer.h"

namespace velkor::api {

Pacer::Decision Pacer::Event(std::chrono::nanoseconds now) {
  if (planned_) return {Action::Nothing, {}};
  if (hasLast_) {
    auto left = last_ + interval_ - now;
    if (left > std::chrono::nanoseconds::zero()) {
      planned_ = true;
      return {Action::Wait, left};
    }
  }
  last_ = now;
  hasLast_ = true;
  return {Action::ReadNow, {}};
}

void Pacer::FiredPlanned(std::chrono::nanoseconds now) {
  planned_ = false;
  last_ = now;
  hasLast_ = true;
}

}  // namespace velkor::api
