#include "core/api/pacer.h"

#include <algorithm>

namespace velkor::api {

Pacer::Decision Pacer::Event(std::chrono::nanoseconds now) {
  if (planned_) {
    more_ = true;
    return {Action::Nothing, {}};
  }
  if (hasLast_) {
    auto left = last_ + gap_ - now;
    if (left > std::chrono::nanoseconds::zero()) {
      planned_ = true;
      more_ = false;
      return {Action::Wait, left};
    }
  }
  gap_ = interval_;  // after a quiet spell
  last_ = now;
  hasLast_ = true;
  return {Action::ReadNow, {}};
}

void Pacer::FiredPlanned(std::chrono::nanoseconds now) {
  planned_ = false;
  gap_ = more_ ? std::min(gap_ + interval_ / 2, interval_ + extra_) : interval_;
  more_ = false;
  last_ = now;
  hasLast_ = true;
}

void Pacer::ReadEnded(std::chrono::nanoseconds now) {
  last_ = std::max(last_, now);
  hasLast_ = true;
}

}  // namespace velkor::api
