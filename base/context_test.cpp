/*
 * Checks how a context ends, by cancel, cause or deadline, and how that end reaches children,
 * waiters and callbacks. The later tests race threads against each other to cover withdrawal
 * during a callback and children created around the moment of the cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/group.h"

namespace velkor::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  // Ending the middle of the chain shows both directions at once: the grandchild ends, the parent
  // does not.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  cancelChild(Error::New("позже"));
  EXPECT_EQ(child.Err(), ErrCanceled) << "only the first cancel counts";
  cancelParent();
}

TEST(Context, CancelWithCause) {
  Error cause = Error::New("причина");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [child, c2] = WithCancel(ctx);
  cancel(cause);
  EXPECT_EQ(ctx.Err(), cause);
  EXPECT_EQ(child.Err(), cause);
}

TEST(Context, DeadlinePassesAndEarlierParentDeadlineWins) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.Deadline());
  // The 5 s are only an upper limit; the 20 ms deadline should end the wait long before.
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);

  auto [outer, c1] = WithTimeout(Context::Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // A deadline already past ends the context inside WithDeadline, so Done holds at once, and
  // Remaining gives zero instead of a negative time.
  auto [past, c3] = WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(*past.Remaining(), 0ns);
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0, withdrawn = 0;
  auto r1 = ctx.OnDone([&] { ++calls; });
  auto r2 = ctx.OnDone([&] { ++withdrawn; });
  // Withdrawn before the cancel, so its counter must stay 0 while r1's reaches 1.
  r2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(withdrawn, 0);
  auto r3 = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2) << "an ended context runs the callback at once";
}

TEST(Context, WithdrawWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  // Declared after the flags, so the thread is joined before they are destroyed. The loop below
  // makes sure Reset meets a callback that has started, whose 30 ms sleep it must then wait out.
  std::jthread t([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
}

TEST(Context, ManyThreadsCancelAndWait) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Group g;
    std::atomic<int> woke = 0;
    for (int i = 0; i < 8; ++i) {
      g.Go([&, c = ctx] {
        // The cancel may come before, during or after this call. In each case the child must end,
        // or Wait would hang and the round would not finish.
        auto [child, cc] = WithCancel(c);
        child.Wait();
        ++woke;
      });
    }
    g.Go([c = cancel] { c(); });
    g.Wait();
    EXPECT_EQ(woke, 8);
  }
}

}  // namespace
}  // namespace velkor::base
