// Room for the time limits of tests. A test limit that stands for "long enough
// for the machine" (not a behaviour under test) goes through Roomy: it grows
// under the sanitizers, which slow the program several times over, and by the
// factor VELKOR_TEST_SLACK (a number, at least 1) that a busy machine may set,
// so the suite never fails because the machine was slow. Thread-safe.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace velkor::base {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kSanitizerSlack = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSanitizerSlack = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr double kSanitizerSlack = 10;
#elif __has_feature(address_sanitizer)
inline constexpr double kSanitizerSlack = 3;
#else
inline constexpr double kSanitizerSlack = 1;
#endif
#else
inline constexpr double kSanitizerSlack = 1;
#endif

inline double TestSlack() {
  double f = kSanitizerSlack;
  if (const char* env = std::getenv("VELKOR_TEST_SLACK")) {
    double v = std::strtod(env, nullptr);
    if (v >= 1 && v <= 1000) f *= v;
  }
  return f;
}

// d with the room of TestSlack.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Roomy(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(d * TestSlack());
}

// Waits until pred holds, looking every millisecond, for at most the roomy
// limit; whether it came to hold. For tests waiting on another thread's work.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + Roomy(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velkor::base
