// The seen-version recorder: remembers in the index which content version of
// a file a person has read. A verified on-demand download read by a process
// that is neither this program nor one of the system's background readers is
// recorded as the row's seen version once the file has stayed the same whole,
// in-sync placeholder for a quiet period (2 s); a later download of the same
// entry within the period replaces the earlier one.
//
// Thread-safety: Downloaded may be called from any thread; timers fire on the
// clock's thread. Close stops every pending timer and waits for checks already
// under way; later calls do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "core/index/index.h"
#include "windows/cf/callbacks.h"
#include "windows/hydrate/hydrator.h"

namespace velkor::hydrate {

// A file's state as the probe sees it, without hydrating it.
struct FileState {
  bool Exists = false;
  bool Placeholder = false;
  bool InSync = false;
  int64_t Size = 0;
  int64_t OnDisk = 0;
  int64_t WriteTime = 0;  // 100-ns ticks since 1601
  bool operator==(const FileState&) const = default;
  // Exists, a placeholder in sync, of size bytes, all of them on disk.
  bool Whole(int64_t size) const { return Exists && Placeholder && InSync && Size == size && OnDisk >= Size; }
};

using StatFn = std::function<base::Result<FileState>(const std::string& path)>;

// The probe: opens the file itself (never hydrating it); a missing file or
// folder above it gives an empty state and no failure.
base::Result<FileState> StatFile(const std::string& path);

// Whether the image's file name (after the last "\" or "/", any case) is one of
// the system's background readers.
bool Background(std::string_view image);
// Some process other than own, with an id and an image that is not a background reader.
bool ByPerson(const std::vector<cf::Process>& readers, uint32_t own);

struct SeerOptions {
  std::chrono::nanoseconds Quiet = std::chrono::seconds(2);
  StatFn Stat;        // StatFile when empty
  uint32_t Self = 0;  // this process's id when 0
};

class Seer {
 public:
  Seer(std::string root, index::Index& idx, base::LogFn log, base::Clock& clock = base::RealClock(),
       SeerOptions opts = SeerOptions());
  ~Seer();
  Seer(const Seer&) = delete;
  Seer& operator=(const Seer&) = delete;

  void Downloaded(const Download& d);
  void Close();

 private:
  struct Pending;
  void fire(const std::shared_ptr<Pending>& p);
  void fail(const base::Error& err);

  std::string root_;
  index::Index& idx_;
  base::LogFn log_;
  base::Clock& clock_;
  std::chrono::nanoseconds quiet_;
  StatFn stat_;
  uint32_t self_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Pending>> timers_;
  bool closed_ = false;
  int checks_ = 0;
};

}  // namespace velkor::hydrate
