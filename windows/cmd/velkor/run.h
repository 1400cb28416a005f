// The program's entry: reads the arguments, refuses what does not make sense
// with a Russian message and exit code 1, opens the role's log, builds the
// role's settings and hands over to the role. Roles that other components
// carry out come in through `Roles`; a role whose component is not in this
// build refuses clearly (see DefaultRoles). runArgs runs on the process's main
// flow.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "windows/app/config.h"
#include "windows/cmd/velkor/folders.h"
#include "windows/cmd/velkor/settings.h"

namespace velkor::cmd {

// What the uninstaller reports for its closing message.
struct UninstallReport {
  std::string UnsentFolder;
  int Moved = 0;
  bool RevokeFailed = false;
};

// The roles and services of other components the entry calls.
struct Roles {
  // The running program's path (programPath unless a test gives one).
  std::function<base::Result<std::string>()> ProgramPath;
  // The fallback thumbnail server: (log) → exit code.
  std::function<int(base::LogFn)> Fallback;
  // The engine run.
  std::function<base::Error(const base::Context&, app::EngineConfig)> RunEngine;
  // Sign-in: (deadline, login, password, output, settings) → the login signed in.
  std::function<base::Result<std::string>(const base::Context&, const std::string&, const std::string&,
                                          std::ostream&, app::EngineConfig)>
      SignIn;
  // The sign-out command: (deadline, output, settings).
  std::function<base::Error(const base::Context&, std::ostream&, app::EngineConfig)> SignOutCommand;
  // The installer: (program, version code, version name, log).
  std::function<base::Error(const std::string&, int64_t, const std::string&, base::LogFn)> Install;
  // The uninstaller: (output, report to fill, settings), and its closing message.
  std::function<base::Error(std::ostream&, UninstallReport&, app::EngineConfig)> Uninstall;
  std::function<std::string(const UninstallReport&)> UninstallMessage;
  // The credential store: load (login, token), save, delete.
  std::function<base::Result<std::pair<std::string, std::string>>()> LoadCredentials;
  std::function<base::Error(const std::string&, const std::string&)> SaveCredentials;
  std::function<base::Error()> DeleteCredentials;
  // The logon task for a program path.
  std::function<base::Error(const std::string&)> EnsureAutostart;
  // Starts a downloaded release for the swap: (new program, installed program,
  // log); it hands over this process and the watchdog above it.
  std::function<base::Error(const std::string&, const std::string&, base::LogFn)> StartRelease;
  // The crash reporter's start; returns its stop function.
  std::function<std::function<void()>(const app::ReportsSettings&)> StartReports;
  // The program swap of a self-update and what it needs of the installer.
  std::function<base::Result<std::vector<uint32_t>>(const std::string&)> ParsePIDs;
  std::function<base::Error(const std::string&, const std::string&, const std::vector<uint32_t>&, base::LogFn)>
      Swap;
  std::function<bool(const std::string&)> IsInstalled;
  std::function<std::string()> Exe;
  std::function<base::Error(int64_t, const std::string&)> NoteVersion;
  std::function<base::Error(base::LogFn)> StartInstalled;
  // Whether one of the processes still runs the installed program.
  std::function<bool(const std::vector<uint32_t>&)> Alive;
};

// The roles of this build: those whose component is missing refuse with a
// message saying so.
Roles DefaultRoles();

// The process ids of a --pids text.
base::Result<std::vector<uint32_t>> ParsePIDs(const std::string& text);

// Standard input, output and error of the process.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The dispatch over the arguments after the program name; the exit code.
int runArgs(const std::vector<std::string>& args, const BuildSettings& build, const Folders& folders,
            const Roles& roles, Io io);

// The running program's path (a Windows path).
base::Result<std::string> programPath();

// The node pool of the build's addresses (buildNodes).
base::Result<std::shared_ptr<api::Nodes>> buildNodes(const BuildSettings& build,
                                                     std::shared_ptr<api::HTTPClient> hc);

}  // namespace velkor::cmd
