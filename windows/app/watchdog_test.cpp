/*
 * Runs the watchdog against a child process that acts out a plan file, and judges it by two
 * traces: the lines it logs and the ".runs" file that holds one line per engine start. A test
 * writes the plan through config, then calls Watch directly when the plan ends by itself, or on a
 * second thread when the test must step in. Such tests wait for a log line or a number of runs
 * before each step, since the watchdog moves on its own thread. Where run lengths or delays matter
 * exactly, a fake clock replaces the real one. The last tests check the exit code table and the
 * building of command lines without starting anything.
 */
#include "windows/app/watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "windows/app/exitcode.h"
#include "windows/app/fixture_test.h"
#include "windows/app/objects.h"

namespace velkor::app {
namespace {

using namespace std::chrono;
using testing::AppWorld;

// The watchdog's log lines, waited for by tests.
class Lines {
 public:
  // The returned function keeps a pointer to this object and is called from the watchdog's thread,
  // so a Lines must outlive every watchdog that logs to it.
  base::LogFn Fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    };
  }
  // Returns a copy made under the lock, so a test can walk the lines while the watchdog is still
  // logging.
  std::vector<std::string> All() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Searches all lines logged so far, so a line that came before the call counts at once. A text
  // that occurs twice can't be waited for a second time this way: the test of the steady run waits
  // on the clock for its second 10ms delay.
  bool WaitFor(const std::string& part, seconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& l : lines_) if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class Watchdog : public AppWorld {
 protected:
  // A watchdog whose engine runs are the lines of a plan.
  WatchConfig config(const std::vector<std::string>& plan, Backoff b) {
    // The path is kept in the fixture because the command, runs and waitRuns all use it later. The
    // output stream is local, so the plan is flushed and closed before the caller can start a
    // watchdog.
    plan_ = File("plan");
    std::ofstream out(plan_);
    for (auto& l : plan) out << l << "\n";
    WatchConfig c;
    // The counter lives in the lambda: the first call passes false for quiet, each later one true.
    // Copying the config copies the counter as it stands.
    c.Command = [this, n = 0]() mutable {
      auto cmd = EngineCommand(kChild, n++ > 0);
      // The child gets "plan" and the path ahead of the engine's own arguments. The recorded runs
      // show the engine's arguments alone.
      cmd.Args.insert(cmd.Args.begin(), {"plan", plan_});
      return cmd;
    };
    c.Backoff = b;
    c.Log = lines_.Fn();
    return c;
  }
  // A file that does not exist yet reads as no runs, which lets waitRuns poll before the first
  // engine has started.
  std::vector<std::string> runs() {
    std::vector<std::string> r;
    std::ifstream in(plan_ + ".runs");
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
  }
  // Polls up to 1000 times, 10ms apart, so it gives up after about 10 seconds. This is real time
  // even in tests that give the watchdog a fake clock, because the child is a real process.
  bool waitRuns(size_t n) {
    for (int i = 0; i < 1000 && runs().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return runs().size() >= n;
  }
  // The lines without their variable run lengths ("через 12ms;" → "через …;").
  std::vector<std::string> shapes() {
    std::vector<std::string> out;
    for (auto l : lines_.All()) {
      // Start lines carry a process number that differs each time, so they are dropped; the counts
      // and positions that tests check leave them out.
      if (l.starts_with("Работа клиента запущена (процесс ")) continue;
      auto at = l.find(" через ");
      auto semi = l.find(';');
      // The first " через " holds the run length and the first ";" ends it, so "с кодом 1 через
      // 12ms; перезапуск через 10ms" becomes "с кодом 1 через …; перезапуск через 10ms". The delay
      // after the semicolon is exact and stays. Other lines pass unchanged.
      if (l.find("вышла с кодом") != std::string::npos && at != std::string::npos && semi != std::string::npos) {
        l = l.substr(0, at) + " через …" + l.substr(semi);
      }
      out.push_back(l);
    }
    return out;
  }

  Lines lines_;
  std::string plan_;
};

TEST_F(Watchdog, RestartsByExitCodeWithDoublingDelays) {
  // The backoff values are the first delay, the longest delay and the steady run length. Four
  // short runs give 10ms, 20ms, 40ms and again 40ms, where doubling would reach 80ms. Code 3 takes
  // its turn in the same doubling although its line is worded differently.
  auto c = config({"exit 1", "exit 2", "exit 3", "exit 3", "exit 0"}, Backoff{10ms, 40ms, 10s});
  EXPECT_FALSE(Watch(base::Context::Background(), c));
  EXPECT_EQ(shapes(), (std::vector<std::string>{
                          "Работа клиента вышла с кодом 1 через …; перезапуск через 10ms",
                          "Работа клиента вышла с кодом 2 через …; перезапуск через 20ms",
                          "Работа клиента уже запущена другим процессом; новая попытка через 40ms",
                          "Работа клиента уже запущена другим процессом; новая попытка через 40ms",
                          "Работа клиента завершилась (код 0), сторож останавливается",
                      }));
  // Only the first start after an interactive launch is not quiet.
  EXPECT_EQ(runs(), (std::vector<std::string>{"run --engine", "run --engine --quiet", "run --engine --quiet",
                                              "run --engine --quiet", "run --engine --quiet"}));
}

TEST_F(Watchdog, ASteadyRunStartsTheDelaysAgain) {
  // Run lengths on a fake clock: a quick exit takes no time however busy the machine
  // is, and the third run lasts exactly the steady length.
  base::FakeClock clock;
  std::string go = File("go");
  // Two quick failures raise the delay to 20ms. The third engine runs until the go file appears
  // and then exits with 1; the fourth ends the watchdog.
  auto c = config({"exit 1", "exit 1", "stop " + go + " 1", "exit 0"}, Backoff{10ms, 1s, 100ms});
  c.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::jthread watch([&, ctx = ctx] { result = Watch(ctx, c); });
  // Declared after the thread, so it is destroyed first: the context is cancelled before the
  // jthread's destructor joins. In the other order a failed assertion would wait for ever.
  struct Ender {
    base::CancelFunc& cancel;
    ~Ender() { cancel(); }  // a failed step does not leave the watchdog asleep on the fake clock
  } ender{cancel};
  ASSERT_TRUE(lines_.WaitFor("перезапуск через 10ms"));
  // The log line does not prove that the delay is already armed. Advancing before it is would
  // spend the 10ms early and leave the watchdog asleep.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(10ms);
  ASSERT_TRUE(lines_.WaitFor("перезапуск через 20ms"));
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(20ms);
  // The third engine must be running before the clock moves, so that the 100ms counts as its run
  // length.
  ASSERT_TRUE(waitRuns(3));
  clock.Advance(100ms);
  std::ofstream(go) << "";
  ASSERT_TRUE(clock.WaitForPending(1));  // the delay after the steady run
  // 10ms is enough because the steady run reset the delay. Had it gone on doubling to 40ms, the
  // watchdog would still sleep and the join below would hang.
  clock.Advance(10ms);
  watch.join();
  EXPECT_FALSE(result);
  auto s = shapes();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "Работа клиента вышла с кодом 1 через …; перезапуск через 10ms");
  EXPECT_EQ(s[1], "Работа клиента вышла с кодом 1 через …; перезапуск через 20ms");
  EXPECT_EQ(s[2], "Работа клиента вышла с кодом 1 через …; перезапуск через 10ms");
}

TEST_F(Watchdog, StoppingCodesEndIt) {
  const std::pair<int, const char*> cases[] = {
      {0, "Работа клиента завершилась (код 0), сторож останавливается"},
      {4, "В сборке не заданы адреса узлов: работа клиента не запустится, сторож останавливается"},
      {5, "Указатель создан более новой версией клиента — обновите клиент: работа клиента не запустится, "
          "сторож останавливается"},
      {7, "Работа клиента ставит обновление, сторож останавливается"},
  };
  for (auto [code, line] : cases) {
    // All cases share one plan path, so the runs of the previous case must go before this one is
    // counted.
    std::filesystem::remove(File("plan.runs"));
    Lines lines;
    // The second step would be taken only after a restart, so a single recorded run shows that the
    // code ended the watchdog.
    auto c = config({"exit " + std::to_string(code), "exit 1"}, Backoff{10ms, 10ms, 10s});
    c.Log = lines.Fn();
    EXPECT_FALSE(Watch(base::Context::Background(), c));
    EXPECT_EQ(runs().size(), 1u) << code;
    EXPECT_EQ(lines.All().back(), line);
  }
}

TEST_F(Watchdog, RestartRequestedAfterASecondStartsAtOnce) {
  base::FakeClock clock;
  std::string go = File("go");
  // With the default backoff the delays start at 1s and double to 2s, as the lines below show. The
  // first engine is held by the go file so that its run can be given a length.
  auto c = config({"stop " + go + " 6", "exit 6", "exit 1"}, Backoff{});
  c.Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  std::jthread watch([&, ctx = ctx] { result = Watch(ctx, c); });
  ASSERT_TRUE(waitRuns(1));
  clock.Advance(1s);
  std::ofstream(go) << "";
  // Restarted at once; the second asks again at once, which counts as a failure.
  ASSERT_TRUE(lines_.WaitFor("Работа клиента вышла с кодом 6 через 0s; перезапуск через 1s"));
  // Code 6 after a run of 0s is delayed like a failure, and the failure after it gets 2s: both
  // count in the same doubling.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(1s);
  ASSERT_TRUE(lines_.WaitFor("Работа клиента вышла с кодом 1 через 0s; перезапуск через 2s"));
  // Cancelled during the 2s delay, with no engine running, so the last line does not speak of an
  // engine that was ended.
  cancel();
  watch.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(shapes().front(), "Работа клиента попросила перезапуска (код 6): запуск сразу");
  EXPECT_EQ(shapes().back(), "Сторож остановлен");
  EXPECT_EQ(runs().size(), 3u);
}

TEST_F(Watchdog, EndsTheEngineThroughTheStopFile) {
  std::string stop = std::string(kData) + "\\stop";
  // The child exits with 0 when the stop file appears. It looks for it under the host path, while
  // the watchdog is given the Windows path of the same file.
  auto c = config({"stop " + world_.Host(stop) + " 0"}, Backoff{10ms, 10ms, 10s});
  c.StopFile = stop;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watch([&, ctx = ctx] { EXPECT_FALSE(Watch(ctx, c)); });
  ASSERT_TRUE(waitRuns(1));
  cancel();
  watch.join();
  EXPECT_TRUE(std::filesystem::exists(world_.Host(stop)));  // the engine removes it, not the watchdog
  EXPECT_EQ(std::filesystem::file_size(world_.Host(stop)), 0u);
  EXPECT_EQ(shapes().back(), "Сторож остановлен, работа клиента завершена");
}

// A stop asked for while a failing engine waits to be restarted ends the
// watchdog then: a new engine would remove the stop file at its start and run on.
TEST_F(Watchdog, TheStopFileEndsTheWaitBeforeARestart) {
  std::string stop = std::string(kData) + "\\stop";
  // These delays pass on the real clock. Ending within 30 seconds therefore means that the stop
  // file cut the 60s wait short.
  auto c = config({"exit 1", "exit 1"}, Backoff{60s, 60s, 600s});
  c.StopFile = stop;
  auto started = steady_clock::now();
  std::jthread watch([&] { EXPECT_FALSE(Watch(base::Context::Background(), c)); });
  ASSERT_TRUE(lines_.WaitFor("перезапуск через 1m0s"));
  // Written after the line that announces the delay, so the file appears while no engine is
  // running.
  std::ofstream(world_.Host(stop)) << "";
  watch.join();
  EXPECT_LT(steady_clock::now() - started, 30s);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(shapes().back(), "Сторож остановлен: файл остановки записан, пока работа клиента ждала перезапуска");
  EXPECT_TRUE(std::filesystem::exists(world_.Host(stop)));  // left for the engine, as always
}

TEST_F(Watchdog, KillsAnEngineThatDoesNotStop) {
  auto c = config({"hang"}, Backoff{10ms, 10ms, 10s});
  c.StopFile = std::string(kData) + "\\stop";
  // The "hang" engine ignores the stop file, so the watchdog waits these 100ms and then kills it.
  c.StopWait = 100ms;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watch([&, ctx = ctx] { EXPECT_FALSE(Watch(ctx, c)); });
  ASSERT_TRUE(waitRuns(1));
  cancel();
  watch.join();
  EXPECT_EQ(shapes(), (std::vector<std::string>{
                          "Работа клиента не остановилась за 100ms, процесс завершается принудительно",
                          "Сторож остановлен, работа клиента завершена"}));
}

TEST_F(Watchdog, AFailedStopFileKillsAtOnce) {
  auto c = config({"hang"}, Backoff{10ms, 10ms, 10s});
  c.StopFile = "C:\\Users\\test\\нет\\stop";  // its folder is missing
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watch([&, ctx = ctx] { EXPECT_FALSE(Watch(ctx, c)); });
  ASSERT_TRUE(waitRuns(1));
  cancel();
  watch.join();
  auto s = shapes();
  // Two lines, the failed write and the end: with no way to ask the engine, there is no wait for
  // it and no line about one.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].rfind("Файл остановки не записан: ", 0), 0u) << s[0];
}

TEST_F(Watchdog, AnEngineThatCannotStartIsRetried) {
  auto c = config({}, Backoff{10ms, 20ms, 10s});
  c.Command = [] { return EngineCommand("C:\\Users\\test\\нет.exe", false); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread watch([&, ctx = ctx] { EXPECT_FALSE(Watch(ctx, c)); });
  // The second failed start waits 20ms, so a start that fails raises the delay just as a failing
  // run does.
  ASSERT_TRUE(lines_.WaitFor("новая попытка через 20ms"));
  cancel();
  watch.join();
  auto s = shapes();
  EXPECT_EQ(s[0].rfind("Работа клиента не запустилась: ", 0), 0u) << s[0];
  EXPECT_NE(s[0].find("; новая попытка через 10ms"), std::string::npos) << s[0];
}

TEST_F(Watchdog, RefusesWithoutACommand) {
  WatchConfig c;
  auto err = Watch(base::Context::Background(), c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "сторож: не задана команда работы клиента");
}

TEST_F(Watchdog, SecondWatchdogShowsTheRunningOneAndEnds) {
  // The first watchdog's engine waits for the show event like an engine with a shell.
  auto ev = createEvent(kShowEvent, "событие показа окна");
  ASSERT_TRUE(ev);
  auto c = config({"hang"}, Backoff{10ms, 10ms, 10s});
  c.ShowEvent = kShowEvent;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread first([&, ctx = ctx] { EXPECT_FALSE(RunWatchdog(ctx, kWatchdogMutex, c)); });
  // Waiting for the first engine lets the first watchdog take the mutex before the second one
  // tries.
  ASSERT_TRUE(waitRuns(1));

  Lines second;
  // The copy still holds a working command, so a second watchdog that went on would add a run. Its
  // separate log keeps its one line apart from those of the first.
  WatchConfig c2 = c;
  c2.Log = second.Fn();
  auto err = RunWatchdog(base::Context::Background(), kWatchdogMutex, c2);
  EXPECT_TRUE(base::Is(err, errAlreadyRunning));
  EXPECT_EQ(second.All(), (std::vector<std::string>{
                              "Сторож уже запущен в этом сеансе: его окно выведено вперёд, второй сторож не нужен"}));
  EXPECT_EQ(waitEvent(*ev, 1s), true);
  EXPECT_EQ(runs().size(), 1u);  // no second engine

  cancel();
  first.join();
  EXPECT_EQ(mutexExists(kWatchdogMutex), false);
}

TEST(WatchdogVerdicts, ByExitCode) {
  EXPECT_EQ(verdictOf(0), verdict::Done);
  EXPECT_EQ(verdictOf(4), verdict::NoNodes);
  EXPECT_EQ(verdictOf(5), verdict::NewerIndex);
  EXPECT_EQ(verdictOf(7), verdict::Updating);
  EXPECT_EQ(verdictOf(3), verdict::Busy);
  EXPECT_EQ(verdictOf(6), verdict::RestartNow);
  // Codes with no meaning of their own, negative ones included, fall to Retry, so an engine that
  // crashes is started again.
  for (int code : {1, 2, -1, 255}) EXPECT_EQ(verdictOf(code), verdict::Retry);
}

TEST(EngineCommand, HiddenWithoutConsole) {
  auto c = EngineCommand("C:\\Users\\ivan\\AppData\\Local\\Programs\\Velkor\\Velkor.exe", true);
  EXPECT_EQ(c.Args, (std::vector<std::string>{"--engine", "--quiet"}));
  EXPECT_EQ(c.Flags, 0x8000000u);
  EXPECT_TRUE(c.Hidden);
  EXPECT_EQ(CommandLine(EngineCommand("C:\\Program Files\\V.exe", false)), "\"C:\\Program Files\\V.exe\" --engine");
  // Inner quotes are escaped, and the backslash at the end is doubled; a single one would escape
  // the closing quote and run the argument into the next.
  EXPECT_EQ(QuoteArg(R"(a "b" c\)"), R"("a \"b\" c\\")");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(QuoteArg(""), R"("")");
}

}  // namespace
}  // namespace velkor::app
