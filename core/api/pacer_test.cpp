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
  EXPECT_EQ(d.wait, 1300ms);
  EXPECT_EQ(p.Event(900ms).action, Action::Nothing);  // absorbed by the planned read
  p.FiredPlanned(1500ms);
  d = p.Event(1600ms);
  EXPECT_EQ(d.action, Action::Wait);
  EXPECT_EQ(d.wait, 1400ms);  // read at 3.0 s
  p.FiredPlanned(3000ms);
  EXPECT_EQ(p.Event(5000ms).action, Action::ReadNow);
}

TEST(Pacer, ANoticeExactlyOneIntervalLaterIsReadAtOnce) {
  Pacer p = NewPacer(1s);
  EXPECT_EQ(p.Event(10s).action, Action::ReadNow);
  EXPECT_EQ(p.Event(11s).action, Action::ReadNow);
}

// A flow of notices, each planned read finding more waiting: the gap grows by
// half an interval a read up to the extra, and comes back after a quiet spell.
TEST(Pacer, AFlowOfNoticesSpacesTheReadsOutUpToTheExtra) {
  Pacer p = NewPacer(1000ms, 500ms);
  EXPECT_EQ(p.Event(0ms).action, Action::ReadNow);
  p.ReadEnded(0ms);
  struct Step {
    std::chrono::milliseconds fired, gap;
  };
  // Each row: the planned read fires, a notice comes at once after it, and the
  // next read is planned this far on.
  for (auto [fired, gap] : {Step{1000ms, 1500ms}, Step{2500ms, 1500ms}, Step{4000ms, 1500ms}}) {
    SCOPED_TRACE(fired.count());
    EXPECT_EQ(p.Event(fired - 100ms).action, fired == 1000ms ? Action::Wait : Action::Nothing);
    if (fired == 1000ms) EXPECT_EQ(p.Event(fired - 50ms).action, Action::Nothing);
    p.FiredPlanned(fired);
    p.ReadEnded(fired);
    auto d = p.Event(fired);
    EXPECT_EQ(d.action, Action::Wait);
    EXPECT_EQ(d.wait, gap);
  }
  // A planned read that nothing else waited for brings the gap back.
  p.FiredPlanned(5500ms);
  p.ReadEnded(5500ms);
  auto d = p.Event(5600ms);
  EXPECT_EQ(d.action, Action::Wait);
  EXPECT_EQ(d.wait, 900ms);
  // And so does a quiet spell.
  p.FiredPlanned(6500ms);
  EXPECT_EQ(p.Event(9000ms).action, Action::ReadNow);
  p.ReadEnded(9000ms);
  EXPECT_EQ(p.Event(9100ms).wait, 900ms);
}

// Notices that came while a paced read ran pace the next read from its end,
// not from its start.
TEST(Pacer, ReadsArePacedFromTheirEnd) {
  Pacer p = NewPacer(1000ms);
  EXPECT_EQ(p.Event(0ms).action, Action::ReadNow);
  p.ReadEnded(300ms);  // the read took 300 ms
  auto d = p.Event(300ms);
  EXPECT_EQ(d.action, Action::Wait);
  EXPECT_EQ(d.wait, 1000ms);
  p.FiredPlanned(1300ms);
  p.ReadEnded(1400ms);
  d = p.Event(1500ms);
  EXPECT_EQ(d.action, Action::Wait);
  EXPECT_EQ(d.wait, 900ms);
}

}  // namespace
}  // namespace velkor::api
