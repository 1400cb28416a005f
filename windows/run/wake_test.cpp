/*
 * Checks the delay texts, the retry schedule, the debouncer, the wake watch, the held looks and
 * the quiet time without real waiting. Time moves only when a test advances its fake clock, and
 * simulated system events stand in for network changes and resumes. The wake tests share the
 * process's single watch place, so each must give it back before the next one starts.
 */
#include "windows/run/wake.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/winapi/power.h"
#include "platform/winsim/power.h"

namespace velkor::run {
namespace {

using namespace std::chrono;

TEST(MinutesText, SecondsBelowAMinuteElseWholeMinutes) {
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {{seconds(0), "0 с"}, {milliseconds(59999), "59 с"}, {seconds(60), "1 мин"},
               {seconds(119), "1 мин"}, {minutes(30), "30 мин"}};
  for (auto& c : cases) EXPECT_EQ(minutesText(c.d), c.want);
  EXPECT_EQ(shortDuration(seconds(4)), "4s");
  EXPECT_EQ(shortDuration(seconds(90)), "1m30s");
  EXPECT_EQ(shortDuration(hours(2)), "2h0m0s");
}

TEST(ResyncRetry, DoublesFromAMinuteAndStartsAgainAfterSuccess) {
  base::FakeClock clock;
  std::atomic<int> fired = 0;
  resyncRetry r(app::kResyncBackoff, [&] { ++fired; }, clock);
  EXPECT_EQ(r.failed(), minutes(1));
  // The refused call must not double the pause either: the next accepted one below gives 2 min,
  // not 4.
  EXPECT_EQ(r.failed(), nanoseconds(0)) << "one is already scheduled";
  clock.Advance(minutes(1));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(r.failed(), minutes(2));
  clock.Advance(minutes(2));
  EXPECT_EQ(r.failed(), minutes(4));
  clock.Advance(minutes(4));
  EXPECT_EQ(fired, 3);
  // From 4 min the pauses go 8, 16, then 30 at the cap. Each advance of 30 min fires the pending
  // one, bringing the count from 3 to 8.
  for (int i = 0; i < 5; ++i) {
    r.failed();
    clock.Advance(minutes(30));
  }
  EXPECT_EQ(r.failed(), minutes(30));
  // Withdraws the 30 min call armed just above and resets the pause, so the next failure starts at
  // 1 min.
  r.succeeded();
  clock.Advance(minutes(30));
  EXPECT_EQ(fired, 8) << "a withdrawn timer does not fire";
  EXPECT_EQ(r.failed(), minutes(1));
  r.stop();
  clock.Advance(minutes(1));
  EXPECT_EQ(fired, 8);
  EXPECT_EQ(r.failed(), nanoseconds(0));
}

TEST(Debouncer, ABurstFiresOnceAfterTheFirstPoke) {
  base::FakeClock clock;
  std::atomic<int> fired = 0;
  debouncer d(seconds(3), [&] { ++fired; }, clock);
  d.poke();
  clock.Advance(seconds(2));
  // Comes 2 s into the wait and doesn't extend it: the call still fires at 3 s, and no second one
  // follows.
  d.poke();
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, 1);
  clock.Advance(seconds(3));
  EXPECT_EQ(fired, 1);
  // A poke after the firing arms a new call, which the stop then withdraws.
  d.poke();
  d.stop();
  clock.Advance(seconds(3));
  EXPECT_EQ(fired, 1);
}

TEST(WatchWake, OneWatchPerProcessAndResumesOnly) {
  base::FakeClock clock;
  std::atomic<int> fired = 0;
  std::vector<std::string> lines;
  auto w = watchWake([&] { ++fired; }, [&](std::string_view l) { lines.emplace_back(l); }, clock);
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(lines.empty());
  // Refused before anything is registered, so the missing log function is never needed. The events
  // below show that the first watch keeps working.
  auto second = watchWake([] {}, nullptr, clock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "пробуждение уже отслеживается");

  struct {
    uint32_t type;
    int want;
  } events[] = {{winapi::PBT_APMSUSPEND, 0}, {winapi::PBT_APMRESUMESUSPEND, 1}, {winapi::PBT_APMRESUMEAUTOMATIC, 1}};
  for (auto& e : events) {
    int before = fired;
    winsim::RaisePowerEvent(e.type);
    // Lets the wait run out after each event, so that the two resumes count separately instead of
    // merging into one burst.
    clock.Advance(kWakeWait);
    EXPECT_EQ(fired - before, e.want) << e.type;
  }
  winsim::RaiseNetworkChange();
  winsim::RaiseNetworkChange();
  clock.Advance(kWakeWait);
  // Two resumes gave 2, and the pair of network changes adds just one.
  EXPECT_EQ(fired, 3);

  (*w)->stop();
  EXPECT_EQ(winsim::NetworkWatches(), 0u);
  EXPECT_EQ(winsim::PowerWatches(), 0u);
  winsim::RaiseNetworkChange();
  clock.Advance(kWakeWait);
  EXPECT_EQ(fired, 3);
  // Its destructor frees the place again for the next test.
  auto again = watchWake([] {}, nullptr, clock);
  EXPECT_TRUE(again) << "the place is free after a stop";
}

TEST(WatchWake, AFailedRegistrationIsLoggedAndTheOtherServes) {
  base::FakeClock clock;
  std::atomic<int> fired = 0;
  std::vector<std::string> lines;
  winsim::FailPowerWatch(5);
  auto w = watchWake([&] { ++fired; }, [&](std::string_view l) { lines.emplace_back(l); }, clock);
  // Reset before the first assertion, so a failing test can't leave the refusal on for others.
  winsim::FailPowerWatch(0);
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Пробуждение компьютера не отслеживается: ")) << lines[0];
  EXPECT_EQ(winsim::PowerWatches(), 0u);
  winsim::RaiseNetworkChange();
  clock.Advance(kWakeWait);
  EXPECT_EQ(fired, 1);
}

TEST(EarlyLooks, HeldOnceInFirstOrderThenPassedAtOnce) {
  earlyLooks l;
  std::vector<std::string> seen;
  auto fn = [&](const std::string& p) { seen.push_back(p); };
  // The repeats of "b" are dropped and its first position stays, hence b, a, c after opening.
  for (const char* p : {"b", "a", "b", "b", "c"}) l.look(p, fn);
  EXPECT_TRUE(seen.empty());
  l.open(fn);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "a", "c"}));
  l.look("d", fn);
  EXPECT_EQ(seen.back(), "d");
}

TEST(RestartQuiet, ThirtySecondsAfterTheDecision) {
  // Stands for 1000 s, so the moments tried are 971 s, still quiet, and 969 s, no longer quiet.
  int64_t now = 1'000'000'000'000;
  EXPECT_FALSE(restartQuietAt(0, now));
  EXPECT_TRUE(restartQuietAt(now - duration_cast<nanoseconds>(seconds(29)).count(), now));
  EXPECT_FALSE(restartQuietAt(now - duration_cast<nanoseconds>(seconds(31)).count(), now));
}

}  // namespace
}  // namespace velkor::run
