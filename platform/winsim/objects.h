// Internal: the handle table of kernel objects that are not files (named
// mutexes and events, processes and their threads). CloseHandle of files.cpp
// hands every handle it does not know to CloseObject. Also: overlapped
// completion, folder watches and the rule for Linux names Windows cannot hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/winapi/types.h"

namespace velkor::winsim::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
  virtual uint32_t Wait(uint32_t milliseconds) = 0;
  // Sets an event from inside the substitute (a completed request); false for
  // anything that is not an event.
  virtual bool Signal() { return false; }
  // Whether every change of its state calls ObjectsChanged (objects of this
  // process only), so a wait on it needs no looks now and then.
  virtual bool Announces() const { return false; }
  // For an object changed by other processes: a new descriptor (the caller
  // closes it) that becomes readable when the state may have changed, so a wait
  // on several objects sleeps until then; -1 when there is none.
  virtual int ChangeFd() const { return -1; }
  // For an object that announces: adds (or removes) an eventfd it writes at
  // each change, so that a wait sleeping in poll() wakes for it alone and not
  // for every change in the process; false when it cannot.
  virtual bool Waker(int /*fd*/, bool /*add*/) { return false; }
};

// Waits on several objects: an object of this process that changes state calls
// ObjectsChanged, and waiters look again; others are looked at now and then.
void ObjectsChanged();
// Waits until ObjectsChanged is called after `seen` (a value of ChangeCount) or
// ms pass.
uint64_t ChangeCount();
void WaitForChange(uint64_t seen, uint32_t ms);

winapi::HANDLE AddObject(std::shared_ptr<KernelObject> obj);
// Null (last error 6) for a handle that is not in the table.
std::shared_ptr<KernelObject> ObjectOf(winapi::HANDLE h);
template <class T>
std::shared_ptr<T> ObjectAs(winapi::HANDLE h) {
  return std::dynamic_pointer_cast<T>(ObjectOf(h));
}
// FALSE (last error 6) for an unknown handle.
winapi::BOOL CloseObject(winapi::HANDLE h);

// One end of an anonymous pipe (CreatePipe): ReadFile and WriteFile of
// files.cpp hand such handles here; CreateProcessW gives its descriptor to a
// child as a standard handle.
class PipeEnd : public KernelObject {
 public:
  PipeEnd(int fd, bool inheritable) : fd_(fd), inheritable_(inheritable) {}
  ~PipeEnd() override;
  uint32_t Wait(uint32_t milliseconds) override;
  winapi::BOOL Read(void* buf, uint32_t size, uint32_t* done);
  winapi::BOOL Write(const void* buf, uint32_t size, uint32_t* done);
  int fd() const { return fd_; }
  // Made with an inheritable handle (SECURITY_ATTRIBUTES.bInheritHandle).
  bool inheritable() const { return inheritable_; }

 private:
  const int fd_;
  const bool inheritable_;
};

// Ends an overlapped request: bytes, then the status (readers see both), then
// the event.
void Complete(winapi::OVERLAPPED* ov, winapi::NTSTATUS status, uint32_t bytes,
              const std::shared_ptr<KernelObject>& ev);
inline winapi::NTSTATUS StatusOf(winapi::OVERLAPPED* ov) {
  return static_cast<winapi::NTSTATUS>(std::atomic_ref<uintptr_t>(ov->Internal).load(std::memory_order_acquire));
}

// The watch of a folder handle ends with it: its pending read completes as
// cancelled and its thread is joined. Nothing when h has none.
void EndWatch(winapi::HANDLE h);
void EndAllWatches();

// Whether a Linux name can reach the program as a Windows name: valid UTF-8, no
// backslash, none of <>:"|?*, no control, no trailing dot or space, no device
// name, nothing else Windows refuses as a name (CheckName). Names that
// fail are left out of listings and change reports; the first time each host
// path is met it is recorded in the call log ("HiddenName").
bool Holdable(std::string_view name);
// The same where the caller has the name in UTF-16 already (a listing does).
bool Holdable(std::string_view name, std::u16string_view wide);
void NoteHidden(const std::string& host);

// Appends a record of what the session showed or started to Home()/shell/<file>
// (session.cpp); dropped when the home is not private.
void RecordShell(const std::string& file, const std::vector<std::string>& fields);

}  // namespace velkor::winsim::detail
