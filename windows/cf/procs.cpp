/*
 * Expands one macro list into getters bound to cldapi.dll; RtlNtStatusToDosError is written out by
 * hand because it comes from ntdll.dll.
 */
#include "windows/cf/procs.h"

#include "platform/winapi/lazyproc.h"

namespace velkor::cf::procs {

#define VELKOR_CF_PROC_DEFINE(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"cldapi.dll", ret, name, args)
VELKOR_CF_PROCS(VELKOR_CF_PROC_DEFINE)
#undef VELKOR_CF_PROC_DEFINE

base::Result<winapi::PFN_RtlNtStatusToDosError> RtlNtStatusToDosError() {
  static winapi::LazyProc lazy(u"ntdll.dll", "RtlNtStatusToDosError");
  return lazy.Get<winapi::PFN_RtlNtStatusToDosError>();
}

}  // namespace velkor::cf::procs
