// The application's sentinel errors and the exit code an engine run ends with.
// Sentinels are compared by identity through any wrapping (base::Is).
#pragma once

#include <string>

#include "base/error.h"
#include "core/index/index.h"

namespace velkor::app {

inline const base::Error errNotSignedIn = base::Error::New("вход не выполнен");
inline const base::Error errAlreadyRunning = base::Error::New("уже запущено в этом сеансе");
inline const base::Error errNoNodes = base::Error::New("в сборке не заданы адреса узлов");
inline const base::Error errRestart = base::Error::New("вход изменился: работа клиента перезапускается");
inline const base::Error errUpdating =
    base::Error::New("ставится обновление: работа клиента и сторож завершаются");
inline const base::Error errNoServer = base::Error::New("Нет связи с сервером — выход не выполнен");
inline const base::Error errRecordNotSaved = base::Error::New("запись выхода не сохранена");
inline const base::Error errNewSignIn = base::Error::New(
    "после начала выхода сохранён новый вход — выход остановлен, ничего не удалено");

// A restart with a reason of its own: its message is the text, and it counts
// as errRestart.
struct restartError {
  std::string text;
};
base::Error RestartError(std::string text);

// Exit codes of an engine run.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBusy = 3;
inline constexpr int kExitNoNodes = 4;
inline constexpr int kExitNewerIndex = 5;
inline constexpr int kExitRestart = 6;
inline constexpr int kExitUpdating = 7;

// None or errNotSignedIn → 0; errAlreadyRunning → 3; errNoNodes → 4;
// index::ErrNewerIndex → 5; errRestart or a restartError → 6; errUpdating → 7;
// anything else → 1.
int ExitCode(const base::Error& err);

}  // namespace velkor::app
