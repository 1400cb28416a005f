// The program's folders and files as the environment gives them, and the
// environment check, from the paths component; the entry takes them through
// `Folders` so that tests can give their own.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velkor::cmd {

struct Folders {
  // An error "Не задана переменная окружения <name>" when USERPROFILE or
  // LOCALAPPDATA (in that order) is empty.
  std::function<base::Error()> Check;
  std::function<std::string()> Root;      // USERPROFILE\Velkor
  std::function<std::string()> Unsent;    // USERPROFILE\Velkor — не отправлено
  std::function<std::string()> Data;      // LOCALAPPDATA\Velkor
  std::function<std::string()> StopFile;  // <data>\stop
  std::function<std::string()> Reports;   // <data>\reports
  std::function<std::string()> Index;     // <data>\index.sqlite3
  // The system's temporary folder (GetTempPathW, without the final "\").
  std::function<std::string()> Temp;
};

Folders EnvironmentFolders();

}  // namespace velkor::cmd
