/*
 * Checks timers and sleeps on the fake clock, where Advance decides what is due, and on the real
 * one with short delays. Sleeps that must block run in a Group, and their result is read only
 * after Wait.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/group.h"

namespace velkor::base {
namespace {

using namespace std::chrono_literals;

// The timers are set out of order, for 2, 1 and 3 s. Advancing to 1.5 s runs only the first due,
// and reaching 2.5 s runs the second.
TEST(FakeClock, CallbacksRunInTimeOrderOnAdvance) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<int> order;
  auto t2 = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto t1 = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto t3 = clock.AfterFunc(3s, [&] { order.push_back(3); });
  EXPECT_TRUE(t3->Stop());
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(1500ms);
  EXPECT_EQ(order, std::vector<int>{1});
  clock.Advance(1s);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now() - start, 2500ms);
  EXPECT_FALSE(t1->Stop()) << "already ran";
}

TEST(FakeClock, SleepWakesOnAdvanceOrCancel) {
  FakeClock clock;
  Group g;
  Error slept = Error::New("не дождались");
  g.Go([&] { slept = clock.Sleep(Context::Background(), 30s); });
  // Advancing before the sleeper has set its timer would count its 30 s from the later time, and
  // the sleep would not end.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(29s);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1s);
  g.Wait();
  // slept began as a non-empty error, so an empty one proves that Sleep returned success.
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = WithCancel(Context::Background());
  g.Go([&, c = ctx] { slept = clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  g.Wait();
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_EQ(clock.Pending(), 0u) << "the sleep withdrew its timer";
}

TEST(RealClock, AfterFuncFiresAndStops) {
  std::atomic<int> fired = 0;
  auto t = RealClock().AfterFunc(1ms, [&] { ++fired; });
  // Adds 100 rather than 1, so a wrong firing would be plain in the count.
  auto never = RealClock().AfterFunc(1h, [&] { fired += 100; });
  EXPECT_FALSE(RealClock().Sleep(Context::Background(), 20ms));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(never->Stop());
}

TEST(RealClock, SleepEndsWithItsContextOrItsTime) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Group g;
  Error slept;
  auto t0 = std::chrono::steady_clock::now();
  // The hour is far longer than the test should take: only the cancel can end this sleep early.
  g.Go([&, c = ctx] { slept = RealClock().Sleep(c, 1h); });
  std::this_thread::sleep_for(20ms);
  cancel();
  g.Wait();
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1h);
  EXPECT_EQ(RealClock().Sleep(ctx, 1h), ErrCanceled) << "an ended context does not sleep";

  auto [d, dcancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(RealClock().Sleep(d, 1h), ErrDeadlineExceeded);
  dcancel();
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().Sleep(Context::Background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

}  // namespace
}  // namespace velkor::base
