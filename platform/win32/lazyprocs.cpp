/*
 * Expands four procedure lists into getter definitions, with one namespace and one library name
 * for each list. The header expands the same lists into the declarations, so both sides keep the
 * same names and signatures.
 */
#include "platform/win32/lazyprocs.h"

#include "platform/winapi/errno.h"
#include "platform/winapi/lazyproc.h"

#include "platform/win32/system.h"

namespace velkor::win32 {

namespace cldapi {
#define VELKOR_WIN32_LAZY(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"cldapi.dll", ret, name, args)
VELKOR_CF_PROCS(VELKOR_WIN32_LAZY)
#undef VELKOR_WIN32_LAZY
}  // namespace cldapi

namespace combase {
// The helper macro is undefined after each block because the next one defines it again with
// another library name.
#define VELKOR_WIN32_LAZY(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"combase.dll", ret, name, args)
VELKOR_COMBASE_PROCS(VELKOR_WIN32_LAZY)
#undef VELKOR_WIN32_LAZY
}  // namespace combase

namespace user32 {
#define VELKOR_WIN32_LAZY(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"user32.dll", ret, name, args)
VELKOR_DPI_PROCS(VELKOR_WIN32_LAZY)
#undef VELKOR_WIN32_LAZY
}  // namespace user32

namespace shcore {
#define VELKOR_WIN32_LAZY(ret, name, args) VELKOR_LAZY_PROC_DEFINE(u"shcore.dll", ret, name, args)
VELKOR_SHCORE_PROCS(VELKOR_WIN32_LAZY)
#undef VELKOR_WIN32_LAZY
}  // namespace shcore

}  // namespace velkor::win32
