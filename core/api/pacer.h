// Pacer: how the change engine paces feed reads after change notices of the
// event stream. The first notice after a quiet spell is read at once; notices
// within the interval after a paced read collapse into one read at its end;
// notices while that read is planned are absorbed. Times are durations since
// the owner's start. A plain value, used by one task.
#pragma once

#include <chrono>

namespace velkor::api {

class Pacer {
 public:
  enum class Action { ReadNow, Wait, Nothing };
  struct Decision {
    Action action = Action::Nothing;
    std::chrono::nanoseconds wait{};  // Wait: how long until the planned read
  };

  explicit Pacer(std::chrono::nanoseconds interval) : interval_(interval) {}

  // A change notice at now.
  Decision Event(std::chrono::nanoseconds now);
  // The planned read happens at now.
  void FiredPlanned(std::chrono::nanoseconds now);

 private:
  std::chrono::nanoseconds last_{};
  bool hasLast_ = false;
  std::chrono::nanoseconds interval_;
  bool planned_ = false;
};

// A pacer with no read yet and nothing planned.
inline Pacer NewPacer(std::chrono::nanoseconds interval) { return Pacer(interval); }

}  // namespace velkor::api
