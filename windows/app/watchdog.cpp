/*
 * Keeps one engine child process running: start it, wait for its exit code, then either end or
 * start it again after a delay. RunWatchdog takes the mutex and hands over to Watch, whose loop
 * calls runOnce for each run and waitUnlessStopped between runs. The end of the context stops both
 * a running engine and a pending delay, while the stop file is looked for here only during the
 * delay. The exit code, together with how long the run lasted, decides what happens next.
 */
#include "windows/app/watchdog.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/process.h"
#include "platform/winapi/user.h"
#include "windows/app/exitcode.h"
#include "windows/app/objects.h"

namespace velkor::app {

using namespace std::chrono;

namespace {

// A restart request is met without delay only after a run of at least this long. Shorter runs take
// the backoff, so an engine that asks for a restart right at its start cannot make the loop spin.
constexpr auto kRestartNowAfter = seconds(1);
constexpr auto kShowLimit = seconds(10);
constexpr auto kStopFilePoll = milliseconds(100);

std::string durationText(nanoseconds d) { return base::FormatDuration(round<milliseconds>(d)); }

// Only the existence of the file counts, so it stays empty. CREATE_ALWAYS also succeeds over an
// ordinary file left from before.
base::Error writeStopFile(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  if (!w) return w.error();
  winapi::HANDLE h = winapi::CreateFileW(w->c_str(), winapi::GENERIC_WRITE, 0, nullptr, winapi::CREATE_ALWAYS,
                                         winapi::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == winapi::INVALID_HANDLE_VALUE) return winapi::LastError();
  winapi::CloseHandle(h);
  return {};
}

// Ends a running engine: the stop file and StopWait first, then a kill.
int stopEngine(Child& child, base::Chan<int>& result, const WatchConfig& c) {
  bool wait = !c.StopFile.empty();
  if (wait) {
    if (auto err = writeStopFile(c.StopFile)) {
      base::Log(c.Log, "Файл остановки не записан: " + err.Message());
      wait = false;
    }
  }
  if (wait) {
    // Built on the background context because the caller's has already ended here; a timeout
    // derived from that one would expire at once and leave the engine no time to stop.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.StopWait);
    if (auto r = result.Recv(ctx)) return *r;
    base::Log(c.Log, fmt::format("Работа клиента не остановилась за {}, процесс завершается принудительно",
                                 base::FormatDuration(c.StopWait)));
  }
  child.Kill();
  // No time limit: the waiter in runOnce delivers the code once the killed process is gone.
  auto r = result.Recv(base::Context::Background());
  return r ? *r : -1;
}

// Any failure to read the attributes, or a path that cannot be converted, counts as no file.
bool stopFileThere(const std::string& path) {
  auto w = base::ToUTF16Path(path);
  return w && winapi::GetFileAttributesW(w->c_str()) != winapi::INVALID_FILE_ATTRIBUTES;
}

// The delay before the next start, cut short by the end of ctx or by the stop
// file: an engine started after it was written would remove it at its start
// and run on, so a stop asked for during the wait would be lost. True when the
// watchdog is to end.
bool waitUnlessStopped(const base::Context& ctx, base::Clock& clock, nanoseconds delay, const WatchConfig& c) {
  // A child context lets the poll thread cut the sleep short without ending the caller's ctx,
  // while the end of ctx still reaches both.
  auto [wait, cancel] = base::WithCancel(ctx);
  std::atomic<bool> asked = false;
  std::jthread poll;
  if (!c.StopFile.empty()) {
    poll = std::jthread([&, wait = wait, cancel = cancel] {
      // Until the wait ends, looked at every 100 ms of real time (the clock may be a test's).
      while (!wait.Wait(kStopFilePoll)) {
        if (stopFileThere(c.StopFile)) {
          asked = true;
          cancel();
          return;
        }
      }
    });
  }
  bool ended = static_cast<bool>(clock.Sleep(wait, delay));
  // Needed after a full sleep too: without it the poll loop would not end and the join below would
  // hang.
  cancel();
  if (poll.joinable()) poll.join();
  // The last look catches a file the poll missed. The poll sleeps 100 ms before each look, so a
  // file written 50 ms before the delay runs out may be seen only here.
  if (asked || (!ended && !c.StopFile.empty() && stopFileThere(c.StopFile))) {
    base::Log(c.Log, "Сторож остановлен: файл остановки записан, пока работа клиента ждала перезапуска");
    return true;
  }
  if (ended) base::Log(c.Log, "Сторож остановлен");
  return ended;
}

}  // namespace

Command EngineCommand(const std::string& program, bool quiet) {
  Command c;
  c.Program = program;
  c.Args = {"--engine"};
  if (quiet) c.Args.push_back("--quiet");
  c.Flags = winapi::CREATE_NO_WINDOW;
  c.Hidden = true;
  return c;
}

verdict verdictOf(int code) {
  switch (code) {
    case kExitDone: return verdict::Done;
    case kExitNoNodes: return verdict::NoNodes;
    case kExitNewerIndex: return verdict::NewerIndex;
    case kExitUpdating: return verdict::Updating;
    case kExitBusy: return verdict::Busy;
    case kExitRestart: return verdict::RestartNow;
    // Unknown codes land here, as does the -1 of a failed wait for the child.
    default: return verdict::Retry;
  }
}

RunOutcome runOnce(const base::Context& ctx, const Command& cmd, const WatchConfig& c) {
  auto child = Child::Start(cmd);
  if (!child) return {-1, child.error()};
  base::Log(c.Log, fmt::format("Работа клиента запущена (процесс {})", (*child)->Pid()));
  // Room for one code lets the waiter leave it and finish even when nobody is receiving at that
  // moment.
  base::Chan<int> result(1);
  // Declared after child and result, so its destructor joins the thread before either of them is
  // destroyed.
  std::jthread waiter([&] { result.TrySend((*child)->Wait().value_or(-1)); });
  auto r = result.Recv(ctx);
  // An empty receive means ctx ended first; stopEngine then reads the same channel for the code.
  int code = r ? *r : stopEngine(**child, result, c);
  return {code, {}};
}

base::Error Watch(const base::Context& ctx, WatchConfig c) {
  if (!c.Command) return base::Error::New("сторож: не задана команда работы клиента");
  // Defaults apply only when all three are zero; a partly filled backoff is used as given.
  if (c.Backoff.Min == nanoseconds::zero() && c.Backoff.Max == nanoseconds::zero() &&
      c.Backoff.Steady == nanoseconds::zero()) {
    c.Backoff = kWatchdogBackoff;
  }
  if (c.StopWait <= nanoseconds::zero()) c.StopWait = seconds(10);
  base::Clock& clock = c.Clock ? *c.Clock : base::RealClock();
  nanoseconds delay{0};
  for (;;) {
    if (ctx.Done()) return {};
    auto started = clock.Now();
    auto out = runOnce(ctx, c.Command(), c);
    nanoseconds ran = clock.Now() - started;
    // Checked before the exit code, so an engine stopped on request is not started again whatever
    // code it returned.
    if (ctx.Done()) {
      base::Log(c.Log, "Сторож остановлен, работа клиента завершена");
      return {};
    }
    // A request after 1 s or more restarts at once and resets the delay; one after 0.4 s falls
    // through to the RestartNow case below and waits.
    if (!out.err && out.code == kExitRestart && ran >= kRestartNowAfter) {
      base::Log(c.Log, fmt::format("Работа клиента попросила перезапуска (код {}): запуск сразу", out.code));
      delay = nanoseconds::zero();
      continue;
    }
    delay = c.Backoff.Next(delay, ran);
    std::string next = base::FormatDuration(delay);
    // A failed start carries the code -1 only as a filler, so it is retried without asking
    // verdictOf.
    if (out.err) {
      base::Log(c.Log, fmt::format("Работа клиента не запустилась: {}; новая попытка через {}", out.err, next));
    } else {
      switch (verdictOf(out.code)) {
        case verdict::Done:
          base::Log(c.Log, "Работа клиента завершилась (код 0), сторож останавливается");
          return {};
        case verdict::NoNodes:
          base::Log(c.Log, "В сборке не заданы адреса узлов: работа клиента не запустится, сторож останавливается");
          return {};
        case verdict::Updating:
          base::Log(c.Log, "Работа клиента ставит обновление, сторож останавливается");
          return {};
        case verdict::NewerIndex:
          base::Log(c.Log,
                    "Указатель создан более новой версией клиента — обновите клиент: работа клиента не "
                    "запустится, сторож останавливается");
          return {};
        case verdict::Busy:
          base::Log(c.Log, "Работа клиента уже запущена другим процессом; новая попытка через " + next);
          break;
        case verdict::RestartNow:
        case verdict::Retry:
          base::Log(c.Log, fmt::format("Работа клиента вышла с кодом {} через {}; перезапуск через {}", out.code,
                                       durationText(ran), next));
          break;
      }
    }
    if (waitUnlessStopped(ctx, clock, delay, c)) return {};
  }
}

// The foreground right is granted before the first signal, so the other process already has it
// when it reacts. The event is tried before the time is checked, so even a zero limit gives one
// attempt, and an error from askEngine is retried like an unsignalled event.
bool showRunning(const std::string& event, nanoseconds limit) {
  winapi::AllowSetForegroundWindow(winapi::ASFW_ANY);
  auto until = steady_clock::now() + limit;
  for (;;) {
    auto r = askEngine(event, "событие показа окна");
    if (r && *r) return true;
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(200));
  }
}

base::Error RunWatchdog(const base::Context& ctx, const std::string& mutex, WatchConfig c) {
  auto held = takeMutex(mutex);
  if (!held) {
    if (!base::Is(held.error(), errAlreadyRunning)) return held.error();
    bool shown = !c.ShowEvent.empty() && showRunning(c.ShowEvent, kShowLimit);
    base::Log(c.Log, shown ? "Сторож уже запущен в этом сеансе: его окно выведено вперёд, второй сторож не нужен"
                           : "Сторож уже запущен в этом сеансе, второй не нужен");
    // Returned whether or not the window was shown, so the caller can tell this from a finished
    // watch.
    return errAlreadyRunning;
  }
  auto err = Watch(ctx, std::move(c));
  // Released only after Watch has returned and its last child has been waited for, so the mutex
  // covers the whole life of the engine.
  held->Close();
  return err;
}

}  // namespace velkor::app
