/*
 * Carries out the file operations with POSIX calls; the ones that return an Error give the
 * system's text for errno, while the two queries fold failure into false or none.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"

namespace velkor::base {

Error MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  // errno is copied before anything else runs, since a later library call may overwrite it.
  int e = errno;
  return Error::New(std::strerror(e));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<int64_t> RegularSize(const std::string& path) {
  struct stat st {};
  // lstat examines the link itself, so a link to a regular file gives none.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  int e = errno;
  return Error::New(std::strerror(e));
}

Error MoveReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  int e = errno;
  return Error::New(std::strerror(e));
}

}  // namespace velkor::base
