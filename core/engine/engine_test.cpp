/*
 * Checks the parts of the engine that need no server, index or cache: how the options are
 * normalised on construction, and how report and fail hand batches and failures to the owner's
 * callbacks. Each test builds an engine through one helper, then reads the options back or calls
 * report and fail directly. The callback tests collect what arrives in locals captured by
 * reference, declared before the engine so that they outlive it. The last test drives both
 * callbacks from several threads to prove that calls to each are serialised.
 */
#include "core/engine/engine.h"

#include "core/engine/access_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/latch.h"

namespace velkor::engine {

namespace {

using namespace std::chrono_literals;

// Client, index and cache are all null, which works only because construction does no input or
// output. A test using this engine must not walk, read the feed or fetch.
std::unique_ptr<Engine> bare(Options o = {}) { return New(nullptr, nullptr, nullptr, std::move(o)); }

TEST(EngineOptions, ZeroTakesTheDefaults) {
  auto e = bare();
  const Options& o = e->opts();
  EXPECT_EQ(o.FeedEvery, 300s);
  EXPECT_EQ(o.PacerInterval, 1500ms);
  EXPECT_EQ(o.EventsSilence, 80s);
  EXPECT_EQ(o.ReconnectMin, 1s);
  EXPECT_EQ(o.ReconnectMax, 30s);
  EXPECT_EQ(o.WalkParallel, 3);
  EXPECT_EQ(o.StreamSteady, 30s);
  EXPECT_EQ(o.Now, &base::RealClock());
  EXPECT_EQ(e->FeedReads(), 0);
  EXPECT_EQ(e->Walks(), 0);
  EXPECT_EQ(e->Downloads(), 0);
}

TEST(EngineOptions, NegativeTakesTheDefaultAndGivenValuesStay) {
  base::FakeClock clock;
  Options in;
  in.FeedEvery = -5s;
  in.WalkParallel = -1;
  in.PacerInterval = 2s;
  in.EventsSilence = 10ms;
  in.StreamSteady = 1min;
  in.Now = &clock;
  auto e = bare(in);
  EXPECT_EQ(e->opts().FeedEvery, 300s);
  EXPECT_EQ(e->opts().WalkParallel, 3);
  EXPECT_EQ(e->opts().PacerInterval, 2s);
  EXPECT_EQ(e->opts().EventsSilence, 10ms);
  EXPECT_EQ(e->opts().StreamSteady, 1min);
  EXPECT_EQ(e->opts().Now, &clock);
}

// Defaults are filled in before the two delays are compared. With 45s and 0s the largest delay
// first becomes 30s, which is below 45s, so it is raised to 45s; with 0s and 500ms the first delay
// becomes 1s and lifts the largest to 1s.
TEST(EngineOptions, LargestReconnectDelayIsNeverBelowTheFirst) {
  struct Case {
    nanoseconds min, max, wantMin, wantMax;
  };
  for (const auto& c : std::vector<Case>{{5s, 2s, 5s, 5s},
                                         {5s, 0s, 5s, 30s},
                                         {45s, 0s, 45s, 45s},
                                         {0s, 500ms, 1s, 1s},
                                         {2s, 10s, 2s, 10s}}) {
    Options in;
    in.ReconnectMin = c.min;
    in.ReconnectMax = c.max;
    auto e = bare(in);
    EXPECT_EQ(e->opts().ReconnectMin, c.wantMin) << c.min.count() << " " << c.max.count();
    EXPECT_EQ(e->opts().ReconnectMax, c.wantMax) << c.min.count() << " " << c.max.count();
  }
}

// The mark is set on a batch while the flag is on, and a batch that arrives already marked keeps
// its mark with the flag off. The last plain report shows that neither mark sticks to later
// batches.
TEST(EngineReport, FirstWalkMarkComesFromTheRunningWalk) {
  std::vector<bool> seen;
  Options in;
  in.OnChange = [&](const index::ChangesResult& r) { seen.push_back(r.FirstWalk); };
  auto e = bare(in);
  e->report({});
  EngineAccess::setFirstWalk(*e, true);
  e->report({});
  EngineAccess::setFirstWalk(*e, false);
  index::ChangesResult marked;
  marked.FirstWalk = true;
  e->report(marked);
  e->report({});
  EXPECT_THAT(seen, ::testing::ElementsAre(false, true, true, false));
}

TEST(EngineReport, WithoutCallbacksNothingHappens) {
  auto e = bare();
  e->report({});
  e->fail(base::Error::New("сбой"));
}

TEST(EngineReport, FailReachesOnErrorOnlyWithAFailure) {
  std::vector<std::string> got;
  Options in;
  in.OnError = [&](const base::Error& err) { got.push_back(err.Message()); };
  auto e = bare(in);
  e->fail(base::Error::New("сбой"));
  // A default-constructed Error means success, so it must not reach the callback.
  e->fail({});
  EXPECT_THAT(got, ::testing::ElementsAre("сбой"));
}

TEST(EngineReport, ACallbackThatThrowsLeavesTheLockFree) {
  int calls = 0;
  Options in;
  in.OnChange = [&](const index::ChangesResult&) {
    if (++calls == 1) throw std::runtime_error("сбой владельца");
  };
  auto e = bare(in);
  EXPECT_THROW(e->report({}), std::runtime_error);
  e->report({});  // would wait for ever if the lock had stayed taken
  EXPECT_EQ(calls, 2);
}

// Many tasks report and fail at once; each callback must run alone.
TEST(EngineReport, CallbacksAreNeverEnteredTwiceAtOnce) {
  constexpr int kTasks = 8, kEach = 200;
  std::atomic<int> inChange = 0, inError = 0, overlaps = 0;
  int changes = 0, errors = 0;  // plain ints: only safe when the calls never overlap
  std::atomic<uint64_t> spin = 0;
  auto enter = [&](std::atomic<int>& inside, int& count) {
    // fetch_add returns the previous count, so anything but 0 means another call is still inside
    // the same callback.
    if (inside.fetch_add(1) != 0) overlaps++;
    // Stays inside a while to give an overlap its chance, without yielding: on a busy
    // machine every yield may wait a whole time slice behind other programs.
    for (int i = 0; i < 2000; ++i) spin.fetch_add(1, std::memory_order_relaxed);
    ++count;
    inside.fetch_sub(1);
  };
  Options in;
  in.OnChange = [&](const index::ChangesResult& r) {
    EXPECT_EQ(r.Deleted.size(), 1u);
    enter(inChange, changes);
  };
  in.OnError = [&](const base::Error&) { enter(inError, errors); };
  auto e = bare(in);
  // Holds every task until all eight have started, so that their calls really compete.
  base::Latch start(kTasks);
  {
    // The jthreads join at the end of this scope, which makes the plain counters safe to read
    // below.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          index::ChangesResult r;
          r.Deleted.push_back(std::to_string(t));
          e->report(std::move(r));
          e->fail(base::Error::New("сбой"));
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  // 8 tasks of 200 rounds give 1600 calls; a smaller count would mean a lost report or a racing
  // increment.
  EXPECT_EQ(changes, kTasks * kEach);
  EXPECT_EQ(errors, kTasks * kEach);
}

}  // namespace
}  // namespace velkor::engine
