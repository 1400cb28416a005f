// Network-change and suspend/resume notifications. The suspend/resume
// registration is newer than the system the import library describes, so it
// is found at run time: where it is missing only that registration fails.
#include "platform/winapi/power.h"
#include "platform/win32/lazy.h"

#include "platform/win32/system.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace velkor::winapi {

uint32_t NotifyIpInterfaceChange(uint16_t family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                 BOOLEAN initialNotification, HANDLE* handle) {
  return ::NotifyIpInterfaceChange(family, reinterpret_cast<::PIPINTERFACE_CHANGE_CALLBACK>(callback), context,
                                   initialNotification, handle);
}

uint32_t CancelMibChangeNotify2(HANDLE handle) { return ::CancelMibChangeNotify2(handle); }

namespace {
using PFN_Register = uint32_t(WINAPI*)(uint32_t flags, void* recipient, void** registration);
using PFN_Unregister = uint32_t(WINAPI*)(void* registration);
}  // namespace

uint32_t PowerRegisterSuspendResumeNotification(uint32_t flags, void* recipient, HANDLE* registration) {
  static LazyProc proc(u"powrprof.dll", "PowerRegisterSuspendResumeNotification");
  auto fn = proc.Get<PFN_Register>();
  if (!fn) return win32::LazyFailure(fn.error());
  return (*fn)(flags, recipient, registration);
}

uint32_t PowerUnregisterSuspendResumeNotification(HANDLE registration) {
  static LazyProc proc(u"powrprof.dll", "PowerUnregisterSuspendResumeNotification");
  auto fn = proc.Get<PFN_Unregister>();
  if (!fn) return win32::LazyFailure(fn.error());
  return (*fn)(registration);
}

}  // namespace velkor::winapi
