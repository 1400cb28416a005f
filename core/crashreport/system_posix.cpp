// The POSIX form of the reporter's system pieces (system.h).
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "core/crashreport/fatal.h"
#include "core/crashreport/system.h"

namespace velkor::crashreport::sys {
namespace {

namespace fs = std::filesystem;

// Takes its reason from errno, so it must run before a cleanup call such as close or unlink can
// overwrite it.
base::Error sysError(std::string_view what, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", what, base::Quote(path), std::strerror(errno)));
}

// Reads up to max bytes of an open descriptor; false on a read failure.
bool readUpTo(int fd, size_t max, std::string& out) {
  char buf[65536];
  // Each read asks for no more than what is left: with max 100000, at most 65536 bytes and then at
  // most 34464 if the first came full. A longer file is cut without an error, and on failure the
  // bytes already read stay in out.
  while (out.size() < max) {
    auto n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Error MakeDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    ::chmod(dir.c_str(), 0700);  // a folder made before by other means is made private too
    return {};
  }
  // Creates every prefix in turn: for "/a/b" that is "/", "/a", "/a/b". Parents that already exist
  // keep their mode.
  fs::path p(dir), sofar;
  for (const auto& part : p) {
    sofar /= part;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return sysError("каталог отчётов", sofar);
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the result is checked once
  // more.
  if (!fs::is_directory(dir, ec)) return base::Error::New(fmt::format("{} не каталог", base::Quote(dir)));
  return {};
}

// The rename replaces path in one step, so a reader finds the old contents or the new, and a
// failure before it leaves the old file untouched.
base::Error WriteFile(const std::string& path, std::string_view data) {
  auto tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("запись", tmp);
  size_t off = 0;
  base::Error err;
  // write may take only part of the data, so the loop continues from off.
  while (off < data.size()) {
    auto w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = sysError("запись", tmp);
      break;
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close; an earlier error is kept over this one.
  if (::close(fd) != 0 && !err) err = sysError("запись", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("перенос", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

std::optional<std::string> ReadFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  bool ok = readUpTo(fd, max, data);
  ::close(fd);
  // Unlike ReadCrash, a partial read is discarded here.
  if (!ok) return std::nullopt;
  return data;
}

void Remove(const std::string& path) { ::unlink(path.c_str()); }

CrashFile ReadCrash(const std::string& path, size_t max) {
  CrashFile f;
  f.modified = std::chrono::system_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return f;
  if (!readUpTo(fd, max, f.text)) f.err = sysError("чтение", path);
  struct stat st {};
  // Also runs after a failed read, so partial text still gets the file's own time; it needs the
  // descriptor open.
  if (::fstat(fd, &st) == 0) {
    f.modified = base::Time(std::chrono::duration_cast<base::Time::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  ::close(fd);
  return f;
}

base::Error EmptyCrash(const std::string& path) {
  // Truncating keeps the same file, so a descriptor already open on it still writes to this path;
  // after unlink it would write to a file without a name. The truncation error is returned only if
  // removal fails as well.
  if (::truncate(path.c_str(), 0) == 0 || errno == ENOENT) return {};
  auto err = sysError("очистка", path);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return err;
}

// Opening wipes the previous crash text, so ReadCrash has to come first if that text is wanted.
// The descriptor is closed here whether or not arming succeeds.
base::Error ArmCrash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("создание", path);
  ::fchmod(fd, 0600);  // a file left by an earlier version may be readable by others
  auto err = ArmCrashOutput(fd);
  ::close(fd);
  return err;
}

}  // namespace velkor::crashreport::sys

#endif  // !_WIN32
