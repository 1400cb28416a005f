// Pacer: how the change engine paces feed reads after change notices of the
// event stream. The first notice after a quiet spell is read at once; notices
// within the interval after the end of a paced read collapse into one read at
// its end; notices while that read is planned are absorbed. While notices keep
// coming (each planned read had more of them waiting), the gap before the next
// planned read grows by half an interval at a time, up to the interval and the
// extra given: a flow of changes, such as the echoes of the program's own
// uploads, is read in fewer, larger pages, and a change made elsewhere during
// it waits at most that extra longer. A quiet spell brings the gap back to the
// interval. Times are durations since the owner's start. A plain value, used
// by one task.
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

  explicit Pacer(std::chrono::nanoseconds interval, std::chrono::nanoseconds extra = {})
      : interval_(interval), extra_(extra), gap_(interval) {}

  // A change notice at now.
  Decision Event(std::chrono::nanoseconds now);
  // The planned read happens at now.
  void FiredPlanned(std::chrono::nanoseconds now);
  // The read this pacer asked for (ReadNow or the planned one) ended at now:
  // notices from then on, and those that came while it ran, are paced from it.
  void ReadEnded(std::chrono::nanoseconds now);

 private:
  std::chrono::nanoseconds last_{};
  bool hasLast_ = false;
  std::chrono::nanoseconds interval_, extra_, gap_;
  bool planned_ = false;
  bool more_ = false;  // a notice came while the read was planned
};

// A pacer with no read yet and nothing planned.
inline Pacer NewPacer(std::chrono::nanoseconds interval, std::chrono::nanoseconds extra = {}) {
  return Pacer(interval, extra);
}

}  // namespace velkor::api
