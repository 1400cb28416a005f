// The actors tests drive: a program opening and reading files (its reads of
// missing ranges raise FETCH_DATA), Explorer (delete, rename, move, recycle,
// restore, pin, free up space, open and read: raising the NOTIFY callbacks and
// honouring their answers) and the system (reclaiming space, failure knobs).
// Failures are winapi::Errno values. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/winapi/kernel.h"
#include "platform/winapi/winrt.h"
#include "platform/winsim/world.h"

namespace velkor::winsim {

class SimProcess {
 public:
  SimProcess(uint32_t pid, std::string image);
  const Actor& Who() const { return actor_; }

  base::Result<winapi::HANDLE> Open(std::string_view path, uint32_t access, uint32_t share,
                                    uint32_t disposition = winapi::OPEN_EXISTING);
  // Reads up to length bytes at offset; missing content is fetched first.
  base::Result<std::string> Read(winapi::HANDLE h, int64_t offset, uint32_t length);
  // Writes at offset (the platform then reports the file not in sync).
  base::Error Write(winapi::HANDLE h, int64_t offset, std::string_view bytes);
  base::Error Truncate(winapi::HANDLE h, int64_t size);
  base::Error Close(winapi::HANDLE h);
  // An editor keeping the file open for reading and writing.
  base::Result<winapi::HANDLE> Hold(std::string_view path, uint32_t share = winapi::FILE_SHARE_READ);

 private:
  Actor actor_;
};

class SimExplorer {
 public:
  static constexpr uint32_t kPid = 4100;
  SimExplorer();

  // NOTIFY_DELETE for a placeholder, then the delete when allowed.
  base::Error Delete(std::string_view path);
  // NOTIFY_RENAME (source and target scope, volume-relative target), then the move.
  base::Error Rename(std::string_view from, std::string_view to);
  base::Error Move(std::string_view from, std::string_view to) { return Rename(from, to); }
  // A rename out of the sync root into C:\$Recycle.Bin\<SID>\…: the content is
  // fetched, the placeholder state dropped. Returns the path in the bin.
  base::Result<std::string> Recycle(std::string_view path);
  // Back from the bin as a plain file; notifyUndelete raises NOTIFY_DELETE with
  // IS_UNDELETE for it first.
  base::Error Restore(std::string_view binPath, std::string_view to, bool notifyUndelete = false);
  // Pin states 1 ("always keep") and 2 ("free up space", which then asks to
  // dehydrate every file with content when the platform-dehydrates knob is on).
  base::Error Pin(std::string_view path);
  base::Error FreeUp(std::string_view path);
  base::Result<std::string> OpenAndRead(std::string_view path);

  // A thumbnail as the shell asks for it, on a thread of its own in the
  // multithreaded apartment: CoCreateInstance of the class (local server) for
  // IInitializeWithItem, Initialize with a shell item of the path,
  // QueryInterface for IThumbnailProvider, GetThumbnail(cx), then the bitmap's
  // bits are read and the bitmap deleted and every interface released. Hr is
  // the first failing step's answer (Step names it), 0 when all went well.
  struct Thumbnail {
    winapi::HRESULT Hr = 0;
    std::string Step;
    int W = 0, H = 0;  // H negative: a top-down bitmap
    std::string BGRA;
    uint32_t Alpha = 0;  // WTSAT_*
  };
  Thumbnail AskThumbnail(std::string_view path, uint32_t cx, const winapi::GUID& clsid);

 private:
  Actor actor_;
};

class SimSystem {
 public:
  static constexpr uint32_t kPid = 4;
  // NOTIFY_DEHYDRATE as the system short of space; the content goes when allowed.
  base::Error Reclaim(std::string_view path);

  void FailNextCreate(winapi::HRESULT hr);
  void StopAfter(uint32_t k);
  void EntryResult(uint32_t i, winapi::HRESULT hr);
  // Plans the next CfCreatePlaceholders call not yet planned: it creates the
  // first `made` entries, then entry `made` fails with hr and the rest are not
  // processed; kAllMade lets the whole call go through.
  void CreateRun(uint32_t made, winapi::HRESULT hr);
  static constexpr uint32_t kAllMade = UINT32_MAX;
  // The placeholder information of path reports an identity longer than the buffer.
  base::Error OversizeIdentity(std::string_view path);
  // 2, 3, 4, kUsnShort or kUsnNone.
  void UsnVersion(int v);
  void CallbackTimeout(std::chrono::milliseconds d);
  void DropAcks(bool on = true);
  void PlatformDehydrates(bool on);
  // Another program's open breaks the protected handle's oplock on path.
  base::Error BreakOplock(std::string_view path);
  // Makes a library ("cldapi.dll") or one procedure ("cldapi.dll!CfExecute") absent.
  void Absent(std::string what);
  // The next call of proc not yet given an outcome fails with code; 0 lets it
  // through (Knobs::failNext).
  void FailNext(std::string proc, int64_t code);
};

}  // namespace velkor::winsim
