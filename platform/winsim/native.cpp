// NativePath: a Windows path resolved through the drive map to its Linux file.
#include "platform/winapi/native.h"

#include "base/utf16.h"
#include "platform/winsim/paths.h"

namespace velkor::winapi {

base::Result<std::string> NativePath(std::string_view winPath) {
  auto w = base::ToUTF16Path(winPath);
  if (!w) return base::Fail(w.error());
  auto loc = winsim::Resolve(*w);
  if (!loc) return base::Fail(loc.error());
  return loc->Host();
}

}  // namespace velkor::winapi
