/*
 * Checks the retry delays and the process exit codes by running tables of inputs through Next and
 * ExitCode, and feeds the watchdog's delay back into itself to see the whole series.
 */
#include "windows/app/backoff.h"

#include <gtest/gtest.h>

#include "windows/app/exitcode.h"

namespace velkor::app {
namespace {

using namespace std::chrono;

TEST(Backoff, NextByPreviousDelayAndRunLength) {
  struct Case {
    Backoff b;
    nanoseconds prev, run, want;
  };
  // A cap replaces the doubled value: 32 s would give 64 s but yields 60 s, 16 min gives 30 min
  // instead of 32, and 80 s gives 120 s instead of 160.
  const Case cases[] = {
      {kWatchdogBackoff, 0s, 0s, 1s},     // the first delay
      {kWatchdogBackoff, 1s, 59s, 2s},    // a run under a minute doubles it
      {kWatchdogBackoff, 32s, 0s, 60s},   // capped
      {kWatchdogBackoff, 60s, 0s, 60s},
      {kWatchdogBackoff, 16s, 60s, 1s},   // a steady run starts again
      {kWatchdogBackoff, -5s, 0s, 1s},    // nothing before
      {kResyncBackoff, 16min, 0s, 30min},
      {kResyncBackoff, 30min, 0s, 30min},
      {kOpenFilesBackoff, 80s, 0s, 120s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b.Next(c.prev, c.run), c.want) << c.prev.count() << " " << c.run.count();
  }
}

TEST(Backoff, WatchdogSequenceAfterShortRuns) {
  std::vector<seconds> got;
  nanoseconds d{0};
  // The result becomes the next previous delay, and a run of 59 s stays just short of the minute
  // that would restart the series at 1 s.
  for (int i = 0; i < 9; ++i) got.push_back(duration_cast<seconds>(d = kWatchdogBackoff.Next(d, 59s)));
  EXPECT_EQ(got, (std::vector<seconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST(ExitCode, SentinelsThroughWrapping) {
  struct Case {
    base::Error err;
    int want;
  };
  // ExitCode has to find the sentinel under the layers that Wrap and Errorf add; an error that
  // holds none of them gives 1.
  const Case cases[] = {
      {{}, 0},
      {errNotSignedIn, 0},
      {base::Wrap(errAlreadyRunning, "работа клиента"), 3},
      {base::Errorf("{}: {}", errNoNodes, base::Error::New("В сборку не заданы адреса узлов.")), 4},
      {base::Errorf("{}: {}", index::ErrNewerIndex, "указатель"), 5},
      {errRestart, 6},
      {RestartError("сохранён новый вход"), 6},
      {base::Wrap(RestartError("сохранён новый вход"), "работа"), 6},
      {errUpdating, 7},
      {base::Error::New("диск отвалился"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCode(c.err), c.want) << c.err;
  EXPECT_EQ(RestartError("сохранён новый вход").Message(), "сохранён новый вход");
  EXPECT_TRUE(base::Is(RestartError("x"), errRestart));
}

}  // namespace
}  // namespace velkor::app
