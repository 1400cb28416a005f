// Internal: the substitute's kernel objects beside files (unnamed events), the
// completion of overlapped requests, folder watches and the rule for Linux
// names Windows cannot hold. Not for tests or the program.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/winapi/types.h"

namespace velkor::winsim::detail {

struct EventObj {
  bool manual = true;
  bool set = false;  // under the events' lock
};

// The event behind a handle; null when h is no open event.
std::shared_ptr<EventObj> EventOf(winapi::HANDLE h);
// SetEvent on an object that may outlive its handle (a request in flight).
void Signal(const std::shared_ptr<EventObj>& e);
// Closes h when it is an event; false when it is not one.
bool CloseObject(winapi::HANDLE h);
void CloseAllObjects();
// A fresh handle value, never one of a file.
uintptr_t NewHandleValue();

// Ends an overlapped request: bytes, then the status (readers see both), then
// the event.
void Complete(winapi::OVERLAPPED* ov, winapi::NTSTATUS status, uint32_t bytes, const std::shared_ptr<EventObj>& ev);
inline winapi::NTSTATUS StatusOf(winapi::OVERLAPPED* ov) {
  return static_cast<winapi::NTSTATUS>(std::atomic_ref<uintptr_t>(ov->Internal).load(std::memory_order_acquire));
}

// The watch of a folder handle ends with it: its pending read completes as
// cancelled and its thread is joined. Nothing when h has none.
void EndWatch(winapi::HANDLE h);
void EndAllWatches();

// Whether a Linux name can reach the program as a Windows name: valid UTF-8, no
// backslash, none of <>:"|?*, no control, no trailing dot or space. Names that
// fail are left out of listings and change reports; the first time each host
// path is met it is recorded in the call log ("HiddenName").
bool Holdable(std::string_view name);
void NoteHidden(const std::string& host);

}  // namespace velkor::winsim::detail
