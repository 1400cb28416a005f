// EngineConfig: the settings handed to the engine run and the account
// commands, a plain record passed by value (receivers keep their own copy), and
// the settings of the crash reporter. The program's entry fills them for its
// role.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "core/api/http.h"
#include "core/api/nodes.h"

namespace velkor::update {
struct Config;  // the self-update settings of the update runner
}

namespace velkor::app {

struct SignOutList;  // what a sign-out moved, told to Announce

struct EngineConfig {
  std::string Root;          // the sync-root folder
  std::string IndexPath;     // the index database file
  std::string SyncRootID;    // empty: derived from the user's SID and the login
  std::string DisplayName;   // "Velkor"
  std::string IconResource;  // "<program>,0"
  std::string Version;       // the version name
  std::shared_ptr<api::Nodes> Nodes;
  std::shared_ptr<api::HTTPClient> HTTP;
  // The saved sign-in: (login, token).
  std::function<base::Result<std::pair<std::string, std::string>>()> Credentials;
  std::string Mutex;  // the engine mutex; "-sign-out" and "-creds" derive from it
  std::string StopFile;
  std::string UnsentDir;
  base::LogFn Log;
  std::string SignOutEvent;
  std::string ReloadEvent;
  bool SignOutOnly = false;
  bool Uninstalling = false;
  std::function<base::Error(const std::string& login, const std::string& token)> SaveCredentials;
  std::function<base::Error()> DeleteCredentials;
  std::function<void(const SignOutList&)> Announce;
  std::string DataDir;
  bool NoShell = false;
  bool QuietStart = false;
  std::string ShowEvent;
  std::function<base::Error()> Autostart;
  std::string Thumbnails;  // the program registered as the thumbnail server; empty: none
  // Starts the crash reporter and returns the function that stops it.
  std::function<std::function<void()>()> Reports;
  std::shared_ptr<update::Config> Update;  // none: no self-update
};

// The sign-out command's mutex and the credentials mutex.
inline std::string cliMutex(const EngineConfig& c) { return c.Mutex + "-sign-out"; }
inline std::string credsMutex(const EngineConfig& c) { return c.Mutex + "-creds"; }
// DataDir, or the folder of IndexPath when it is empty.
std::string dataDir(const EngineConfig& c);

// The crash reporter's settings, in the order its start takes them.
struct ReportsSettings {
  std::string Collector;
  std::string Release;      // "velkor-windows@<version>+<code>"
  std::string Environment;  // "production"
  std::string Client;       // "velkor-windows/<version>"
  std::string OSName;       // "Windows"
  std::string OSVersion;    // "major.minor.build"
  std::string Desktop;      // empty
  std::string Folder;       // "reports" in the data folder
  std::shared_ptr<api::HTTPClient> HTTP;  // none: the reporter makes its own
  base::LogFn Log;
};

}  // namespace velkor::app
