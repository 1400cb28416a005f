#include "windows/app/backoff.h"

#include <algorithm>

namespace velkor::app {

std::chrono::nanoseconds Backoff::Next(std::chrono::nanoseconds prev, std::chrono::nanoseconds run) const {
  if (prev <= std::chrono::nanoseconds::zero() || run >= Steady) return Min;
  // Doubling past Max would overflow long before 2^62 ns; cap first.
  if (prev >= Max / 2) return Max;
  return std::min(prev * 2, Max);
}

}  // namespace velkor::app
