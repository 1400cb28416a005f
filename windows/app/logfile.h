// Role logs: every role of the program writes its own plain-text log in the
// data folder, one line per call of Line ("2024-05-01 13:45:07.123 text\n"),
// appended with one write and no buffering. A line that would take the log past
// its limit first moves it aside to the same name with ".1" (replacing the
// older one); when that move fails, the line goes into the same file and no new
// move is tried for 60 s. Thread-safe; several processes may append to one log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::app {

inline constexpr int64_t kLogLimit = int64_t{4} << 20;  // 4 MiB

class LogFile {
 public:
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one line; never fails towards the caller.
  void Line(std::string_view text);
  // Closes the file; later lines are dropped. The closing failure, if any.
  base::Error Close();
  // Line as a log function (it keeps the log alive).
  static base::LogFn Fn(std::shared_ptr<LogFile> log);

  // The time source of line stamps and of the 60 s pause after a failed move
  // (tests); the system clock by default.
  void SetClock(base::Clock* clock);

 private:
  friend base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path, int64_t limit);
  LogFile(std::string path, int64_t limit) : path_(std::move(path)), limit_(limit) {}
  base::Error open();  // mu_ held
  void closeFile();    // mu_ held

  std::mutex mu_;
  const std::string path_;  // a Windows path
  const int64_t limit_;
  winapi::HANDLE f_ = nullptr;
  int64_t size_ = 0;
  base::Time rotateAfter_{};
  bool closed_ = false;
  base::Clock* clock_ = nullptr;
};

// Creates the folder of path with its parents when missing and opens the log
// for appending; limit 0 or less means 4 MiB.
base::Result<std::shared_ptr<LogFile>> OpenLog(const std::string& path, int64_t limit);

// The line as written: local date and time with milliseconds, a blank, the
// text and a line feed.
std::string FormatLine(base::Time t, std::string_view text);

// The Windows folder of a path ("C:\a\b.log" → "C:\a"); empty when it has none.
std::string FolderOf(const std::string& path);
// Creates a Windows folder and its missing parents.
base::Error MakeFolders(const std::string& folder);

}  // namespace velkor::app
