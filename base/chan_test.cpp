/*
 * Exercises the bounded queue and the collapsing wake-up slot, first from one thread, then with
 * helpers started in a Group. An empty Error means success, so a send that worked is checked with
 * a FALSE expectation.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/group.h"

namespace velkor::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedFifoWithTrySend) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);
  EXPECT_EQ(*ch.TryRecv(), 2);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, CloseDrainsThenFails) {
  Chan<std::string> ch(4);
  ASSERT_FALSE(ch.Send(Context::Background(), "а"));
  ch.Close();
  EXPECT_EQ(ch.Send(Context::Background(), "б"), ErrClosed);
  EXPECT_FALSE(ch.TrySend("в"));
  EXPECT_EQ(*ch.Recv(Context::Background()), "а");
  EXPECT_EQ(ch.Recv(Context::Background()).error(), ErrClosed);
}

TEST(Chan, BlockedSendAndRecvEndWithTheContext) {
  Chan<int> ch(1);
  // Fills the only slot, so the Send below can end only through its 20 ms deadline.
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(ch.Send(ctx, 2), ErrDeadlineExceeded);

  Chan<int> empty(1);
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  Group g;
  g.Go([&, c = cancel2] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(empty.Recv(ctx2).error(), ErrCanceled);
}

// Four producers each send 1 to 1000 through three slots, so a sender has to wait whenever three
// values are queued. The expected sum is 4 * 500500 = 2002000.
TEST(Chan, ProducersAndConsumersLoseNothing) {
  Chan<int> ch(3);
  Group producers, consumers;
  std::atomic<long> sum = 0;
  for (int p = 0; p < 4; ++p) {
    producers.Go([&] {
      for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(ch.Send(Context::Background(), i));
    });
  }
  for (int c = 0; c < 3; ++c) {
    consumers.Go([&] {
      while (auto v = ch.Recv(Context::Background())) sum += *v;
    });
  }
  producers.Wait();
  // Closing earlier would make a producer's Send return ErrClosed. Closing now lets the consumers
  // drain what is queued and then leave their loops.
  ch.Close();
  consumers.Wait();
  EXPECT_EQ(sum, 4L * 1000 * 1001 / 2);
}

TEST(Signal, NotificationsCollapse) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Context::Background()));
  EXPECT_FALSE(s.TryTake());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(s.Wait(ctx));
}

TEST(Signal, WaitForEndsWithANotificationTheContextOrTheTime) {
  using namespace std::chrono_literals;
  Signal s;
  s.Notify();
  EXPECT_TRUE(s.WaitFor(Context::Background(), 1h)) << "a pending notification is taken at once";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.WaitFor(Context::Background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  Group g;
  bool woken = false;
  g.Go([&] { woken = s.WaitFor(Context::Background(), 1h); });
  std::this_thread::sleep_for(10ms);
  s.Notify();
  g.Wait();
  EXPECT_TRUE(woken);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // WaitFor caps the duration at 365 days, so adding it to the current time does not overflow.
  // woken is still true from the case above, so false below shows that this call wrote it.
  g.Go([&, c = ctx] { woken = s.WaitFor(c, std::chrono::nanoseconds::max()); });
  std::this_thread::sleep_for(10ms);
  cancel();
  g.Wait();
  EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace velkor::base
