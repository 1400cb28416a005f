#include "core/crashreport/reporter.h"


#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/text.h"
#include "core/crashreport/system.h"
#include "core/crashreport/queue.h"

namespace velkor::crashreport {
namespace {

constexpr size_t kMaxCrashText = 4 << 20;
constexpr int kReportsPerSignature = 3;
constexpr auto kSendEvery = std::chrono::hours(1);

struct Reporter {
  Context ctx;
  std::unique_ptr<Queue> queue;
  base::LogFn log;
  base::Signal nudge;
  base::Context taskCtx = base::Context::Background();
  base::CancelFunc cancel;
  Sender sender;
  std::jthread task;
  std::once_flag stopOnce;
  std::mutex mu;
  std::map<std::string, int> sigs;

  // A reporter that was never stopped (a process ending without the stop
  // function) still ends its task before it goes.
  ~Reporter() { cancel(); }
};

std::mutex registryMu;
std::shared_ptr<Reporter> current;

// The Context of the run that armed the crash file, when it names a release.
std::optional<Context> readMeta(const std::string& path) {
  auto data = sys::ReadFile(path, 1 << 20);
  if (!data) return std::nullopt;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Context c{str("release"), str("environment"), str("client"), {str("osName"), str("osVersion"), str("osDesktop")}};
  if (c.Release.empty()) return std::nullopt;
  return c;
}

base::Error writeMeta(const std::string& path, const Context& c) {
  nlohmann::ordered_json j;
  j["release"] = c.Release;
  j["environment"] = c.Environment;
  j["client"] = c.Client;
  j["osName"] = c.OS.Name;
  j["osVersion"] = c.OS.Version;
  j["osDesktop"] = c.OS.Desktop;
  return sys::WriteFile(path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Reports what a crashed run left in the crash file, empties it and points the
// fatal-crash output at it again. Returns the first failure; later steps run
// after a failure unless the crash output cannot be armed at all.
base::Error arm(const std::string& dir, Queue& queue, const Context& ctx) {
  const auto path = dir + "/crash.txt";
  base::Error first;
  auto note = [&](base::Error e) {
    if (e && !first) first = std::move(e);
  };
  auto crashFile = sys::ReadCrash(path, kMaxCrashText);
  note(crashFile.err);
  if (!crashFile.text.empty()) {
    auto crash = ParseCrash(crashFile.text);
    if (crash.Found) {
      auto rctx = readMeta(dir + "/crash.meta.json").value_or(ctx);
      auto r = BuildReport(crash.Type, crash.Message, std::move(crash.Frames), "fatal", rctx, crashFile.modified,
                           NewEventID());
      note(queue.Add(r.Signature, r.Time, r.JSON));
    }
  }
  // A crash file that cannot be emptied is not armed: its text would be reported again.
  if (auto err = sys::EmptyCrash(path)) return first ? first : err;
  note(writeMeta(dir + "/crash.meta.json", ctx));
  note(sys::ArmCrash(path));
  return first;
}

void senderTask(Reporter* r) {
  for (;;) {
    r->sender.SendPending(r->taskCtx);
    auto [tick, cancelTick] = base::WithTimeout(r->taskCtx, kSendEvery);
    r->nudge.Wait(tick);
    cancelTick();
    if (r->taskCtx.Done()) return;
  }
}

std::string describe(std::exception_ptr caught) {
  try {
    std::rethrow_exception(caught);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (std::string_view s) {
    return std::string(s);
  } catch (bool b) {
    return b ? "true" : "false";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (long long v) {
    return std::to_string(v);
  } catch (unsigned v) {
    return std::to_string(v);
  } catch (unsigned long v) {
    return std::to_string(v);
  } catch (unsigned long long v) {
    return std::to_string(v);
  } catch (double v) {
    return fmt::format("{}", v);
  } catch (float v) {
    return fmt::format("{}", v);
  } catch (const base::Error& e) {
    return e ? e.Message() : std::string();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// Builds, counts and queues one caught failure. Called directly by the
// Recovered overloads, so that the stack capture sits right under them.
void report(const std::shared_ptr<Reporter>& r, const std::string& message, const std::string& stack) {
  auto built = BuildReport("panic", message, ParseStack(stack), "error", r->ctx, std::chrono::system_clock::now(),
                           NewEventID());
  int count;
  {
    std::lock_guard lk(r->mu);
    count = ++r->sigs[built.Signature];
  }
  if (count > kReportsPerSignature) return;
  if (auto err = r->queue->Add(built.Signature, built.Time, built.JSON)) {
    base::Log(r->log, fmt::format("Отчёты об ошибках: отчёт не записан: {}", err));
    return;
  }
  r->nudge.Notify();
}

std::shared_ptr<Reporter> registered() {
  std::lock_guard lk(registryMu);
  return current;
}

}  // namespace

StopFunc Start(std::string_view dsn, Context ctx, std::string dir, std::shared_ptr<api::HTTPClient> http,
               base::LogFn log) {
  if (!log) log = [](std::string_view) {};
  StopFunc nothing = [] {};
  auto target = ParseDSN(dsn);
  if (!target) {
    if (!dsn.empty()) log("Отчёты об ошибках: адрес приёмника не разобран, отчёты выключены");
    return nothing;
  }
  std::lock_guard lk(registryMu);
  if (current) {
    log("Отчёты об ошибках: уже запущены в этом процессе");
    return nothing;
  }
  if (auto err = sys::MakeDir(dir)) {
    log(fmt::format("Отчёты об ошибках: каталог недоступен: {}", err));
    return nothing;
  }
  auto r = std::make_shared<Reporter>();
  r->ctx = std::move(ctx);
  r->queue = std::make_unique<Queue>(dir);
  r->log = log;
  if (auto err = arm(dir, *r->queue, r->ctx)) log(fmt::format("Отчёты об ошибках: файл падения не включён: {}", err));
  std::tie(r->taskCtx, r->cancel) = base::WithCancel(base::Context::Background());
  r->sender.Q = r->queue.get();
  r->sender.DSN = *target;
  r->sender.HTTP = http ? std::move(http) : NewHTTPClient();
  r->sender.Client = r->ctx.Client;
  current = r;
  r->task = std::jthread([raw = r.get()] { senderTask(raw); });
  return [r] {
    std::call_once(r->stopOnce, [&] {
      {
        std::lock_guard lk(registryMu);
        if (current == r) current.reset();
      }
      r->cancel();
      if (r->task.joinable()) r->task.join();
    });
  };
}

bool Enabled() { return registered() != nullptr; }

void Recovered(std::exception_ptr caught) noexcept {
  try {
    if (!caught) return;
    auto r = registered();
    if (!r) return;
    report(r, describe(caught), StackText());
  } catch (...) {
  }
}

void Recovered(const base::Error& err) noexcept {
  try {
    if (!err) return;
    auto r = registered();
    if (!r) return;
    report(r, err.Message(), StackText());
  } catch (...) {
  }
}

void Recovered(std::string_view message) noexcept {
  try {
    auto r = registered();
    if (!r) return;
    report(r, std::string(message), StackText());
  } catch (...) {
  }
}

}  // namespace velkor::crashreport
