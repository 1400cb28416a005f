#include "windows/cf/procs.h"

#include "platform/winapi/procs.h"

namespace velkor::cf::procs {

using winapi::LazyProc;

#define VELKOR_CF_PROC_DEFINE(ret, name, args)         \
  base::Result<winapi::PFN_##name> name() {            \
    static LazyProc lazy(u"cldapi.dll", #name);        \
    return lazy.Get<winapi::PFN_##name>();             \
  }
VELKOR_CF_PROCS(VELKOR_CF_PROC_DEFINE)
#undef VELKOR_CF_PROC_DEFINE

base::Result<winapi::PFN_RtlNtStatusToDosError> RtlNtStatusToDosError() {
  static LazyProc lazy(u"ntdll.dll", "RtlNtStatusToDosError");
  return lazy.Get<winapi::PFN_RtlNtStatusToDosError>();
}

}  // namespace velkor::cf::procs
