// Internal: the world's state shared by the substitute's sources. Not for tests
// or the program. One lock (mu) guards everything here; placeholder records on
// disk have their own lock (pmu). When both are held, pmu is taken first. Nothing
// holds either while a callback runs or while an actor waits.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "platform/winapi/cfapi.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {
struct StoredAttrs;
}

namespace velkor::winsim::detail {

using FileKey = std::pair<dev_t, ino_t>;

// One open file handle.
struct FileObj {
  int fd = -1;
  uint32_t access = 0;  // generic rights mapped to specific ones
  uint32_t share = 0;
  uint32_t flags = 0;
  FileKey key{};
  bool isDir = false;
  bool isLink = false;     // the link itself (OPEN_REPARSE_POINT)
  bool broken = false;     // invalidated by an oplock break
  bool oplock = false;     // behind a protected handle
  uintptr_t protectedHandle = 0;
  int64_t pos = 0;
  Actor owner;
  // The serial of the volume it is on (-1 before it is known): a file never
  // leaves its volume, so the path it was opened by tells it.
  std::atomic<int64_t> volume{-1};
  // Found through this handle to hold no attributes of the older form: a
  // file without a record is then read with one call, not two, at each ask.
  std::atomic<bool> noOldRecord{false};
};

struct HandleEntry {
  std::shared_ptr<FileObj> file;
  bool isProtected = false;  // the protected handle of CfOpenFileWithOplock
};

class Connection;

struct SyncRootRec {
  std::string host;  // real path
  Hydration policy = Hydration::Full;
  FileKey key{};
  std::shared_ptr<Connection> conn;
};

// One callback request the platform waits on (a fetch, or a notification
// waiting for its acknowledgement).
struct Request {
  uint32_t callbackType = 0;
  winapi::CF_TRANSFER_KEY transferKey = 0;
  winapi::CF_REQUEST_KEY requestKey = 0;
  int fd = -1;  // read-write descriptor of the file, for transfers
  int64_t fileSize = 0;
  std::string identity;
  std::vector<std::pair<int64_t, int64_t>> delivered;  // [from, to)
  std::vector<std::tuple<int64_t, int64_t, winapi::NTSTATUS>> failed;
  std::optional<winapi::NTSTATUS> ack;
  bool dropped = false;
  bool transferredEOF = false;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // The descriptor lives as long as anyone (a transfer in progress) holds the request.
  ~Request() {
    if (fd >= 0) ::close(fd);
  }
};

struct State {
  std::mutex mu;
  std::condition_variable cv;  // request progress
  std::map<char16_t, std::string> drives;
  std::map<std::u16string, std::string> shares;  // folded "\\server\share" → folder
  std::u16string cwd = u"C:\\";
  bool longPaths = false;  // plain paths may pass 259 units
  std::map<uintptr_t, HandleEntry> handles;
  uintptr_t nextHandle = 0x104;
  std::set<FileKey> deletePending;
  std::vector<SyncRootRec> roots;
  std::map<winapi::CF_CONNECTION_KEY, std::shared_ptr<Connection>> conns;
  Knobs knobs;
  int64_t nextKey = 0x1000;
  std::string clientImage = "C:\\Users\\test\\AppData\\Local\\Programs\\Velkor\\velkor.exe";

  std::mutex pmu;  // read-modify-write of placeholder records

  std::mutex logMu;
  std::deque<CallRecord> calls;
};

State& S();

// The last error of this thread (GetLastError).
void SetErr(uint32_t code);

// The key of a descriptor's file.
FileKey KeyOf(int fd);
// The current host path of an open descriptor (follows renames).
std::string FdPath(int fd);
// The /proc name of a descriptor: reaches its file even through an O_PATH one,
// for extended attributes, times and reopening it for writing.
std::string ProcPath(int fd);

// Releases a handle already taken out of the table: deletes the file when it is
// pending deletion and this was its last handle. Under mu.
void FinishCloseLocked(const std::shared_ptr<FileObj>& f);

// Looks up a handle; null (and last error 6) for an unknown, closed or broken one.
std::shared_ptr<FileObj> FileOf(winapi::HANDLE h);

// The registered sync root holding a host path (nullptr when none). Under mu.
SyncRootRec* RootOfLocked(const std::string& host);

// Windows share rules among open handles; 0 or ERROR_SHARING_VIOLATION. Under mu.
// breakOplocks: a conflicting protected handle is invalidated instead.
uint32_t CheckShareLocked(const FileKey& key, uint32_t access, uint32_t share, bool breakOplocks);
// Data access that takes part in sharing.
uint32_t DataAccess(uint32_t access);

// Whether the name behind fd may go now: no handle holds it without sharing
// delete (a conflicting oplock is broken instead). 0 or the Win32 code.
uint32_t Removable(int fd);
uint32_t RemovableKey(const FileKey& key);
// Removable, and 5 for a read-only item first (a link is never read-only): what
// a delete, or a move over an existing name, asks.
uint32_t MayRemove(int fd);

// Makes the USN (ctime plus the file's advance, UsnFrom) of a file the
// substitute just changed larger than every USN it handed out or read before;
// the USN it leaves. Never waits for the clock (a link excepted). known: the
// file's stored attributes when the caller has just written them.
int64_t BumpUsn(int fd, const StoredAttrs* known = nullptr);
// The USN of a file, as read; NoteUsn for one read otherwise. A USN read is
// one a later change here must pass.
int64_t UsnOf(int fd);
void NoteUsn(int64_t usn);

// Brings [off, off + len) of a placeholder onto disk through FETCH_DATA, for the
// current actor (a no-op for a plain or whole file). 0 or the Win32 code.
uint32_t EnsureOnDisk(int fd, int64_t off, int64_t len);

// The relay of reads to the process that has a root connected (relay.cpp):
// started and stopped with the connection; RelayFetch is a reader's way there,
// nullopt when no process of this home has the file's root connected.
void StartRelay(uint64_t key, const std::string& rootHost);
void StopRelay(uint64_t key);
std::optional<uint32_t> RelayFetch(const std::string& host, int64_t off, int64_t len);

// Raises a notification (NOTIFY_DELETE, NOTIFY_RENAME, NOTIFY_DEHYDRATE) for an
// actor's operation on the file at host and waits for its acknowledgement. 0 when
// allowed or when no connection listens; else the Win32 code of the refusal, of
// a dropped request or of the time running out.
uint32_t Notify(const std::string& host, uint32_t type, const winapi::CF_CALLBACK_PARAMETERS& params,
                const std::optional<std::u16string>& target);

// Windows errors of Linux calls.
uint32_t WinCode(int err);

// The process id, asked of the kernel once per process (again after a fork).
pid_t OwnPid();

}  // namespace velkor::winsim::detail
