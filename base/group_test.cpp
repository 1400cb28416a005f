#include "base/group.h"

#include <gtest/gtest.h>

#include "base/flight.h"

namespace velkor::base {
namespace {

TEST(Group, WaitJoinsEveryTask) {
  std::atomic<int> n = 0;
  Group g;
  for (int i = 0; i < 8; i++) g.Go([&] { n++; });
  g.Wait();
  EXPECT_EQ(n.load(), 8);
  EXPECT_EQ(g.Size(), 0u);
}

TEST(Group, GoJoinsEndedTasks) {
  Group g;
  Flight<bool> first;
  g.Go([&] { first.Finish(true); });
  first.Wait();
  // The first task's thread may still be between its function and its flag; the
  // group never holds more than the running task and those not yet seen ended.
  for (int i = 0; i < 50; i++) g.Go([] {});
  g.Wait();
  EXPECT_EQ(g.Size(), 0u);
}

TEST(Flight, WaitersShareOneResult) {
  auto f = std::make_shared<Flight<int>>();
  Group g;
  std::atomic<int> sum = 0;
  for (int i = 0; i < 4; i++) g.Go([&] { sum += f->Wait(); });
  f->Finish(5);
  f->Finish(7);  // only the first result counts
  g.Wait();
  EXPECT_EQ(sum.load(), 20);
}

TEST(Flight, WaitWithContextGivesUp) {
  Flight<int> f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(f.Wait(ctx).has_value());
  f.Finish(3);
  EXPECT_EQ(f.Wait(ctx).value(), 3);
}

}  // namespace
}  // namespace velkor::base
