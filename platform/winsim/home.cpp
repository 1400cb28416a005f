#include "platform/winsim/home.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

namespace velkor::winsim {

namespace {
std::mutex homeMu;
std::string homeDir;  // set by SetHome

void makePrivateDir(const std::string& path) {
  // Most calls find it made: a look is cheaper than a refused mkdir, which locks the parent.
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  if (mkdir(path.c_str(), 0700) != 0) return;
  chmod(path.c_str(), 0700);  // whatever the umask left
}

std::string defaultHome() {
  if (const char* h = getenv("VELKOR_WINSIM_HOME"); h && *h) return h;
  const char* home = getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.velkor-winsim";
}
}  // namespace

std::string Home() {
  std::lock_guard lk(homeMu);
  std::string h = homeDir.empty() ? defaultHome() : homeDir;
  makePrivateDir(h);
  return h;
}

bool HomeFromEnvironment() {
  std::lock_guard lk(homeMu);
  // A home set by the process is asked first: every recorded call asks this,
  // and the environment is searched only where it can tell.
  if (!homeDir.empty()) return false;
  const char* h = getenv("VELKOR_WINSIM_HOME");
  return h && *h;
}

void SetHome(const std::string& hostFolder) {
  std::lock_guard lk(homeMu);
  homeDir = hostFolder;
}

std::string HomeFolder(const std::string& name) {
  std::string dir = Home() + "/" + name;
  makePrivateDir(dir);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

}  // namespace velkor::winsim
