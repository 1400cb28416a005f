// The installer and the uninstaller: put the running program into the user's
// profile (copy, Start-menu shortcut, toast sender, thumbnail class, logon
// task, uninstall entry, start) and take it out again (stop, sign out, every
// registration, the data folder, and the program folder through a detached
// command interpreter), all without elevation. Steps through components that
// are not in this build come in as hooks (`Hooks`); an absent hook is a step
// left out, and said so in the log. Places are read from the environment at
// each call. Not for concurrent use by several tasks of one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <regex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "windows/app/config.h"

namespace velkor::install {

inline constexpr const char* kDisplayName = "Velkor";
inline constexpr const char* kAUMID = "ru.velkor.windows";
inline constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velkor";
inline constexpr const char* kThumbnailClass = "{836F6ED6-2763-42AB-8B51-D52462146882}";

// LOCALAPPDATA\Programs\Velkor, its Velkor.exe, and the Start-menu shortcut.
std::string Dir();
std::string Exe();
std::string ShortcutPath();
// Program files named like the installer package: "(?i)^velkor-setup.*\.exe$".
const std::regex& SetupName();

enum class Action { Fresh = 0, Upgrade = 1, OpenWindow = 2 };
std::string String(Action a);
std::string String(int a);

// One value of the uninstall entry: REG_DWORD from Num, else REG_SZ from Str.
struct Value {
  std::string Name;
  std::string Str;
  uint32_t Num = 0;
  bool IsDWord = false;
};
std::vector<Value> UninstallValues(const std::string& program, int64_t code, const std::string& name, uint32_t kib);
uint32_t SizeKB(int64_t bytes);

// What the uninstallation's sign-out told.
struct Report {
  std::string UnsentDir;
  int Moved = 0;
  bool Unrevoked = false;
};
// The note a sign-out gives when the service did not answer the revocation.
inline constexpr const char* kUnrevokedNote =
    "Нет связи с сервером: вход этого компьютера на сервере не отозван — его можно удалить на сайте, в «Токены "
    "доступа»";
// Fills the report from one announced sign-out list (its folder, moved paths and notes).
void Noted(Report& r, const std::string& dir, const std::vector<std::string>& moved,
           const std::vector<std::string>& notes);

// Steps of components outside this one. Absent: the step is left out and logged.
struct Hooks {
  // Registers the toast sender (id, PNG icon).
  std::function<base::Error(const std::string& aumid)> RegisterToast;
  // Registers the program as the thumbnail server.
  std::function<base::Error(const std::string& program)> RegisterThumbnails;
  // A toast (title, text), and taking every toast of the program away.
  std::function<base::Error(const std::string& title, const std::string& text)> Toast;
  std::function<base::Error()> ClearToastHistory;
  // The sign-out command with the uninstall config; fills the report from what it announces.
  std::function<base::Error(const base::Context&, std::ostream&, app::EngineConfig, Report&)> SignOut;
};

bool IsInstalled(const std::string& path);
// Whether two Windows paths name the same file: redundant separators and dot
// elements resolved, letter case ignored.
bool SamePath(const std::string& a, const std::string& b);
struct InstalledState {
  int64_t code = 0;
  std::string name;
  bool present = false;
};
InstalledState Installed();

base::Error Run(const std::string& program, int64_t code, const std::string& name, base::LogFn log,
                const Hooks& hooks);
base::Error Install(const std::string& program, int64_t code, const std::string& name, base::LogFn log,
                    const Hooks& hooks);
base::Error NoteVersion(int64_t code, const std::string& name);
base::Error StartInstalled(base::LogFn log, const Hooks& hooks);

base::Error Uninstall(std::ostream& out, Report& report, app::EngineConfig config, const Hooks& hooks);
std::string UninstallMessage(const std::string& unsentDir, int moved, bool unrevoked);

// ---- Steps, for tests ----
void repair(const std::string& program, base::LogFn log, const Hooks& hooks);
base::Error putProgram(const std::string& source, const std::string& target);
base::Error writeUninstallKey(const std::string& program, int64_t code, const std::string& name, uint32_t kib);
base::Error launch(const std::string& program);
base::Result<bool> running();
// Stops running copies through the stop file; limit is 30 s in the product.
base::Error stopRunning(const std::string& stopFile, std::chrono::milliseconds limit = std::chrono::seconds(30));
base::Error writeShortcut(const std::string& shortcut, const std::string& program);
std::pair<std::vector<std::string>, std::vector<std::string>> DeleterDirs(const std::vector<std::string>& dirs);
std::string DeleterCommandLine(const std::string& interpreter, const std::vector<std::string>& dirs);
base::Error startDeleter(const std::vector<std::string>& dirs, base::LogFn log);
base::Error noticeWhile(std::chrono::milliseconds delay, const std::function<base::Error(bool)>& notice,
                        base::LogFn log, const std::function<base::Error()>& work);
bool productRoot(std::string_view id);

}  // namespace velkor::install
