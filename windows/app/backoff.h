// Backoff: the doubling delay between attempts that the watchdog's restarts,
// the reconciliation schedule and the sign-out's wait for open files use. A
// plain value; Next is pure.
#pragma once

#include <chrono>

namespace velkor::app {

struct Backoff {
  std::chrono::nanoseconds Min{0};
  std::chrono::nanoseconds Max{0};
  // A run that lasted this long or longer starts the delays again from Min.
  std::chrono::nanoseconds Steady{0};

  // The delay after the previous one (0 or less: none yet) and a run of the
  // given length: Min at first or after a steady run, else twice the previous
  // delay, at most Max.
  std::chrono::nanoseconds Next(std::chrono::nanoseconds prev, std::chrono::nanoseconds run) const;
};

// "Never" for Steady: 2^62 ns, about 146 years.
inline constexpr std::chrono::nanoseconds kNever{int64_t{1} << 62};

// The program's value sets.
inline constexpr Backoff kWatchdogBackoff{std::chrono::seconds(1), std::chrono::seconds(60), std::chrono::seconds(60)};
inline constexpr Backoff kResyncBackoff{std::chrono::minutes(1), std::chrono::minutes(30), kNever};
inline constexpr Backoff kOpenFilesBackoff{std::chrono::seconds(5), std::chrono::seconds(120), kNever};

}  // namespace velkor::app
