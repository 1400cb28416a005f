// The uninstaller: stop, sign out, then every trace under the current user,
// collecting failures and carrying on, and last the folders through a
// detached command interpreter (the uninstaller runs from the program folder).
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/process.h"
#include "platform/winapi/registry.h"
#include "windows/install/autostart.h"
#include "windows/install/files.h"
#include "windows/install/install.h"
#include "windows/syncroot/syncroot.h"

namespace velkor::install {

using namespace winapi;
using namespace std::chrono;

namespace {
namespace procs {
#define VELKOR_UNINSTALL_ADVAPI_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"advapi32.dll", ret, name, args)
VELKOR_UNINSTALL_ADVAPI_PROC(LSTATUS, RegDeleteKeyW, (HKEY key, PCWSTR subKey))
#undef VELKOR_UNINSTALL_ADVAPI_PROC
}  // namespace procs
}  // namespace

namespace {

void say(const base::LogFn& log, std::string_view line) {
  if (log) log(line);
}

// Deletes a current-user key that has no sub-keys; a missing one counts as deleted.
base::Error deleteUserKey(const std::string& path) {
  auto del = procs::RegDeleteKeyW();
  if (!del) return del.error();
  auto w = base::ToUTF16(path);
  LSTATUS rc = (*del)(HKEY_CURRENT_USER, w.c_str());
  if (rc == 0 || rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return {};
  return ErrnoError(static_cast<uint32_t>(rc));
}

// Starts the interpreter and lets it go: closing both handles does not end it, and its result is
// not waited for. An empty error means that it was started.
base::Error startHidden(const std::string& interpreter, const std::string& line, const std::string& dir,
                        uint32_t flags) {
  auto p = base::ToUTF16Path(interpreter);
  auto d = base::ToUTF16Path(dir);
  if (!p) return p.error();
  if (!d) return d.error();
  std::u16string l = base::ToUTF16(line);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(p->c_str(), l.data(), nullptr, nullptr, FALSE, flags, nullptr, d->c_str(), &si, &pi)) {
    return LastError();
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return {};
}

}  // namespace

// The closing "!" keeps a SID ending in 1001 from matching one ending in 10012. If the SID cannot
// be read, no ID counts as the product's, so its registration is left alone.
bool productRoot(std::string_view id) {
  auto sid = syncroot::UserSID();
  if (!sid) return false;
  return id.starts_with("Velkor!" + *sid + "!");
}

// Splits the folders, in their given order, into those the deleter can take and those with a
// percent sign, which cmd.exe can expand even inside quotes.
std::pair<std::vector<std::string>, std::vector<std::string>> DeleterDirs(const std::vector<std::string>& dirs) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (auto& d : dirs) (d.find('%') == std::string::npos ? out.first : out.second).push_back(d);
  return out;
}

// For folders A and B one round runs rmdir on both, then "if not exist A if not exist B exit 0":
// the chained ifs end the interpreter once both are gone. Ping with two echoes pauses about a
// second, so 90 rounds give the uninstaller roughly a minute and a half to end and free its files.
// The list must not be empty, or the brackets would hold no command.
std::string DeleterCommandLine(const std::string& interpreter, const std::vector<std::string>& dirs) {
  std::string rm, check;
  for (size_t i = 0; i < dirs.size(); ++i) {
    rm += (i ? " & " : "") + fmt::format("rmdir /s /q \"{}\" 2>nul", dirs[i]);
    check += (i ? " " : "") + fmt::format("if not exist \"{}\"", dirs[i]);
  }
  return fmt::format("\"{}\" /d /c for /l %i in (1,1,{}) do @({} & ({} exit 0) & ping -n 2 127.0.0.1 >nul)",
                     interpreter, 90, rm, check);
}

base::Error startDeleter(const std::vector<std::string>& dirs, base::LogFn log) {
  auto [usable, refused] = DeleterDirs(dirs);
  for (auto& d : refused) {
    say(log, "Папка " + d + " не удаляется: в пути знак «%», который cmd.exe читает как переменную — удалите её вручную");
  }
  if (usable.empty()) return {};
  auto sys = files::SystemFolder();
  if (!sys) return sys.error();
  std::string cmd = *sys + "\\cmd.exe";
  std::string line = DeleterCommandLine(cmd, usable);
  uint32_t flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  // The system folder as current directory keeps the interpreter from holding open a folder it has
  // to delete.
  auto first = startHidden(cmd, line, *sys, flags | CREATE_BREAKAWAY_FROM_JOB);
  // An empty error is the success case; it says that the interpreter started, not that the folders
  // are gone.
  if (!first) {
    say(log, "Удаление папок запущено (вне задания вызвавшего)");
    return {};
  }
  if (auto second = startHidden(cmd, line, *sys, flags)) return base::Errorf("папки программы не удалены: {}", second);
  say(log, "Удаление папок запущено внутри задания вызвавшего (выход из задания отклонён: " + first.Message() + ")");
  return {};
}

// Runs work on the calling thread while a timer thread shows the notice once delay has passed.
// With 3 s, work of 1 s shows nothing; work of 5 s shows it at 3 s and clears it at the end. mu
// guards stopped, fired and shown.
base::Error noticeWhile(milliseconds delay, const std::function<base::Error(bool)>& notice, base::LogFn log,
                        const std::function<base::Error()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::optional<bool> shown;  // the timer's report, once it fired
  bool fired = false;
  std::jthread timer([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, delay, [&] { return stopped; })) return;
    fired = true;
    // Unlocked so that a slow notice does not hold mu. The log call below can run while work is
    // logging, so the log function has to bear two threads.
    lk.unlock();
    auto err = notice(true);
    if (err) say(log, "Уведомление об удалении не показано: " + err.Message());
    lk.lock();
    shown = !err;
    cv.notify_all();
  });
  auto err = work();
  {
    std::unique_lock lk(mu);
    stopped = true;
    cv.notify_all();
    // A notice under way is waited for, so the clearing below cannot come before the showing.
    if (fired) cv.wait(lk, [&] { return shown.has_value(); });
  }
  timer.join();
  if (shown.value_or(false)) notice(false);
  return err;
}

std::string UninstallMessage(const std::string& unsentDir, int moved, bool unrevoked) {
  std::vector<std::string> parts;
  if (moved > 0) {
    parts.push_back(fmt::format("Файлы, которые не успели отправиться на сервер ({}), перенесены в папку «{}».", moved,
                                unsentDir));
  }
  if (unrevoked) {
    parts.push_back(
        "Связи с сервером не было: вход этого компьютера остаётся действующим — его можно отозвать на сайте, в "
        "«Токены доступа».");
  }
  // With nothing moved and the sign-in revoked there is nothing to tell, and the text stays empty.
  if (parts.empty()) return {};
  std::string text = "Velkor удалён.";
  for (auto& p : parts) text += "\n\n" + p;
  return text;
}

// Works in two phases. Up to the end of the sign-out a failure returns at once, before this
// function removes registrations, keys or folders; afterwards failures are gathered in errs and
// joined, so one stuck item does not keep the rest.
base::Error Uninstall(std::ostream& out, Report& report, app::EngineConfig config, const Hooks& hooks) {
  base::LogFn log = config.Log ? config.Log : base::LogFn([](std::string_view) {});
  if (auto err = stopRunning(files::DataFolder() + "\\stop")) return err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), minutes(10));

  config.Uninstalling = true;
  auto notice = [&](bool show) -> base::Error {
    if (show) {
      // This error is just logged by noticeWhile, whereas a missing SignOut below stops the
      // uninstall.
      if (!hooks.Toast) return base::Error::New("уведомлений в этой сборке ещё нет");
      return hooks.Toast("Удаляем Velkor…",
                         "Сначала отправляем на сервер то, что ещё не ушло. Это может занять несколько минут.");
    }
    return hooks.ClearToastHistory ? hooks.ClearToastHistory() : base::Error();
  };
  auto signOut = [&]() -> base::Error {
    if (!hooks.SignOut) return base::Error::New("выхода в этой сборке ещё нет");
    return hooks.SignOut(ctx, out, config, report);
  };
  if (auto err = noticeWhile(3s, notice, log, signOut)) {
    cancel();
    return base::Errorf("выход не закончен, программа не удалена: {}", err);
  }

  std::vector<base::Error> errs;
  std::vector<std::string> failedIds;
  auto current = syncroot::Current();
  if (!current) {
    errs.push_back(current.error());
  } else {
    for (auto& id : *current) {
      if (!productRoot(id)) continue;
      if (auto err = syncroot::Unregister(id)) {
        failedIds.push_back(id);
        errs.push_back(base::Errorf("регистрация папки {} не снята: {}", id, err));
      }
    }
  }
  // A node goes if it is the product's and its registration is not among the failed ones. When the
  // registrations could not be listed, the absence of its key decides.
  auto [nodes, navErr] = syncroot::RemoveNavNodes([&](std::string_view value) {
    if (!productRoot(value)) return false;
    if (!current) return !syncroot::HasKey(value);
    return std::find(failedIds.begin(), failedIds.end(), value) == failedIds.end();
  });
  if (navErr) errs.push_back(navErr);
  if (nodes > 0) say(log, fmt::format("Сняты узлы области навигации без регистрации: {}", nodes));
  if (current) {
    auto keys = syncroot::Keys([](std::string_view id) { return productRoot(id); });
    if (!keys) {
      say(log, "Разделы регистраций не прочитаны: " + keys.error().Message());
    } else {
      for (auto& k : *keys) {
        // current was read before the unregistering, so roots handled above are skipped here, also
        // those that failed. What remains are keys without a registration; trouble with them is
        // logged and does not fail the uninstall.
        if (std::find(current->begin(), current->end(), k) != current->end()) continue;
        if (auto err = syncroot::RemoveKey(k)) say(log, "Раздел регистрации без регистрации не снят: " + err.Message());
        else say(log, "Снят раздел регистрации без регистрации " + k);
      }
    }
  }
  if (auto err = RemoveAutostartAs(kTaskName)) errs.push_back(err);
  if (auto err = files::Remove(ShortcutPath()); err && !IsErrno(err, ERROR_FILE_NOT_FOUND) &&
                                                !IsErrno(err, ERROR_PATH_NOT_FOUND)) {
    errs.push_back(base::Errorf("ярлык не удалён: {}", err));
  }
  std::string clsid = std::string("Software\\Classes\\CLSID\\") + kThumbnailClass;
  // LocalServer32 comes before its parent, because deleteUserKey cannot delete a key that still
  // has sub-keys.
  for (const std::string& key : {std::string(kUninstallKey), std::string("Software\\Classes\\AppUserModelId\\") + kAUMID,
                                 clsid + "\\LocalServer32", clsid}) {
    if (auto err = deleteUserKey(key)) errs.push_back(base::Errorf("ключ HKCU\\{} не удалён: {}", key, err));
  }
  std::string data = config.DataDir.empty() ? files::DataFolder() : config.DataDir;
  // What this leaves behind falls to the deleter: data is on its list in either case, and a folder
  // already gone passes its check at once.
  files::RemoveTree(data);
  std::vector<std::string> dirs{data};
  if (auto there = files::Exists(Dir()); there && *there) dirs.push_back(Dir());
  // Comes last because the interpreter begins deleting right away and goes on after this process
  // ends.
  if (auto err = startDeleter(dirs, log)) errs.push_back(err);
  cancel();
  if (errs.empty()) return {};
  return base::Join(errs);
}

}  // namespace velkor::install
