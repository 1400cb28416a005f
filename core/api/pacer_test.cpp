/*
 * Feeds a Pacer made-up times, so nothing sleeps, and checks the action and the wait it answers.
 */
#include "core/api/pacer.h"

#include <gtest/gtest.h>

namespace velkor::api {
namespace {

using namespace std::chrono_literals;
using Action = Pacer::Action;

TEST(Pacer, BurstsCollapseIntoOneReadPerInterval) {
  Pacer p = NewPacer(1500ms);
  EXPECT_EQ(p.Event(0ms).action, Action::ReadNow);
  auto d = p.Event(200ms);
  EXPECT_EQ(d.action, Action::Wait);
  // 0 + 1500 - 200 ms.
  EXPECT_EQ(d.wait, 1300ms);
  EXPECT_EQ(p.Event(900ms).action, Action::Nothing);  // absorbed by the planned read
  p.FiredPlanned(1500ms);
  d = p.Event(1600ms);
  EXPECT_EQ(d.action, Action::Wait);
  // Counted from the planned read: 1500 + 1500 - 1600 ms.
  EXPECT_EQ(d.wait, 1400ms);  // read at 3.0 s
  p.FiredPlanned(3000ms);
  EXPECT_EQ(p.Event(5000ms).action, Action::ReadNow);
}

TEST(Pacer, ANoticeExactlyOneIntervalLaterIsReadAtOnce) {
  Pacer p = NewPacer(1s);
  EXPECT_EQ(p.Event(10s).action, Action::ReadNow);
  // 10 s + 1 s - 11 s leaves 0, and only a positive rest waits.
  EXPECT_EQ(p.Event(11s).action, Action::ReadNow);
}

}  // namespace
}  // namespace velkor::api
