// A damaged or unopenable index in the engine run. The opening rebuilds a
// damaged file (paths::OpenIndexChecked) and the run tells the user; a file
// that cannot be opened at all stops sync with the reason in the tray and a
// notice, and the run waits, trying again, instead of ending (the watchdog
// would only start it again and again); so does any other failure to open it
// but an index of a newer program. Damage that SQLite meets while the run
// works marks the file and ends the run for the watchdog to start again, so
// the next start rebuilds it.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "core/sqlite/sqlite.h"
#include "windows/paths/rescue.h"
#include "windows/run/engine.h"

namespace velkor::run {

namespace {

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// What is wrong with the file, without the sentinel's own words in front.
std::string reasonOf(const base::Error& err) {
  std::string m = firstLine(err.Message());
  std::string lead = paths::ErrIndexUnopenable.Message() + ": ";
  return m.starts_with(lead) ? m.substr(lead.size()) : m;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  auto ca = std::filesystem::weakly_canonical(base::FsPath(a), e1);
  auto cb = std::filesystem::weakly_canonical(base::FsPath(b), e2);
  return !e1 && !e2 ? ca == cb : a == b;
}

}  // namespace

base::Result<bool> session::openIndex(const base::Context& ctx, const std::string& path, bool wait) {
  bool stoppedShown = false;
  for (;;) {
    auto x = paths::OpenIndexChecked(path, log);
    if (x) {
      if (stoppedShown) {
        log("Указатель открылся: синхронизация продолжается");
        onStopped(login, "");
      }
      if (!x->Aside.empty()) {
        rebuilt = true;
        onProblem("Указатель был повреждён: собираем заново");
        notice("Указатель собран заново",
               fmt::format("Указатель Velkor был повреждён и собирается заново по файлам на сервере. Ваши "
                           "неотправленные изменения будут отправлены. Повреждённый файл сохранён: {}",
                           x->Aside));
      }
      idx = std::move(x->Index);
      return true;
    }
    // A newer program's index is for that program (exit code 5). Anything else
    // a restart would only meet again: sync stops here, said aloud, until the
    // file opens.
    if (!wait || base::Is(x.error(), index::ErrNewerIndex)) return base::Fail(x.error());
    if (!stoppedShown) {
      stoppedShown = true;
      std::string reason = reasonOf(x.error());
      log(fmt::format("Указатель не открывается: {}; синхронизация остановлена, новая попытка через {} с", reason,
                      std::chrono::duration_cast<std::chrono::seconds>(kIndexRetry).count()));
      onStopped(login, "Указатель не открывается: " + reason);
      notice("Синхронизация остановлена",
             fmt::format("Velkor не может открыть свой указатель ({}). Синхронизация продолжится, когда файл "
                         "указателя снова можно будет открыть.",
                         reason));
    }
    if (ctx.Wait(kIndexRetry)) return false;
  }
}

void session::watchIndex(const base::Context& ctx, const std::string& host) {
  damageWatch = sqlite::WatchDamage([this, host](const std::string& file, const base::Error& err) {
    if (!sameFile(file, host) || damageSeen.exchange(true)) return;
    {
      std::lock_guard lk(damageMu);
      damage = err;
    }
    // Told outside the watch: the run's failure cancels tasks that may use SQLite.
    damaged.Notify();
  });
  wg.Go([this, ctx] {
    if (!damaged.Wait(ctx)) return;
    base::Error err;
    {
      std::lock_guard lk(damageMu);
      err = damage;
    }
    if (auto e = paths::MarkIndexDamaged(indexPath)) log("Повреждение указателя не отмечено: " + e.Message());
    log(fmt::format("Указатель повреждён во время работы: {}; работа клиента перезапускается, чтобы собрать его заново",
                    firstLine(err.Message())));
    // A plain failure: the watchdog's growing delay paces a disk that keeps
    // spoiling the index, where a restart at once would rebuild it in a loop.
    fail(base::Error::New("указатель повреждён: работа клиента перезапускается, чтобы собрать его заново"));
  });
}

void session::endWatchIndex() { damageWatch.reset(); }

void session::builtAfterRebuild() {
  if (rebuilt.exchange(false)) onProblem("");
}

}  // namespace velkor::run
