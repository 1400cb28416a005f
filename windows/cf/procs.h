// Internal: the Cloud Files procedures and RtlNtStatusToDosError, loaded from the
// system directory on first use and looked up once each. A missing library or
// procedure fails the call that needs it.
#pragma once

#include "base/result.h"
#include "platform/winapi/cfapi.h"

namespace velkor::cf::procs {

#define VELKOR_CF_PROC_GETTER(ret, name, args) base::Result<winapi::PFN_##name> name();
VELKOR_CF_PROCS(VELKOR_CF_PROC_GETTER)
#undef VELKOR_CF_PROC_GETTER

base::Result<winapi::PFN_RtlNtStatusToDosError> RtlNtStatusToDosError();

}  // namespace velkor::cf::procs
