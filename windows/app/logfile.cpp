/*
 * Appends stamped lines to a log file and moves a full log aside. OpenLog makes the folders and
 * opens the file, so a bad path shows up at once; Line opens it again by itself whenever f_ is
 * null. size_ is set by open and grown by Line, and is weighed against limit_ before each write.
 * The handle is used under mu_, which open and closeFile expect to be held already.
 */
#include "windows/app/logfile.h"

#include <fmt/format.h>
#include "base/timefmt.h"
#include "base/utf16.h"
#include "platform/winapi/errno.h"
#include "platform/winapi/kernel.h"

namespace velkor::app {

using namespace winapi;

std::string FormatLine(base::Time t, std::string_view text) {
  auto since = t.time_since_epoch();
  // Floor instead of truncation keeps the milliseconds from going negative before 1970: -0.5 s
  // gives second -1 and 500 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  std::tm tm = base::LocalTm(t - (since - secs));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {}\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms, text);
}

std::string FolderOf(const std::string& path) {
  auto i = path.rfind('\\');
  if (i == std::string::npos) return {};
  return path.substr(0, i);
}

base::Error MakeFolders(const std::string& folder) {
  if (folder.empty()) return {};
  auto w = base::ToUTF16Path(folder);
  if (!w) return w.error();
  uint32_t attrs = GetFileAttributesW(w->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return ErrnoError(ERROR_DIRECTORY);
  }
  // Missing parents come first: for "C:\a\b" the call for "C:\a" runs before b is created, and its
  // own parent "C:" ends the recursion.
  std::string parent = FolderOf(folder);
  // Stop at the volume: "C:" or "\\server\share".
  if (!parent.empty() && !(parent.size() == 2 && parent[1] == ':') && parent != "\\" && !parent.ends_with("\\")) {
    if (auto err = MakeFolders(parent)) return err;
  }
  // Another process may create the folder between the check above and this call, which counts as
  // success.
  if (!CreateDirectoryW(w->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  return {};
}

base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path, int64_t limit) {
  if (auto err = MakeFolders(FolderOf(path))) return base::Fail(err);
  std::shared_ptr<LogFile> log(new LogFile(path, limit > 0 ? limit : kLogLimit));
  std::lock_guard lk(log->mu_);
  if (auto err = log->open()) return base::Fail(err);
  return log;
}

LogFile::~LogFile() {
  std::lock_guard lk(mu_);
  closeFile();
}

void LogFile::SetClock(base::Clock* clock) {
  std::lock_guard lk(mu_);
  clock_ = clock;
}

base::Error LogFile::open() {
  auto w = base::ToUTF16Path(path_);
  if (!w) return w.error();
  // Shared for everything: another process of the same role appends too, and
  // either may move the log aside.
  HANDLE h = CreateFileW(w->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    auto err = LastError();
    CloseHandle(h);
    return err;
  }
  f_ = h;
  // The size at opening: lines that other processes append later are not counted in it.
  size_ = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  return {};
}

void LogFile::closeFile() {
  if (f_) CloseHandle(f_);
  f_ = nullptr;
}

void LogFile::Line(std::string_view text) {
  base::Clock* clock;
  {
    std::lock_guard lk(mu_);
    clock = clock_;
  }
  base::Time now = clock ? clock->Now() : base::RealClock().Now();
  std::string line = FormatLine(now, text);  // before the lock: stamps may interleave by a few ms
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (!f_ && open()) return;
  // An empty log takes a line of whatever length, as moving it aside would gain nothing. With a
  // limit of 200, 175 bytes plus a line of 25 stay together; 176 plus 25 cause a move.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > limit_ && now >= rotateAfter_) {
    closeFile();
    auto from = base::ToUTF16(path_), to = base::ToUTF16(path_ + ".1");
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      rotateAfter_ = now + std::chrono::seconds(60);
    }
    // Runs after a failed move too, and then reopens the old file with its old size.
    if (open()) return;
  }
  uint32_t written = 0;
  WriteFile(f_, line.data(), static_cast<uint32_t>(line.size()), &written, nullptr);
  size_ += written;
}

base::Error LogFile::Close() {
  std::lock_guard lk(mu_);
  // Without this flag the next Line would find f_ null and open the file again.
  closed_ = true;
  if (!f_) return {};
  bool ok = CloseHandle(f_);
  f_ = nullptr;
  return ok ? base::Error{} : LastError();
}

base::LogFn LogFile::Fn(std::shared_ptr<LogFile> log) {
  return [log = std::move(log)](std::string_view line) { log->Line(line); };
}

}  // namespace velkor::app
