// The simulated machine behind platform/winapi: one process-wide world holding
// the drive map, open handles, sync roots and connections, failure knobs and the
// log of platform calls. Tests reset it per test (see testing.h) and drive it
// through the actors (actors.h). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/winapi/types.h"

namespace velkor::winsim {

// ---- Volumes ----
// Maps a drive letter ('C') to a folder of this machine; later paths on that
// drive resolve inside it and never outside it.
base::Error MapDrive(char16_t letter, const std::string& hostFolder);
// Maps a UNC share (`\\server\share`) to a folder.
base::Error MapShare(const std::string& serverShare, const std::string& hostFolder);
// The folder relative paths start from (a Windows path; "C:\" by default).
void SetCurrentDirectory(const std::string& winPath);

// ---- Long paths ----
// A plain path (not `\\?\`) of 260 units or more, as a full path, fails with
// ERROR_FILENAME_EXCED_RANGE unless the process is long-path aware: its
// manifest declares it (aware) and the system allows it (the registry value
// HKLM\SYSTEM\CurrentControlSet\Control\FileSystem LongPathsEnabled = 1 when
// declared). Reset makes the process unaware.
void DeclareLongPathAware(bool aware);

// ---- Sync roots ----
// Hydration policies a sync root may declare.
enum class Hydration { Partial, Progressive, Full };
// Declares a folder a registered sync root (what the sync-root manager's Register
// does), so CfConnectSyncRoot accepts it and placeholders may live under it.
base::Error DeclareSyncRoot(const std::string& winPath, Hydration policy = Hydration::Full);
// Declares the folders this user registered (in any process) through the sync-root manager.
void DeclareRegisteredRoots();

// ---- The process seen by the platform ----
// Who performs the calls made on this thread: the program itself by default,
// a simulated actor inside an ActorScope.
struct Actor {
  uint32_t pid = 0;
  std::string image;       // Windows path of the executable
  bool simulated = false;  // an actor (raises NOTIFY callbacks, breaks oplocks)
};
Actor CurrentActor();
// The image path reported for the program's own calls.
void SetClientImage(const std::string& winPath);

class ActorScope {
 public:
  explicit ActorScope(Actor a);
  ~ActorScope();
  ActorScope(const ActorScope&) = delete;
  ActorScope& operator=(const ActorScope&) = delete;

 private:
  std::optional<Actor> prev_;
};

// ---- Failure knobs (SimSystem sets them; Reset clears them) ----
struct Knobs {
  std::optional<winapi::HRESULT> failNextCreate;  // CfCreatePlaceholders fails whole
  std::optional<uint32_t> stopAfter;              // a batch stops after k entries
  std::map<uint32_t, winapi::HRESULT> entryResult;  // entry i's Result
  // The next calls in order: entries made before the failing one, its failure.
  std::deque<std::pair<uint32_t, winapi::HRESULT>> createRuns;
  std::set<std::string> oversizeIdentity;         // host paths whose identity overflows
  int usnVersion = 2;                             // 2, 3, 4; kUsnShort; kUsnNone
  std::chrono::milliseconds callbackTimeout{30000};  // acks and fetches
  bool dropAcks = false;                          // acks succeed but are not seen
  bool platformDehydrates = true;                 // FreeUp dehydrates after the pin
  std::set<std::string> absent;                   // "cldapi.dll" or "cldapi.dll!CfExecute"
  // The next calls of a procedure ("MoveFileExW", "SetFileInformationByHandle"
  // for its renames, "CfRevertPlaceholder", "CfUpdatePlaceholder",
  // "CfConvertToPlaceholder", "CfSetPinState") take these
  // outcomes in order: a Win32 code for the kernel's, an HRESULT for the Cloud
  // Files ones, 0 for a call that goes through.
  std::map<std::string, std::deque<int64_t>> failNext;
};
inline constexpr int kUsnShort = -1;
inline constexpr int kUsnNone = 0;
// Runs fn with the knobs under the world's lock.
void WithKnobs(const std::function<void(Knobs&)>& fn);
Knobs CurrentKnobs();
// Takes the injected failure of the procedure's next call, if one is set.
std::optional<int64_t> TakeFailure(const std::string& proc);

// ---- Call log ----
// Kept for the tests of this process; a process whose home comes from
// VELKOR_WINSIM_HOME (the program run on a substitute machine) keeps the latest
// 4,096 calls only.
struct CallRecord {
  std::string proc;    // "CfExecute", "CreateFileW", …
  std::string detail;  // arguments worth seeing, or the reason of a refusal
  int64_t result = 0;  // HRESULT, or the Win32 code (0 = success)
};
std::vector<CallRecord> Calls();
void ClearCalls();
void RecordCall(std::string proc, std::string detail, int64_t result);

// Closes every handle, disconnects every sync root (waiting for its callbacks),
// forgets drives, sync roots, knobs and the call log, closes registry handles,
// forgets registry and runtime faults, and frees every runtime object and string.
// The home (and the registry in it) stays.
void Reset();

}  // namespace velkor::winsim
