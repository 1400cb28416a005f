// The one boundary between the program's Windows paths and the C runtime's:
// libraries that open files themselves (SQLite) take the path NativePath gives.
// On Windows that is the path itself; the substitute gives the Linux file its
// mapped drive holds, refusing the names and places Windows would refuse.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkor::winapi {

// The last name may be missing (a file about to be created); the folders above
// it must exist. Failures are Errno values (3, 123, 5, …).
base::Result<std::string> NativePath(std::string_view winPath);

}  // namespace velkor::winapi
