/*
 * Installs the program for the current user, or repairs and opens the one already there. Run
 * decides by comparing the version code recorded in the registry with its own and by looking for
 * the program file. A full install stops the running program, puts the new file in place,
 * registers shortcut, notifications, thumbnails and logon task, records the version and starts the
 * result; its first failing step ends it. Repair goes through similar registrations but only logs
 * failures, so the window still opens. The recorded version is what the next run decides by.
 */
#include "windows/install/install.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/winapi/environment.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/lazyproc.h"
#include "platform/winapi/process.h"
#include "platform/winapi/registry.h"
#include "windows/app/logfile.h"
#include "windows/app/objects.h"
#include "windows/app/process.h"
#include "windows/install/autostart.h"
#include "windows/install/files.h"

namespace velkor::install {

using namespace winapi;
using namespace std::chrono;

namespace {
namespace procs {
#define VELKOR_INSTALL_ADVAPI_PROC(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"advapi32.dll", ret, name, args)
// Expands to one accessor per registry procedure, looked up in advapi32.dll at run time. A lookup
// can fail, so callers test every accessor they took before calling through it.
VELKOR_REGISTRY_PROCS(VELKOR_INSTALL_ADVAPI_PROC)
#undef VELKOR_INSTALL_ADVAPI_PROC
}  // namespace procs
}  // namespace

namespace {

std::string env(const char* name) { return winapi::Env(name); }

void say(const base::LogFn& log, std::string_view line) {
  if (log) log(line);
}

// The lexical clean form of a Windows path: doubled separators and dot
// elements resolved, no look at the disk.
std::string clean(const std::string& path) {
  // The drive, or one of the two leading backslashes of a network path, is set aside so that ".."
  // cannot consume it. "C:\a\\b\..\c" becomes "C:\a\c" and "\\srv\share\." becomes "\\srv\share".
  // "C:x" has no root after the drive and stays different from "C:\x".
  std::string p = path;
  for (auto& c : p) if (c == '/') c = '\\';
  std::string prefix;
  if (p.size() >= 2 && p[1] == ':') {
    prefix = p.substr(0, 2);
    p = p.substr(2);
  } else if (p.starts_with("\\\\")) {
    prefix = "\\";
    p = p.substr(1);
  }
  bool rooted = p.starts_with("\\");
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('\\', at);
    std::string part = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part == "..") {
      // Above a root there is nothing, so "C:\..\x" becomes "C:\x". A relative path keeps its
      // leading dots: in "..\..\x" the second ".." must not cancel the first.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string out = prefix + (rooted ? "\\" : "");
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\\" : "") + parts[i];
  return out.empty() ? "." : out;
}

// Letter case as the file system ignores it: the simple upper-case mapping of each unit.
std::u16string upper(const std::string& s) {
  std::u16string w = base::ToUTF16(s);
  for (auto& c : w) c = static_cast<char16_t>(u_toupper(c));
  return w;
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string Dir() { return env("LOCALAPPDATA") + "\\Programs\\Velkor"; }
std::string Exe() { return Dir() + "\\Velkor.exe"; }
std::string ShortcutPath() { return env("APPDATA") + "\\Microsoft\\Windows\\Start Menu\\Programs\\Velkor.lnk"; }

const std::regex& SetupName() {
  static const std::regex pattern(R"(^velkor-setup.*\.exe$)", std::regex::icase);
  return pattern;
}

std::string String(int a) {
  switch (a) {
    case 0: return "Fresh";
    case 1: return "Upgrade";
    case 2: return "OpenWindow";
  }
  return "Action(" + std::to_string(a) + ")";
}
std::string String(Action a) { return String(static_cast<int>(a)); }

uint32_t SizeKB(int64_t bytes) {
  // Rounds up, so 1 and 1024 bytes give 1 and 1025 bytes give 2. Sizes beyond 32 bits are capped
  // instead of wrapping to a small number.
  if (bytes <= 0) return 0;
  uint64_t kib = (static_cast<uint64_t>(bytes) + 1023) / 1024;
  return kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kib);
}

std::vector<Value> UninstallValues(const std::string& program, int64_t code, const std::string& name, uint32_t kib) {
  uint32_t c = code < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(code, 0xFFFFFFFF));
  // The program path is quoted in the icon and the uninstall command because a user's folder may
  // contain spaces, which would otherwise split the command line.
  return {
      {"DisplayName", kDisplayName},
      {"DisplayVersion", name},
      {"VersionCode", "", c, true},
      {"DisplayIcon", quote(program) + ",0"},
      {"Publisher", kDisplayName},
      {"InstallLocation", files::FolderOf(program)},
      {"UninstallString", quote(program) + " --uninstall"},
      {"EstimatedSize", "", kib, true},
      {"NoModify", "", 1, true},
      {"NoRepair", "", 1, true},
  };
}

void Noted(Report& r, const std::string& dir, const std::vector<std::string>& moved,
           const std::vector<std::string>& notes) {
  // Fields are set but never cleared, so several calls can add to one report and an empty list
  // leaves an earlier folder and count as they are.
  if (!moved.empty()) {
    r.UnsentDir = dir;
    r.Moved = static_cast<int>(moved.size());
  }
  for (auto& n : notes) {
    if (n == kUnrevokedNote) r.Unrevoked = true;
  }
}

bool IsInstalled(const std::string& path) {
  if (path.empty()) return false;
  return SamePath(path, Exe());
}

// The comparison is purely lexical: a short name or a link to the same file counts as another
// path.
bool SamePath(const std::string& a, const std::string& b) { return upper(clean(a)) == upper(clean(b)); }

// Name and code come from the registry, present from the disk. A value that is missing or of
// another type leaves its field at the default, and without the key the result is returned before
// the disk is looked at.
InstalledState Installed() {
  InstalledState st;
  auto open = procs::RegOpenKeyExW();
  auto query = procs::RegQueryValueExW();
  auto close = procs::RegCloseKey();
  if (!open || !query || !close) return st;
  auto key = base::ToUTF16(kUninstallKey);
  HKEY h = nullptr;
  if ((*open)(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != 0) return st;
  {
    uint32_t type = 0, size = 0;
    if ((*query)(h, u"DisplayVersion", nullptr, &type, nullptr, &size) == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // The first query gives the size in bytes, the second the text. "1.20" stored with its
      // terminator is 10 bytes: the buffer gets 6 units, is cut to 5, and the loop below drops the
      // zero. Text stored without a terminator works as well.
      std::u16string buf(size / 2 + 1, u'\0');
      if ((*query)(h, u"DisplayVersion", nullptr, &type, reinterpret_cast<uint8_t*>(buf.data()), &size) == 0) {
        buf.resize(size / 2);
        while (!buf.empty() && buf.back() == 0) buf.pop_back();
        st.name = base::FromUTF16(buf);
      }
    }
  }
  {
    // Read as a 64-bit number: the bound 2^31 itself is a valid code.
    uint8_t data[8] = {};
    uint32_t type = 0, size = sizeof data;
    if ((*query)(h, u"VersionCode", nullptr, &type, data, &size) == 0) {
      uint64_t v = 0;
      // The top byte is widened before its shift. For 2^31 it is 0x80, and shifting that as an int
      // would give a negative number that turns into a huge 64-bit value and fails the bound
      // below.
      if (type == REG_DWORD && size == 4) v = data[0] | data[1] << 8 | data[2] << 16 | uint64_t{data[3]} << 24;
      if (type == REG_QWORD && size == 8) {
        for (int i = 7; i >= 0; --i) v = v << 8 | data[i];
      }
      if ((type == REG_DWORD || type == REG_QWORD) && v <= 2147483648ull) st.code = static_cast<int64_t>(v);
    }
  }
  (*close)(h);
  auto present = files::Exists(Exe());
  st.present = present && *present;
  return st;
}

base::Error writeUninstallKey(const std::string& program, int64_t code, const std::string& name, uint32_t kib) {
  auto create = procs::RegCreateKeyExW();
  auto set = procs::RegSetValueExW();
  auto close = procs::RegCloseKey();
  if (!create || !set || !close) {
    return base::Errorf("запись в «Параметры → Приложения»: {}", !create ? create.error() : !set ? set.error() : close.error());
  }
  auto key = base::ToUTF16(kUninstallKey);
  HKEY h = nullptr;
  // This call opens an existing key as well as creating one, so an upgrade overwrites the values
  // in place.
  if (auto rc = (*create)(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                          &h, nullptr)) {
    return base::Errorf("запись в «Параметры → Приложения»: {}", ErrnoError(static_cast<uint32_t>(rc)));
  }
  base::Error err;
  for (auto& v : UninstallValues(program, code, name, kib)) {
    auto n = base::ToUTF16(v.Name);
    LSTATUS rc;
    if (v.IsDWord) {
      uint8_t d[4] = {uint8_t(v.Num), uint8_t(v.Num >> 8), uint8_t(v.Num >> 16), uint8_t(v.Num >> 24)};
      rc = (*set)(h, n.c_str(), 0, REG_DWORD, d, 4);
    } else {
      auto s = base::ToUTF16(v.Str);
      // The byte count must include the terminating zero: "1.2" is (3 + 1) * 2 = 8 bytes.
      rc = (*set)(h, n.c_str(), 0, REG_SZ, reinterpret_cast<const uint8_t*>(s.c_str()),
                  static_cast<uint32_t>((s.size() + 1) * 2));
    }
    if (rc) {
      err = base::Errorf("запись в «Параметры → Приложения», {}: {}", v.Name, ErrnoError(static_cast<uint32_t>(rc)));
      break;
    }
  }
  (*close)(h);
  return err;
}

base::Error putProgram(const std::string& source, const std::string& target) {
  files::RemoveMatching(files::FolderOf(target), target.substr(target.rfind('\\') + 1) + ".old*");
  auto src = base::ToUTF16Path(source);
  if (!src) return base::Errorf("установщик не прочитан: {}", src.error());
  // The source is opened before anything at the target is renamed, so an unreadable installer
  // leaves the old program alone. Writing is not shared, so the file cannot change while it is
  // copied.
  HANDLE in = CreateFileW(src->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return base::Errorf("установщик не прочитан: {}", LastError());
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{in};

  // The copy is completed under a second name in the same folder and only then renamed, so the
  // target name never holds a half-written program. A leftover from a broken run has to go first,
  // because WriteNew refuses an existing file.
  std::string fresh = target + ".new";
  if (auto err = files::Remove(fresh); err && !IsErrno(err, ERROR_FILE_NOT_FOUND)) {
    return base::Errorf("программа не записана: {}", err);
  }
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    uint32_t n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) return base::Errorf("программа не записана: {}", LastError());
    if (n == 0) break;
    bytes.append(buf, n);
  }
  if (auto err = files::WriteNew(fresh, bytes)) return base::Errorf("программа не записана: {}", err);

  std::string aside;
  auto there = files::Exists(target);
  if (there && *there) {
    aside = target + ".old";
    // The plain ".old" name may still be taken by a program that is running and could not be
    // deleted. Then, or when the look fails, a time stamp makes the name unique; the ".old*"
    // pattern above matches both forms.
    if (auto old = files::Exists(aside); !old || *old) {
      aside = fmt::format("{}.old-{}", target,
                          duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
    }
    auto t = base::ToUTF16Path(target), a = base::ToUTF16Path(aside);
    // Windows lets a running program file be renamed but not overwritten or deleted, hence the
    // move aside. If it fails, the new copy is removed and the old program stays where it was.
    if (!t || !a || !MoveFileExW(t->c_str(), a->c_str(), 0)) {
      auto err = !t ? t.error() : !a ? a.error() : LastError();
      files::Remove(fresh);
      return base::Errorf("прежняя программа не убрана с места: {}", err);
    }
  }
  auto f = base::ToUTF16Path(fresh), t = base::ToUTF16Path(target);
  if (!MoveFileExW(f->c_str(), t->c_str(), 0)) {
    auto err = LastError();
    // The previous program goes back to its name, so the user keeps a program.
    if (!aside.empty()) {
      auto a = base::ToUTF16Path(aside);
      MoveFileExW(a->c_str(), t->c_str(), 0);
    }
    return base::Errorf("программа не поставлена на место: {}", err);
  }
  // Fails harmlessly while that program still runs; a later run removes it.
  if (!aside.empty()) files::Remove(aside);
  return {};
}

base::Error launch(const std::string& program) {
  if (!files::Absolute(program)) {
    return base::Error::New("установленная программа не запустилась: путь программы не полный: " + program);
  }
  app::Command c{program, {}, 0, false};
  auto p = base::ToUTF16Path(program);
  auto dir = base::ToUTF16Path(files::FolderOf(program));
  if (!p) return base::Errorf("установленная программа не запустилась: {}", p.error());
  if (!dir) return base::Errorf("установленная программа не запустилась: {}", dir.error());
  // CreateProcessW may write into the command line, so it needs a modifiable buffer of its own.
  std::u16string line = base::ToUTF16(app::CommandLine(c));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(p->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, dir->c_str(), &si, &pi)) {
    return base::Errorf("установленная программа не запустилась: {}", LastError());
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return {};
}

base::Result<bool> running() {
  // Either mutex is enough to count as running. A failed look is an error and not a "no", since
  // the installer would otherwise go on beside a live program.
  for (const char* m : {app::kWatchdogMutex, app::kEngineMutex}) {
    auto there = app::mutexExists(m);
    if (!there) return base::Fail(there.error());
    if (*there) return true;
  }
  return false;
}

base::Error stopRunning(const std::string& stopFile, milliseconds limit) {
  auto now = running();
  if (!now) return base::Errorf("не понять, запущена ли программа: {}", now.error());
  if (!*now) return {};
  if (auto err = app::MakeFolders(files::FolderOf(stopFile))) return err;
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    // The stop file is looked for on every pass and put back if it has gone while something still
    // runs. It may also appear between the look and the write, so "already exists" is no failure.
    if (auto there = files::Exists(stopFile); there && !*there) {
      if (auto err = files::WriteNew(stopFile, ""); err && !IsErrno(err, ERROR_FILE_EXISTS)) {
        return base::Errorf("программа не остановлена: {}", err);
      }
    }
    std::this_thread::sleep_for(200ms);
    // A failed look counts as still running and the wait goes on until the deadline. The stop file
    // is removed on success so that it does not meet the program started after the installation.
    if (auto r = running(); r && !*r) {
      files::Remove(stopFile);
      return {};
    }
    if (steady_clock::now() >= deadline) {
      return base::Error::New(fmt::format(
          "программа Velkor не остановилась за {}s — закройте её из значка и повторите",
          duration_cast<seconds>(limit).count()));
    }
  }
}

void repair(const std::string& program, base::LogFn log, const Hooks& hooks) {
  if (auto there = files::Exists(ShortcutPath()); there && !*there) {
    if (auto err = writeShortcut(ShortcutPath(), program)) say(log, "Ярлык не восстановлен: " + err.Message());
    else say(log, "Ярлык в меню «Пуск» восстановлен");
  }
  auto step = [&](const char* what, const std::function<base::Error()>& f) {
    if (!f) {
      say(log, std::string("Не восстановлено: ") + what + " в этой сборке ещё нет");
      return;
    }
    if (auto err = f()) say(log, "Не восстановлено: " + err.Message());
  };
  step("регистрации отправителя уведомлений",
       hooks.RegisterToast ? std::function<base::Error()>([&] { return hooks.RegisterToast(kAUMID); }) : nullptr);
  step("регистрации сервера миниатюр",
       hooks.RegisterThumbnails ? std::function<base::Error()>([&] { return hooks.RegisterThumbnails(program); })
                                : nullptr);
  // The name is empty because step uses it only for a missing function, which cannot happen here.
  step("", [&] { return EnsureAutostartAs(kTaskName, program); });
}

base::Error Install(const std::string& program, int64_t code, const std::string& name, base::LogFn log,
                    const Hooks& hooks) {
  if (auto err = stopRunning(files::DataFolder() + "\\stop")) return err;
  if (auto err = app::MakeFolders(Dir())) return base::Errorf("папка программы {}: {}", Dir(), err);
  // When the running file is itself the installed one there is nothing to copy, and putProgram
  // would move its own source aside.
  if (!IsInstalled(program)) {
    if (auto err = putProgram(program, Exe())) return err;
  }
  auto size = files::Size(Exe());
  if (!size) return size.error();
  if (auto err = writeShortcut(ShortcutPath(), Exe())) return err;
  if (hooks.RegisterToast) {
    if (auto err = hooks.RegisterToast(kAUMID)) return err;
  } else {
    say(log, "Регистрации отправителя уведомлений в этой сборке ещё нет: шаг пропущен");
  }
  if (hooks.RegisterThumbnails) {
    if (auto err = hooks.RegisterThumbnails(Exe())) return err;
  } else {
    say(log, "Регистрации сервера миниатюр в этой сборке ещё нет: шаг пропущен");
  }
  if (auto err = EnsureAutostartAs(kTaskName, Exe())) return err;
  // The version is recorded only after the steps above have succeeded. If an upgrade from 12 to 15
  // fails earlier, the registry still says 12, and the next run chooses Upgrade again instead of
  // merely opening the window.
  if (auto err = writeUninstallKey(Exe(), code, name, SizeKB(*size))) return err;
  return launch(Exe());
}

base::Error Run(const std::string& program, int64_t code, const std::string& name, base::LogFn log,
                const Hooks& hooks) {
  if (IsInstalled(program)) {
    say(log, "Установщик запущен из папки установки: открываю окно");
    repair(Exe(), log, hooks);
    return launch(Exe());
  }
  auto st = Installed();
  // Without a program file the recorded code does not matter. With one, a setup of code 15
  // upgrades an installed 12, but over 15 or 16 it only opens the window, so an older setup never
  // downgrades.
  Action a = !st.present ? Action::Fresh : st.code < code ? Action::Upgrade : Action::OpenWindow;
  say(log, fmt::format("Установка {} ({}) из {}: установлена {} ({}), есть {} — {}", name, code, program,
                       base::Quote(st.name), st.code, st.present ? "true" : "false", String(a)));
  if (a != Action::OpenWindow) return Install(program, code, name, log, hooks);
  repair(Exe(), log, hooks);
  return launch(Exe());
}

base::Error NoteVersion(int64_t code, const std::string& name) {
  // The size is measured anew because writeUninstallKey rewrites the whole set of values, not just
  // the version.
  auto size = files::Size(Exe());
  if (!size) return size.error();
  return writeUninstallKey(Exe(), code, name, SizeKB(*size));
}

base::Error StartInstalled(base::LogFn log, const Hooks& hooks) {
  repair(Exe(), log, hooks);
  return launch(Exe());
}

}  // namespace velkor::install
