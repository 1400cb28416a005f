// Test support: a fresh simulated machine per test, and a scripted provider for
// tests of the platform's consumers that must not depend on the hydrator.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "platform/winapi/cfapi.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

// A temporary folder on a file system that keeps user extended attributes, with
// drive C: mapped to its "C" folder holding C:\Users\test. Reset on creation and
// destruction; the folder goes with it.
class TestWorld {
 public:
  TestWorld();
  ~TestWorld();
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  // The host path of a C:\ path (for looking at the disk directly).
  std::string Host(std::string_view winPath) const;
  const std::string& Dir() const { return dir_; }
  // Creates the folder and declares it a sync root.
  base::Error MakeSyncRoot(const std::string& winPath = kRoot, Hydration policy = Hydration::Full);

  static constexpr const char* kRoot = "C:\\Users\\test\\Velkor";

 private:
  std::string dir_;
};

// A small file system of its own (tmpfs of the given size, user extended
// attributes kept) mounted over a host folder, for a disk that fills up; what
// the folder held is copied in first. Unmounted when it goes. Mounting needs
// the right to mount: Error says why not when it could not.
class SmallDisk {
 public:
  SmallDisk(const std::string& hostDir, int64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const base::Error& Error() const { return err_; }
  // Bytes free on it now.
  int64_t Free() const;

 private:
  std::string dir_;
  bool mounted_ = false;
  base::Error err_;
};

// A file system that keeps user extended attributes, for temporary folders: the
// system's temporary folder when it does, else another candidate.
std::string XattrTempBase();

// A provider answering from a script: FETCH_DATA from a byte map keyed by file
// identity (in 1 MiB pieces from offset 0, from its own thread), deletes, renames
// and dehydrations with set statuses. One at a time per process (the callbacks
// are plain functions). Records every callback it sees.
class ScriptedProvider {
 public:
  struct Seen {
    uint32_t type;
    std::string path;  // volume + NormalizedPath
    std::string identity;
    uint32_t pid = 0;
    std::string image;
    uint32_t flags = 0;
    std::string target;  // rename target (volume-relative), empty when none
    int64_t requiredOffset = 0, requiredLength = 0;
    winapi::CF_TRANSFER_KEY transferKey = 0;
    winapi::CF_REQUEST_KEY requestKey = 0;
  };

  ScriptedProvider();
  ~ScriptedProvider();

  void SetContent(const std::string& identity, std::string bytes);
  // Fetches of this identity fail with the status.
  void FailFetch(const std::string& identity, winapi::NTSTATUS status);
  // Fetches get no answer at all (the reader runs out of time).
  void HoldFetches(bool on);
  void SetDeleteStatus(winapi::NTSTATUS s);
  void SetRenameStatus(winapi::NTSTATUS s);
  void SetDehydrateStatus(winapi::NTSTATUS s);

  // The table for CfConnectSyncRoot, ending with its NONE row.
  std::vector<winapi::CF_CALLBACK_REGISTRATION> Table() const;
  std::vector<Seen> SeenCalls();
  // Waits until n callbacks of the type were seen (false after the limit).
  bool WaitFor(uint32_t type, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  template <uint32_t Type>
  static void onCallback(const winapi::CF_CALLBACK_INFO* info, const winapi::CF_CALLBACK_PARAMETERS* params) {
    dispatch(Type, info, params);
  }
  static void dispatch(uint32_t type, const winapi::CF_CALLBACK_INFO* info,
                       const winapi::CF_CALLBACK_PARAMETERS* params);
  struct Job {
    Seen seen;
    winapi::CF_CONNECTION_KEY conn;
    winapi::CF_REQUEST_KEY request;
    int64_t fileSize;
  };
  void answer(const Job& j);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> content_;
  std::map<std::string, winapi::NTSTATUS> fail_;
  bool hold_ = false;
  winapi::NTSTATUS deleteStatus_ = 0, renameStatus_ = 0, dehydrateStatus_ = 0;
  std::vector<Seen> seen_;
  base::Chan<Job> jobs_{1024};
  std::thread worker_;
};

}  // namespace velkor::winsim
